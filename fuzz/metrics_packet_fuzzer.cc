// The metrics agent packet reader on arbitrary datagrams. Whatever it
// accepts, every sample renders as one line of printable ASCII, and no
// sample is made of fewer bytes than a record can have (an array header and
// six string headers).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "services/metrics/agent_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  auto samples = metrics::DecodeAgentPacket(fuzz::Input(data, size));
  if (!samples) return 0;
  FUZZ_CHECK(samples->size() * 7 <= size);
  for (const auto& s : *samples) {
    std::string line = metrics::SampleJson(s);
    FUZZ_CHECK(line.size() >= 2 && line.front() == '{' && line.back() == '}');
    for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
  }
  return 0;
}
