#include "worker/encode.h"
#include "worker/generate_keystore.h"
#include "worker/handler.h"

namespace qarn::worker {

// Each method registers itself here with one line:
//   table["name"] = nameHandler;
methodTable defaultHandlers() {
  methodTable table;
  table["encode"] = encodeHandler;
  table["generate_keystore"] = generateKeystoreHandler;
  return table;
}

}  // namespace qarn::worker
