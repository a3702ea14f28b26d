// readFrame over an in-memory request: it never reads past the frame it
// returns, and an accepted frame re-encodes to exactly the bytes it consumed.
#include <cstddef>
#include <cstdint>

#include "common/io.h"
#include "fuzz_check.h"
#include "platform/buffered.h"
#include "worker/process/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  ByteView input = fuzz::Input(data, size);
  ViewReader src(input);
  // A small buffer makes the reader refill in the middle of lengths and payloads.
  platform::BufferedReader in(src, 7);
  auto frame = worker::readFrame(in);
  if (!frame) {
    FUZZ_CHECK(!frame.error().message.empty());
    return 0;
  }
  const size_t used = 8 + frame->meta.size() + frame->body.size();
  FUZZ_CHECK(used <= size);
  FUZZ_CHECK(frame->meta.size() >= 1 && frame->meta.size() <= worker::kMaxMetaSize);
  FUZZ_CHECK(frame->body.size() <= worker::kMaxBodySize);
  auto again = worker::EncodeFrame(frame->meta.text(), frame->body.view());
  FUZZ_CHECK(again.has_value(), "%s", again ? "" : again.error().message.c_str());
  FUZZ_CHECK(*again == Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used)));
  return 0;
}
