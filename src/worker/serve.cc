#include "worker/serve.h"

#include <string>
#include <utility>

#include "worker/frame.h"
#include "worker/ipc_errors.h"

namespace qarn::worker {
namespace {

int Reject(Writer& diag, std::string_view reason) {
  (void)diag.Write(AsBytes(reason));
  return kExitBadRequest;
}

// Respond writes the one response frame. A handler's response that cannot be
// framed is swapped for an error response, which always fits unless the
// request id alone is too long to frame; then nothing is written.
void Respond(Writer& out, const std::string& id, std::string metaJson, ByteView body) {
  if (auto st = checkFrame(metaJson, body.size()); !st) {
    metaJson = errorMeta(id, metaJson.empty() ? ipc::kEmptyResponseMeta : ipc::kResponseTooLarge).ToJson();
    body = {};
  }
  (void)writeFrame(out, metaJson, body);
}

void Answer(Writer& out, const std::string& id, IPCError err) {
  Respond(out, id, errorMeta(id, std::move(err)).ToJson(), {});
}

}  // namespace

int serveOnce(platform::BufferedReader& in, Writer& out, const methodTable& table, Writer& diag) {
  auto frame = readFrame(in);
  if (!frame) return Reject(diag, frame.error().message);

  auto request = decodeMeta(frame->meta.text());
  if (!request) return Reject(diag, "invalid meta json");
  const meta& m = *request;
  if (m.ID.empty()) return Reject(diag, "missing id");

  if (m.Proto != kProto || m.ProtoVer != kProtoVersion) {
    Answer(out, m.ID, ipc::kUnsupportedProto);
  } else if (m.Type != kTypeRequest) {
    Answer(out, m.ID, ipc::kInvalidType);
  } else if (m.Method.empty()) {
    Answer(out, m.ID, ipc::kMissingMethod);
  } else if (m.ContentType.empty()) {
    Answer(out, m.ID, ipc::kMissingContentType);
  } else if (auto it = table.find(m.Method); it == table.end()) {
    Answer(out, m.ID, ipc::kMethodNotFound);
  } else {
    handlerResult r = it->second(m, frame->body.mutableView());
    if (r.error) {
      Answer(out, m.ID, std::move(*r.error));
    } else if (r.metaJson) {
      Respond(out, m.ID, std::move(*r.metaJson), r.body);
    } else {
      Answer(out, m.ID, ipc::kEmptyResponseMeta);
    }
  }
  return kExitOK;
}

}  // namespace qarn::worker
