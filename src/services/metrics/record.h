// The records sent to the metrics agent: each sample is a MessagePack array
// of six strings ("emit", type, full name, value text, tags, timestamp),
// always with the 16-bit array and string headers so that a record's size is
// known before it is written.
#pragma once

#include <cstddef>
#include <string>

#include "services/metrics/entity.h"

namespace qarn::metrics {

// Largest datagram the agent accepts for a batch of records.
inline constexpr size_t kMaxBatchDatagram = 32767;
inline constexpr size_t kBatchHeaderSize = 3;

void MsgpackAppendArrayHeader(std::string& out, uint16_t n);
void MsgpackAppendStringHeader(std::string& out, uint16_t n);
void MsgpackAppendString(std::string& out, std::string_view s);

// MarshalSize is the exact number of bytes AppendTo writes for `e`.
size_t MarshalSize(const MetricEntity& e);
void AppendTo(std::string& out, const MetricEntity& e);

}  // namespace qarn::metrics
