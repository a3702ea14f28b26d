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
  // WriteGather writes `first` then `second`, as one system call where the
  // writer can (writev), and returns how many bytes of the two it accepted.
  virtual Result<size_t> WriteGather(ByteView first, ByteView second) {
    auto a = Write(first);
    if (!a || *a != first.size()) return a;
    auto b = Write(second);
    if (!b) return b;
    return *a + *b;
  }
};

// WriteAll hands all of `data` to `w` in one call. Writers that take fewer
// bytes than offered without an error fail with "short write" and nothing
// more is written.
inline Status WriteAll(Writer& w, ByteView data) {
  auto n = w.Write(data);
  if (!n) return Fail(n.error());
  if (*n != data.size()) return Fail(Error("short write", ErrorKind::kIo));
  return {};
}

// ReadAll drains a reader into memory. Reads land in a small block and are
// appended, so the result grows geometrically without ever zero-filling
// capacity it has not used yet.
inline Result<Bytes> ReadAll(Reader& r) {
  Bytes out;
  uint8_t block[32 * 1024];
  for (;;) {
    auto n = r.Read(block);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), block, block + *n);
  }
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
