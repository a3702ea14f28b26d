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

// The early start of a method sets OpenSSL up as well, since what it starts
// may use it before the method runs.
template <auto Start>
methodHandler earlyWithCrypto(const meta& request, const BodyArrival& body) {
  crypto::InitCrypto();
  return Start(request, body);
}

}  // namespace

// Each method registers itself here with one line:
//   table["name"] = withCrypto<nameHandler>;
// (or a methodEntry with an early start as well).
methodTable defaultHandlers() {
  methodTable table;
  table["encode"] = withCrypto<encodeHandler>;
  table["generate_keystore"] = withCrypto<generateKeystoreHandler>;
  table["sign_data"] = methodEntry(withCrypto<signDataHandler>, earlyWithCrypto<signDataEarlyStart>);
  return table;
}

}  // namespace qarn::worker
