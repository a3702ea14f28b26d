/*
 * Serves one constant eight-byte bundle, built on the first call.
 */
#include "support/stub_bundle.h"

namespace qarn::testing {

const Bytes& StubBundle() {
  static const Bytes bundle{0x08, 0x00, 0x00, 0x00, 0x00, 0x61, 0x73, 0x6D};
  return bundle;
}

}  // namespace qarn::testing
