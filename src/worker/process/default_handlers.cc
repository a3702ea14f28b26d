#include "platform/heap.h"
#include "platform/helper_thread.h"
#include "worker/crypto/init.h"
#include "worker/process/encode.h"
#include "worker/process/generate_keystore.h"
#include "worker/process/handler.h"
#include "worker/process/sign_data.h"

namespace qarn::worker {

namespace {

// Every method works with OpenSSL, which is set up just before the method
// runs rather than at start-up: a request refused before dispatch (a bad
// frame, an unknown method) does not pay for it.
template <auto Method>
handlerResult withCrypto(const meta& request, std::span<uint8_t> body) {
  crypto::InitCrypto();
  return Method(request, body);
}

// encode does half of its encryption on a helper thread (handleEncode),
// which starts now and faults in its heap while this thread reads the
// request: OpenSSL's method objects are some 300 KiB of small allocations,
// and a new thread allocates from a heap of its own.
handlerResult encodeWithCrypto(const meta& request, std::span<uint8_t> body) {
  auto helper = platform::HelperThread::Start("encode helper");
  (void)helper.Run([] { platform::PrefaultThreadHeap(320 << 10); });
  crypto::InitCrypto();
  return encodeHandler(request, body, &helper);
}

}  // namespace

// Each method registers itself here with one line:
//   table["name"] = withCrypto<nameHandler>;
methodTable defaultHandlers() {
  methodTable table;
  table["encode"] = encodeWithCrypto;
  table["generate_keystore"] = withCrypto<generateKeystoreHandler>;
  table["sign_data"] = withCrypto<signDataHandler>;
  return table;
}

}  // namespace qarn::worker
