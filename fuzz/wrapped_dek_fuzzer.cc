// parseWrappedDEKBytes on arbitrary bytes: an accepted wrapped key
// serializes back to exactly its input.
#include <cstddef>
#include <cstdint>

#include "worker/encrypt/wrapped_dek.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  const ByteView input = fuzz::Input(data, size);
  auto w = encrypt::parseWrappedDEKBytes(input);
  if (!w) {
    const std::string& msg = w.error().message;
    FUZZ_CHECK(msg == "unexpected EOF" || msg == "invalid wrapped_dek encoding", "%s", msg.c_str());
    return 0;
  }
  FUZZ_CHECK(size >= encrypt::kWrappedDEKHeaderLen);
  FUZZ_CHECK(w->WrapAlg == data[0]);
  FUZZ_CHECK(encrypt::serializeWrappedDEK(*w) == Bytes(input.begin(), input.end()));
  return 0;
}
