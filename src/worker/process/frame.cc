#include "worker/process/frame.h"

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

Result<Frame> readFrame(platform::BufferedReader& in) {
  auto metaLen = ReadLength(in);
  if (!metaLen) return Fail(metaLen.error());
  if (*metaLen == 0) return Fail("meta length is 0");
  if (*metaLen > kMaxMetaSize) return Fail(TooLarge("meta", *metaLen, kMaxMetaSize));
  Frame f;
  f.meta = Payload(*metaLen);
  if (auto st = in.ReadFull({f.meta.data(), f.meta.size()}); !st) return Fail(st.error());

  auto bodyLen = ReadLength(in);
  if (!bodyLen) return Fail(bodyLen.error());
  if (*bodyLen > kMaxBodySize) return Fail(TooLarge("body", *bodyLen, kMaxBodySize));
  f.body = Payload(*bodyLen);
  if (*bodyLen != 0) {
    if (auto st = in.ReadFull({f.body.data(), f.body.size()}); !st) return Fail(st.error());
  }
  return f;
}

Status checkFrame(std::string_view metaJson, size_t bodySize) {
  if (metaJson.empty()) return Fail("empty meta");
  if (metaJson.size() > kMaxMetaSize) return Fail(TooLarge("meta", metaJson.size(), kMaxMetaSize));
  if (bodySize > kMaxBodySize) return Fail(TooLarge("body", bodySize, kMaxBodySize));
  return {};
}

Status writeFrame(Writer& out, std::string_view metaJson, ByteView body) {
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
  if (auto st = checkFrame(metaJson, body.size()); !st) return Fail(st.error());
  w.Reserve(8 + metaJson.size() + body.size());
  if (auto st = writeFrame(w, metaJson, body); !st) return Fail(st.error());
  return w.Take();
}

}  // namespace qarn::worker
