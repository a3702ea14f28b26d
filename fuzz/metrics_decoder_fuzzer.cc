// Whole metrics messages on arbitrary bytes. A message the decoder accepts is
// built again with the message builder from what was read, and must come out
// byte for byte the same.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "services/metrics_codec/decoder.h"
#include "services/metrics_codec/flat_message.h"

namespace {

using namespace qarn;
using namespace qarn::metrics_codec;

bool PlainHeaderTags(const std::vector<std::string>& tags) {
  for (size_t i = 0; i < tags.size(); i += 2) {
    for (const char* special : {"dc", "host", "sdk", "tenant", "account_id", "project_id"}) {
      if (tags[i] == special) return false;
    }
  }
  return true;
}

// The builder takes times as clock time points (nanoseconds in 64 bits), so
// only times within about 292 years of 1970 can be handed back to it.
bool Representable(const decoded::Message& d) {
  constexpr int64_t kMaxS = 9'000'000'000;
  constexpr int64_t kMaxMs = kMaxS * 1000;
  auto ok = [](int64_t v, int64_t max) { return v > -max && v < max; };
  if (!ok(d.timestamp_s, kMaxS) || !ok(d.client_ms, kMaxMs) || !ok(d.gateway_ms, kMaxMs)) return false;
  for (const auto& b : d.blocks) {
    if (!ok(b.timestamp_s, kMaxS)) return false;
  }
  return true;
}

// Rebuilds `d`; false when the builder refuses what the decoder allows
// (limits on fields and values, the version 3 value count).
bool Rebuild(const decoded::Message& d, Bytes& out) {
  const CodecVersion v = d.version == 3 ? CodecVersion::kV3 : CodecVersion::kV4;
  std::vector<std::string> props = {"tenant", d.tenant, "sdk", d.sdk_version};
  if (v == CodecVersion::kV3) {
    props.insert(props.end(), {"account_id", d.account, "project_id", d.project});
  } else {
    props.insert(props.end(), d.header_tags.begin(), d.header_tags.end());
  }
  auto m = NewFlatMessage(v, {WithNoCheck(true), WithProperties(props)});
  (void)m->SetFlags(d.flags);
  (void)m->SetTimestamp(Time{std::chrono::seconds(d.timestamp_s)});
  (void)m->SetClientTimestamp(Time{std::chrono::milliseconds(d.client_ms)});
  (void)m->SetGatewayTimestamp(Time{std::chrono::milliseconds(d.gateway_ms)});
  bool ok = true;
  for (const auto& b : d.blocks) {
    std::vector<Field> fields;
    for (const auto& f : b.fields) fields.push_back({f.name, f.value_type});
    if (!m->AppendMetric(b.name, b.type, fields, Time{std::chrono::seconds(b.timestamp_s)})) {
      ok = false;
      break;
    }
    for (const auto& meas : b.measurements) {
      Tags tags;
      for (const auto& [k, val] : meas.tags) tags.push_back({k, val});
      Bytes enc;
      FUZZ_CHECK(EncodeTags(enc, tags).has_value());
      if (!m->AppendMeasurement(int32_t(meas.tag_hash), enc, meas.field_indexes, meas.values)) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
  }
  if (ok) FUZZ_CHECK(m->Encode(out).has_value());
  Recycle(std::move(m));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = fuzz::Input(data, size);
  auto d = decoded::DecodeMessage(in);
  if (!d) {
    FUZZ_CHECK(!d.error().message.empty());
    return 0;
  }
  const auto lines = decoded::RenderJsonLines(*d);
  FUZZ_CHECK(lines.size() == d->MeasurementCount());
  if (d->MeasurementCount() == 0) return 0;  // the builder writes nothing for these
  if (d->version == 4 && !PlainHeaderTags(d->header_tags)) return 0;
  if (!Representable(*d)) return 0;
  Bytes out;
  if (!Rebuild(*d, out)) return 0;
  FUZZ_CHECK(out == Bytes(in.begin(), in.end()), "rebuilt %zu bytes from %zu", out.size(), size);
  return 0;
}
