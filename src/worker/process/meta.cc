/*
 * Converts the frame envelope between its struct and JSON, and builds the envelopes of responses.
 * Reading parses the text into a JSON value, then binds its keys to members; writing goes through
 * WriteFields, which ToJson wraps in an object. okMeta and errorMeta leave Method empty, so a
 * response has no method key.
 */
#include "worker/process/meta.h"

#include <utility>

#include "worker/json/decode.h"
#include "worker/json/reader.h"

namespace qarn::worker {

void meta::WriteFields(json::Writer& w) const {
  w.Key("proto").String(Proto);
  w.Key("proto_version").Int(ProtoVer);
  w.Key("type").String(Type);
  w.Key("id").String(ID);
  if (!Method.empty()) w.Key("method").String(Method);
  w.Key("content_type").String(ContentType);
  if (!Status.empty()) w.Key("status").String(Status);
  if (Error) {
    w.Key("error").BeginObject();
    w.Key("code").String(Error->Code);
    w.Key("message").String(Error->Message);
    w.EndObject();
  }
}

std::string meta::ToJson() const {
  json::Writer w;
  w.BeginObject();
  WriteFields(w);
  w.EndObject();
  return w.Take();
}

namespace {

qarn::Status DecodeError(const json::Value& v, std::optional<IPCError>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  // Decoding works on a copy of the record held so far, so a failure leaves the target untouched.
  IPCError e;
  if (*out) e = **out;
  if (auto st = json::DecodeObject(v, {json::Bind("code", &e.Code), json::Bind("message", &e.Message)}); !st) {
    return st;
  }
  *out = std::move(e);
  return {};
}

}  // namespace

// Only the JSON and its value types are checked here. An object without proto_version decodes with
// ProtoVer 0, which routeRequest later refuses because it is not 1.
Result<meta> decodeMeta(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  meta m;
  auto st = json::DecodeObject(*v, {
      json::Bind("proto", &m.Proto),
      json::Bind("proto_version", &m.ProtoVer),
      json::Bind("type", &m.Type),
      json::Bind("id", &m.ID),
      json::Bind("method", &m.Method),
      json::Bind("content_type", &m.ContentType),
      json::Bind("status", &m.Status),
      json::Field{"error", [&m](const json::Value& e) { return DecodeError(e, &m.Error); }},
  });
  if (!st) return Fail(st.error());
  return m;
}

meta okMeta(std::string id, std::string contentType) {
  meta m;
  m.Proto = kProto;
  m.ProtoVer = kProtoVersion;
  m.Type = kTypeResponse;
  m.ID = std::move(id);
  m.ContentType = std::move(contentType);
  m.Status = kStatusOk;
  return m;
}

meta errorMeta(std::string id, IPCError err) {
  meta m;
  m.Proto = kProto;
  m.ProtoVer = kProtoVersion;
  m.Type = kTypeResponse;
  m.ID = std::move(id);
  // The body of an error response is empty, but routeRequest shows the envelope's rule that
  // content_type is required, so one is set.
  m.ContentType = kContentTypeOctetStream;
  m.Status = kStatusError;
  m.Error = std::move(err);
  return m;
}

}  // namespace qarn::worker
