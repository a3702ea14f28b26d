#include "worker/handler.h"

namespace qarn::worker {

// Each method registers itself here with one line:
//   table["name"] = nameHandler;
methodTable defaultHandlers() {
  methodTable table;
  return table;
}

}  // namespace qarn::worker
