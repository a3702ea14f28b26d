// meta: the JSON envelope that heads every request and response frame, and
// IPCError, the error record a failed response carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "common/error.h"
#include "worker/json/writer.h"

namespace qarn::worker {

inline constexpr std::string_view kProto = "stdio-ipc";
inline constexpr int64_t kProtoVersion = 1;
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kContentTypeOctetStream = "application/octet-stream";

// IPCError is what a failed request reports to the parent: a dotted upper-case
// code ("IPC.INVALID_PARAMS") and a fixed message. The codes and messages in
// use are in worker/ipc_errors.h.
struct IPCError {
  std::string Code;
  std::string Message;

  bool operator==(const IPCError&) const = default;
};

// ipcResult is a method step's value or the IPCError the request is answered
// with; Reject makes the error side.
template <typename T>
using ipcResult = tl::expected<T, IPCError>;
inline tl::unexpected<IPCError> Reject(IPCError err) { return tl::unexpected<IPCError>(std::move(err)); }

// meta is the envelope. It serializes as compact JSON with its keys in member
// order; "method", "status" and "error" are left out when empty.
struct meta {
  std::string Proto;
  int64_t ProtoVer = 0;
  std::string Type;
  std::string ID;
  std::string Method;
  std::string ContentType;
  std::string Status;
  std::optional<IPCError> Error;

  // WriteFields writes the members into an object the caller has opened, so an
  // extended envelope can append its own fields after these.
  void WriteFields(json::Writer& w) const;
  std::string ToJson() const;
};

// decodeMeta decodes one JSON object into a meta with the request decoding
// rules: unknown keys ignored, keys matched exactly or else regardless of
// case, the last of repeated keys wins, null leaves a field empty, a value of
// the wrong type or anything after the object is an error. JSON null decodes
// to an empty meta. Errors are those of the JSON reader and decoder.
Result<meta> decodeMeta(std::string_view text);

// okMeta is the envelope of a successful response.
meta okMeta(std::string id, std::string contentType);

// errorMeta is the envelope of a failed response; its body is always empty.
meta errorMeta(std::string id, IPCError err);

}  // namespace qarn::worker
