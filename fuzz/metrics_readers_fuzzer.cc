// The tag readers on arbitrary bytes: a string array that reads back writes
// out to exactly the bytes it came from, and pairs into tags when even.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "services/metrics_codec/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  using namespace qarn::metrics_codec;
  const ByteView in = fuzz::Input(data, size);

  size_t pos = size > 0 ? data[0] % 8 : 0;
  const size_t start = pos;
  if (auto s = DecodeStr(in, pos)) {
    FUZZ_CHECK(s->size() <= 255 && pos == start + 4 + s->size());
  } else {
    FUZZ_CHECK(pos == start && !s.error().message.empty());
  }

  std::vector<std::string_view> strs;
  auto used = DecodeStrArray(in, strs);
  if (!used) return 0;
  FUZZ_CHECK(*used <= size);
  Bytes again;
  FUZZ_CHECK(EncodeStrArray(again, strs).has_value());
  FUZZ_CHECK(again == Bytes(in.begin(), in.begin() + *used));

  auto tags = BuildTsFromStrArray(strs);
  FUZZ_CHECK(tags.has_value() == (strs.size() % 2 == 0));
  if (!tags) return 0;
  Bytes encoded;
  FUZZ_CHECK(EncodeTags(encoded, *tags).has_value());
  FUZZ_CHECK(encoded == again);

  Bytes measurement;
  AppendU32Le(measurement, HashTags(*tags));
  Append(measurement, encoded);
  auto mt = DecodeMetricMeasurementTs(measurement);
  FUZZ_CHECK(mt && mt->tags == *tags && mt->consumed == measurement.size());
  return 0;
}
