// Minimal stream interfaces for code that reads a plaintext or writes an
// artifact without knowing where the bytes come from or go to.
#pragma once

#include <algorithm>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn {

class Reader {
 public:
  virtual ~Reader() = default;
  // Read fills up to out.size() bytes and returns how many it filled; 0 means
  // the end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Write returns how many bytes it accepted; fewer than offered without an
  // error is a short write, which callers treat as a failure.
  virtual Result<size_t> Write(ByteView in) = 0;
};

// ReadAll drains a reader into memory.
inline Result<Bytes> ReadAll(Reader& r) {
  Bytes out;
  size_t len = 0;
  for (;;) {
    if (out.size() - len < 64 * 1024) out.resize(std::max<size_t>(out.size() * 2, len + 64 * 1024));
    auto n = r.Read(std::span<uint8_t>(out.data() + len, out.size() - len));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    len += *n;
  }
  out.resize(len);
  return out;
}

// ViewReader reads from memory it does not own.
class ViewReader : public Reader {
 public:
  explicit ViewReader(ByteView data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), data_.size());
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    return n;
  }
  ByteView remaining() const { return data_; }

 private:
  ByteView data_;
};

// BytesWriter appends everything to a byte vector.
class BytesWriter : public Writer {
 public:
  Result<size_t> Write(ByteView in) override {
    buf_.insert(buf_.end(), in.begin(), in.end());
    return in.size();
  }
  void Reserve(size_t n) { buf_.reserve(n); }
  const Bytes& bytes() const { return buf_; }
  Bytes Take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

}  // namespace qarn
