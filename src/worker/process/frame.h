// The frame: one length-prefixed JSON meta record followed by one
// length-prefixed body, both lengths unsigned 32-bit big-endian:
//
//   meta length M (4) | meta (M bytes) | body length B (4) | body (B bytes)
//
// M is 1..kMaxMetaSize and B is 0..kMaxBodySize, both limits inclusive.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/io.h"
#include "platform/buffered.h"
#include "platform/large_buffer.h"
#include "platform/watched_word.h"

namespace qarn::worker {

inline constexpr uint32_t kMaxMetaSize = 33554432;  // 32 MiB
inline constexpr uint32_t kMaxBodySize = 67108864;  // 64 MiB

// Payload is a frame section read from the wire. It is allocated once, at its
// declared size, and is not zero-filled first: a 64 MiB body costs one pass
// over memory (the read), and pages a truncated request never reached are
// never touched.
// Large sections are backed by huge pages (see platform::LargeBuffer).
class Payload {
 public:
  Payload() = default;
  explicit Payload(size_t size) : buf_(size) {}

  uint8_t* data() { return buf_.data(); }
  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.size() == 0; }
  ByteView view() const { return ByteView(buf_.data(), buf_.size()); }
  std::span<uint8_t> mutableView() { return buf_.span(); }
  std::string_view text() const { return AsChars(view()); }

 private:
  platform::LargeBuffer buf_;
};

struct Frame {
  Payload meta;  // exactly M bytes
  Payload body;  // exactly B bytes; empty when B is 0
};

// BodyArrival tells another thread how much of a frame's body has been read,
// so that work on a large body can start before all of it is in. The reader
// publishes growing counts and ends with the whole body or with End (the read
// failed); a watcher reads only bytes below the count it was given.
class BodyArrival {
 public:
  BodyArrival(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  BodyArrival(const BodyArrival&) = delete;
  BodyArrival& operator=(const BodyArrival&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // WaitFor returns the count of bytes in once it is at least min(n, size()),
  // or at once with fewer when the read has ended short.
  size_t WaitFor(size_t n) const;

  // Reader side: the first n bytes are in; no more bytes will come.
  void Arrived(size_t n);
  void End();

 private:
  static constexpr uint64_t kEnded = 1;
  const uint8_t* const data_;
  const size_t size_;
  platform::WatchedWord state_;  // the count shifted left by one, kEnded in bit 0
};

// readFrame reads exactly one frame and nothing after it. Errors: "EOF" when
// the input ends before the first byte of a length or of a non-empty payload,
// "unexpected EOF" when it ends inside one, "meta length is 0",
// "meta too large (M > 33554432)", "body too large (B > 67108864)", or the
// reader's own error unchanged. The lengths are checked before the section
// they announce is read or allocated. On failure no frame is returned and an
// unknown number of input bytes has been consumed.
Result<Frame> readFrame(platform::BufferedReader& in);

// readFrame in steps, for a caller that looks at the meta before the body is
// read: readFrameMeta reads the meta section, readFrameBodyLength the body's
// length (checked against the limit), and readFrameBody fills `body`, which
// has that size. With `arrival` (over `body`), the body is read in steps of
// kBodyArrivalStep and each step published; a failed read ends the arrival.
// The errors are readFrame's, in the same order.
inline constexpr size_t kBodyArrivalStep = size_t{1} << 20;
Result<Payload> readFrameMeta(platform::BufferedReader& in);
Result<uint32_t> readFrameBodyLength(platform::BufferedReader& in);
Status readFrameBody(platform::BufferedReader& in, Payload& body, BodyArrival* arrival = nullptr);

// checkFrame returns the error writeFrame would give for this meta JSON and
// body size without writing anything: "empty meta",
// "meta too large (N > 33554432)" or "body too large (N > 67108864)".
Status checkFrame(std::string_view metaJson, size_t bodySize);

// writeFrame writes one frame from already serialized compact meta JSON.
// Every limit is checked first, so a frame that breaks one leaves `out`
// untouched; a write error is returned unchanged and stops the frame where it
// happened. writeFrame does not flush.
Status writeFrame(Writer& out, std::string_view metaJson, ByteView body);

// Any record with ToJson() (the envelope or a method's extended envelope).
template <typename M>
  requires requires(const M& m) {
    { m.ToJson() } -> std::convertible_to<std::string>;
  }
Status writeFrame(Writer& out, const M& meta, ByteView body) {
  return writeFrame(out, std::string_view(meta.ToJson()), body);
}

// EncodeFrame returns the frame's bytes, with the same checks as writeFrame.
Result<Bytes> EncodeFrame(std::string_view metaJson, ByteView body);

}  // namespace qarn::worker
