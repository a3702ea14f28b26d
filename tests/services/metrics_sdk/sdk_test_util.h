// Shared fixture of the metrics SDK tests: a sink that keeps every packet,
// and a flat view of the decoded measurements.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "services/metrics_codec/decoder.h"
#include "services/metrics_sdk/packer.h"

namespace qarn::metrics_sdk::testing {

class CaptureSink : public PacketSink {
 public:
  Status Write(ByteView packet) override {
    std::lock_guard lock(mu);
    packets.emplace_back(packet.begin(), packet.end());
    return {};
  }
  std::mutex mu;
  std::vector<Bytes> packets;
};

// One decoded measurement with its block's name, type and time.
struct Row {
  std::string name;
  int type = 0;
  int64_t block_time = 0;
  std::vector<std::string> fields;
  std::vector<int> value_types;        // one per field
  std::vector<int32_t> field_indexes;  // version 4
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<double> values;
  uint8_t version = 0;
  int64_t message_time = 0;  // version 3 header time
};

inline std::vector<Row> Decode(const std::vector<Bytes>& packets) {
  std::vector<Row> rows;
  for (const auto& p : packets) {
    auto m = metrics_codec::decoded::DecodeMessage(p);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().what());
    if (!m) continue;
    for (const auto& b : m->blocks) {
      for (const auto& ms : b.measurements) {
        Row r;
        r.name = b.name;
        r.type = b.type;
        r.block_time = b.timestamp_s;
        for (const auto& f : b.fields) {
          r.fields.push_back(f.name);
          r.value_types.push_back(f.value_type);
        }
        r.field_indexes = ms.field_indexes;
        r.tags = ms.tags;
        r.values = ms.values;
        r.version = m->version;
        r.message_time = m->timestamp_s;
        rows.push_back(std::move(r));
      }
    }
  }
  return rows;
}

// Rows by name; fails the test when a name appears more than once.
inline std::map<std::string, Row> ByName(const std::vector<Row>& rows) {
  std::map<std::string, Row> out;
  for (const auto& r : rows) EXPECT_TRUE(out.emplace(r.name, r).second) << "duplicate " << r.name;
  return out;
}

inline Time At(int64_t unix_s) { return Time(std::chrono::seconds(unix_s)); }

}  // namespace qarn::metrics_sdk::testing
