// QXLogKVEncoder: the reusable text buffer that builds one log line, and the
// process-wide pool of idle encoders.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "services/logs/value.h"

namespace qarn::logs {

// KVEncoder is the interface of a line builder.
class KVEncoder {
 public:
  virtual ~KVEncoder() = default;
  virtual void AppendKVs(std::span<const Value> values) = 0;
  virtual std::string_view Bytes() const = 0;
  virtual void EndRecord() = 0;
  virtual void Reset() = 0;
  virtual std::string String() const = 0;
  virtual size_t Write(ByteView b) = 0;
};

class QXLogKVEncoder final : public KVEncoder {
 public:
  // AppendKVs writes each pair of values as key "=" value " "; a final
  // unpaired value is dropped. Nothing is quoted or escaped.
  void AppendKVs(std::span<const Value> values) override;
  // Bytes is the unconsumed part of the buffer.
  std::string_view Bytes() const override { return std::string_view(buf_).substr(off_); }
  void EndRecord() override { buf_ += '\n'; }
  // Reset empties the buffer and keeps its capacity.
  void Reset() override {
    buf_.clear();
    off_ = 0;
  }
  std::string String() const override { return std::string(Bytes()); }
  size_t Write(ByteView b) override {
    buf_ += AsChars(b);
    return b.size();
  }
  size_t WriteString(std::string_view s) {
    buf_ += s;
    return s.size();
  }
  void WriteByte(char c) { buf_ += c; }
  // Consume marks the first `n` unconsumed bytes as read.
  void Consume(size_t n) { off_ = n > buf_.size() - off_ ? buf_.size() : off_ + n; }
  size_t Capacity() const { return buf_.capacity(); }

  // The buffer itself, for renderers that append in place.
  std::string& buffer() { return buf_; }

 private:
  std::string buf_;
  size_t off_ = 0;
};

// EncoderPool hands out idle encoders; taking from an empty pool makes a new
// one. Safe for use from several threads. Encoders are reset on return; the
// pool keeps only a few and drops those whose buffer grew very large, so one
// huge line does not pin its memory for the life of the process.
class EncoderPool {
 public:
  std::unique_ptr<QXLogKVEncoder> Get();
  void Put(std::unique_ptr<QXLogKVEncoder> e);
};

// encoderPool is the process-wide pool (never destroyed).
EncoderPool& encoderPool();

}  // namespace qarn::logs
