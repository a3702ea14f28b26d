// Buffered byte streams. The worker reads its one request and writes its one
// response through these, so a frame costs a handful of system calls however
// it is split into reads and writes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "common/error.h"
#include "common/io.h"

namespace qarn::platform {

inline constexpr size_t kStdioBufferSize = 64 * 1024;

// BufferedReader reads from `src` through a buffer of `size` bytes. Reads of
// at least a buffer's length bypass the buffer and go straight into the
// caller's memory, so large payloads are not copied twice.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& src, size_t size = kStdioBufferSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Read returns up to out.size() bytes; 0 only at the end of the stream (or
  // for an empty `out`). An error of the source is returned unchanged.
  Result<size_t> Read(std::span<uint8_t> out) override;

  // ReadFull fills `out` completely. When the stream ends before the first
  // byte it fails with "EOF" (kEof); when it ends after some but not all bytes
  // it fails with "unexpected EOF" (kUnexpectedEof). On failure the contents
  // of `out` are unspecified and the consumed bytes are gone.
  Status ReadFull(std::span<uint8_t> out);

 private:
  Reader& src_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t pos_ = 0;  // next unread byte in buf_
  size_t end_ = 0;  // one past the last buffered byte
  bool eof_ = false;
};

// BufferedWriter collects writes in a buffer of `size` bytes and passes them to
// `dst` when the buffer fills or on Flush. Writes of at least a buffer's
// length go straight to `dst` once the buffer is drained. After the first
// error of `dst` every later Write and Flush returns that same error and
// nothing more reaches `dst`.
class BufferedWriter : public Writer {
 public:
  explicit BufferedWriter(Writer& dst, size_t size = kStdioBufferSize);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Result<size_t> Write(ByteView in) override;

  // Flush hands every buffered byte to `dst`.
  Status Flush();

  // Buffered is the number of bytes written but not yet handed to `dst`.
  size_t Buffered() const { return len_; }

 private:
  Status WriteThrough(ByteView data);

  Writer& dst_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t len_ = 0;
  std::optional<Error> err_;
};

}  // namespace qarn::platform
