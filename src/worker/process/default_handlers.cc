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

}  // namespace

// Each method registers itself here with one line:
//   table["name"] = withCrypto<nameHandler>;
methodTable defaultHandlers() {
  methodTable table;
  table["encode"] = withCrypto<encodeHandler>;
  table["generate_keystore"] = withCrypto<generateKeystoreHandler>;
  table["sign_data"] = withCrypto<signDataHandler>;
  return table;
}

}  // namespace qarn::worker
