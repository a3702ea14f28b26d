/*
 * Reads and writes length-prefixed frames, checking each length against its limit before the
 * section is allocated, read or written. readFrame chains the three step functions in wire order,
 * and a caller may run them itself in that same order. A body read in steps reports its progress
 * through a BodyArrival, whose count and end flag share one word. On the write side, writeFrame
 * and EncodeFrame both go through checkFrame first.
 */
#include "worker/process/frame.h"

#include <algorithm>
#include <string>

namespace qarn::worker {
namespace {

std::string TooLarge(const char* what, size_t got, uint32_t limit) {
  return std::string(what) + " too large (" + std::to_string(got) + " > " + std::to_string(limit) + ")";
}

Result<uint32_t> ReadLength(platform::BufferedReader& in) {
  uint8_t b[4];
  if (auto st = in.ReadFull(b); !st) return Fail(st.error());
  return LoadU32Be(b);
}

}  // namespace

Result<Payload> readFrameMeta(platform::BufferedReader& in) {
  auto metaLen = ReadLength(in);
  if (!metaLen) return Fail(metaLen.error());
  if (*metaLen == 0) return Fail("meta length is 0");
  if (*metaLen > kMaxMetaSize) return Fail(TooLarge("meta", *metaLen, kMaxMetaSize));
  Payload meta(*metaLen);
  if (auto st = in.ReadFull({meta.data(), meta.size()}); !st) return Fail(st.error());
  return meta;
}

Result<uint32_t> readFrameBodyLength(platform::BufferedReader& in) {
  auto bodyLen = ReadLength(in);
  if (!bodyLen) return Fail(bodyLen.error());
  if (*bodyLen > kMaxBodySize) return Fail(TooLarge("body", *bodyLen, kMaxBodySize));
  return *bodyLen;
}

Status readFrameBody(platform::BufferedReader& in, Payload& body, BodyArrival* arrival) {
  // An empty body publishes nothing and does not end the arrival. A watcher still does not block,
  // because WaitFor clamps its target to a size of 0.
  if (body.empty()) return {};
  if (arrival == nullptr) return in.ReadFull({body.data(), body.size()});
  for (size_t done = 0; done < body.size();) {
    // The last step may be short: a body of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB,
    // publishing 1048576, 2097152 and 2621440.
    const size_t n = std::min(body.size() - done, kBodyArrivalStep);
    if (auto st = in.ReadFull({body.data() + done, n}); !st) {
      // Ending the arrival before returning releases a watcher waiting for bytes that will not
      // come.
      arrival->End();
      // The error readFrame gives: a body that ends before its first byte is
      // "EOF", one that ends inside is "unexpected EOF".
      if (done > 0 && st.error().kind == ErrorKind::kEof) return Fail(UnexpectedEofError());
      return st;
    }
    done += n;
    arrival->Arrived(done);
  }
  return {};
}

Result<Frame> readFrame(platform::BufferedReader& in) {
  Frame f;
  auto meta = readFrameMeta(in);
  if (!meta) return Fail(meta.error());
  f.meta = std::move(*meta);
  auto bodyLen = readFrameBodyLength(in);
  if (!bodyLen) return Fail(bodyLen.error());
  f.body = Payload(*bodyLen);
  if (auto st = readFrameBody(in, f.body); !st) return Fail(st.error());
  return f;
}

size_t BodyArrival::WaitFor(size_t n) const {
  // Without this clamp, a request for more than the body holds would keep waiting after a complete
  // read, since success does not set kEnded.
  n = std::min(n, size_);
  uint64_t s = state_.Load();
  while ((s >> 1) < n && (s & kEnded) == 0) s = state_.Wait(s);
  return static_cast<size_t>(s >> 1);
}

// Store replaces the whole word, kEnded included, so this must not follow End. Arrived(3) stores
// 6.
void BodyArrival::Arrived(size_t n) { state_.Store(uint64_t{n} << 1); }

// Or keeps the count: after Arrived(3) the word goes from 6 to 7, which still shifts down to 3.
void BodyArrival::End() { state_.Or(kEnded); }

Status checkFrame(std::string_view metaJson, size_t bodySize) {
  if (metaJson.empty()) return Fail("empty meta");
  if (metaJson.size() > kMaxMetaSize) return Fail(TooLarge("meta", metaJson.size(), kMaxMetaSize));
  if (bodySize > kMaxBodySize) return Fail(TooLarge("body", bodySize, kMaxBodySize));
  return {};
}

Status writeFrame(Writer& out, std::string_view metaJson, ByteView body) {
  // Passing this check also makes the casts to uint32_t below lossless.
  if (auto st = checkFrame(metaJson, body.size()); !st) return st;
  uint8_t len[4];
  StoreU32Be(len, static_cast<uint32_t>(metaJson.size()));
  if (auto st = WriteAll(out, len); !st) return st;
  if (auto st = WriteAll(out, AsBytes(metaJson)); !st) return st;
  StoreU32Be(len, static_cast<uint32_t>(body.size()));
  if (auto st = WriteAll(out, len); !st) return st;
  if (!body.empty()) return WriteAll(out, body);
  return {};
}

Result<Bytes> EncodeFrame(std::string_view metaJson, ByteView body) {
  BytesWriter w;
  // Checked ahead of writeFrame's own check so that an oversized frame is refused before Reserve
  // allocates for it. The 8 is the two four-byte lengths.
  if (auto st = checkFrame(metaJson, body.size()); !st) return Fail(st.error());
  w.Reserve(8 + metaJson.size() + body.size());
  if (auto st = writeFrame(w, metaJson, body); !st) return Fail(st.error());
  return w.Take();
}

}  // namespace qarn::worker
