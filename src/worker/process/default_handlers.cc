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
// frame, an unknown method) does not pay for it. OpenSSL's one-time work for
// what the method will do (`WarmUp`, of crypto::WarmUpPart) starts at once
// on a helper thread while this one reads the request; a method that is
// done or fails before it needs that work simply leaves it behind.
platform::HelperThread startWarmUp(unsigned parts) {
  crypto::InitCrypto();
  auto helper = platform::HelperThread::Start("crypto warm-up");
  (void)helper.Run([parts] {
    // OpenSSL's method objects are some 300 KiB of small allocations, here
    // in the helper thread's own heap.
    platform::PrefaultThreadHeap(320 << 10);
    crypto::WarmUpCrypto(parts);
  });
  return helper;
}

template <auto Method, unsigned WarmUp>
handlerResult withCrypto(const meta& request, std::span<uint8_t> body) {
  auto helper = startWarmUp(WarmUp);
  return Method(request, body);
}

// encode also hands the helper the half of the encryption that does not
// wait for the payload.
template <unsigned WarmUp>
handlerResult encodeWithCrypto(const meta& request, std::span<uint8_t> body) {
  auto helper = startWarmUp(WarmUp);
  return encodeHandler(request, body, &helper);
}

using enum crypto::WarmUpPart;

}  // namespace

// Each method registers itself here with one line, naming the kinds of
// cryptography it uses:
//   table["name"] = withCrypto<nameHandler, kWarmUpKeys | ...>;
methodTable defaultHandlers() {
  methodTable table;
  table["encode"] = encodeWithCrypto<kWarmUpKeys | kWarmUpSigning | kWarmUpWrapping | kWarmUpSealing>;
  table["generate_keystore"] = withCrypto<generateKeystoreHandler, kWarmUpKeys | kWarmUpWrapping>;
  table["sign_data"] = withCrypto<signDataHandler, kWarmUpKeys | kWarmUpSigning>;
  return table;
}

}  // namespace qarn::worker
