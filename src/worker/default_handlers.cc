#include "worker/handler.h"
#include "worker/sign_data.h"

namespace qarn::worker {

// Each method registers itself here with one line:
//   table["name"] = nameHandler;
methodTable defaultHandlers() {
  methodTable table;
  table["sign_data"] = signDataHandler;
  return table;
}

}  // namespace qarn::worker
