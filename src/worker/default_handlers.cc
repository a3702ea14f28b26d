#include "worker/encode.h"
#include "worker/generate_keystore.h"
#include "worker/handler.h"
#include "worker/sign_data.h"

namespace qarn::worker {

// Each method registers itself here with one line:
//   table["name"] = nameHandler;
methodTable defaultHandlers() {
  methodTable table;
  table["encode"] = encodeHandler;
  table["generate_keystore"] = generateKeystoreHandler;
  table["sign_data"] = signDataHandler;
  return table;
}

}  // namespace qarn::worker
