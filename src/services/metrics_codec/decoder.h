// Reader of whole metrics agent messages (codec versions 3 and 4), written
// from the byte layout on its own, apart from the builder: it is the check on
// what FlatMessage writes and the reader behind the operator's dump tool.
//
// It accepts only a complete, consistent message: known magic and version,
// offsets and lengths that add up, every block and measurement consumed
// exactly, counts that match, name and tag hashes that match their bytes.
// No count read from the input sizes memory before it has been checked
// against the bytes that remain.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::metrics_codec::decoded {

struct FieldDecl {
  std::string name;
  int8_t value_type = 0;
};

struct Measurement {
  uint32_t tag_hash = 0;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<int32_t> field_indexes;  // version 4
  std::vector<double> values;
};

struct Block {
  uint32_t length = 0;
  int8_t type = 0;
  uint32_t name_hash = 0;
  int64_t timestamp_s = 0;  // version 4
  std::string name;
  std::vector<FieldDecl> fields;
  std::vector<Measurement> measurements;
};

struct Message {
  uint8_t version = 0;
  uint32_t body_offset = 0;
  uint32_t body_length = 0;
  uint8_t compress_mode = 0;
  uint32_t compressed_length = 0;  // version 3: compressed; version 4: uncompressed body length
  int64_t timestamp_s = 0;         // version 3
  int64_t client_ms = 0;           // version 4
  int64_t gateway_ms = 0;          // version 4
  int32_t flags = 0;
  uint32_t metric_count = 0;
  uint32_t series_count = 0;  // version 4
  std::string tenant;
  std::string account;                   // version 3
  std::string project;                   // version 3
  std::vector<std::string> header_tags;  // version 4: name, value, ...
  std::string sdk_version;
  std::vector<Block> blocks;

  size_t MeasurementCount() const;
};

// Reads exactly one message that fills `in`.
Result<Message> DecodeMessage(ByteView in);

// One compact JSON object per measurement: type, name, fields (when the
// metric has any), timestamp (Unix seconds), tags, field_indexes (version 4,
// when present) and value (one) or values (several). Values that JSON cannot
// hold (NaN, infinities) are written as null.
std::vector<std::string> RenderJsonLines(const Message& m);

}  // namespace qarn::metrics_codec::decoded
