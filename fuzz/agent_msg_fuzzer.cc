// MsgBatch::Unmarshal and Msg::Unmarshal on arbitrary bytes: whatever is
// accepted re-encodes to bytes that decode to an equal record, and whatever is
// refused is refused with one of the codec's own texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "services/logs/agent_msg.h"

namespace {

bool knownError(const std::string& m) {
  return m == "unexpected EOF" || m == "proto: integer overflow" ||
         m == "proto: negative length found during unmarshaling" || m == "proto: unexpected end group" ||
         m == "proto: exceeded maximum group nesting" || m.rfind("proto: illegal wireType ", 0) == 0 ||
         m.rfind("proto: wrong wireType = ", 0) == 0 || m.rfind("proto: Msg: ", 0) == 0 ||
         m.rfind("proto: MsgBatch: ", 0) == 0;
}

template <typename Record>
void roundTrip(qarn::ByteView input) {
  Record r;
  auto s = r.Unmarshal(input);
  if (!s) {
    FUZZ_CHECK(knownError(s.error().message), "%s", s.error().message.c_str());
    return;
  }
  auto bytes = r.Marshal();
  FUZZ_CHECK(bytes.has_value());
  FUZZ_CHECK(bytes->size() == r.Size());
  Record again;
  FUZZ_CHECK(again.Unmarshal(*bytes).has_value());
  FUZZ_CHECK(again == r);
  FUZZ_CHECK(*again.Marshal() == *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qarn::ByteView input = qarn::fuzz::Input(data, size);
  roundTrip<qarn::logs::MsgBatch>(input);
  roundTrip<qarn::logs::Msg>(input);
  return 0;
}
