#include "worker/process/serve.h"

#include <string>
#include <utility>

#include "platform/background.h"
#include "platform/heap.h"
#include "worker/process/frame.h"
#include "worker/process/ipc_errors.h"

namespace qarn::worker {
namespace {

int Reject(Writer& diag, std::string_view reason) {
  (void)diag.Write(AsBytes(reason));
  return kExitBadRequest;
}

// Respond writes the one response frame and returns the exit code. A
// handler's response that cannot be framed is swapped for an error response,
// which fits unless the request id alone is too long to frame; then nothing
// is written and the exit code says so, since exit 0 with no frame would
// claim a response the parent never got.
int Respond(Writer& out, Writer& diag, const std::string& id, std::string metaJson, ByteView body) {
  if (auto st = checkFrame(metaJson, body.size()); !st) {
    metaJson = errorMeta(id, metaJson.empty() ? ipc::kEmptyResponseMeta : ipc::kResponseTooLarge).ToJson();
    body = {};
    if (auto again = checkFrame(metaJson, 0); !again) {
      (void)diag.Write(AsBytes(again.error().message));
      return kExitResponseNotWritten;
    }
  }
  // A failed write is kept by the writer and reported when it is flushed.
  (void)writeFrame(out, metaJson, body);
  return kExitOK;
}

int Answer(Writer& out, Writer& diag, const std::string& id, IPCError err) {
  return Respond(out, diag, id, errorMeta(id, std::move(err)).ToJson(), {});
}

}  // namespace

int serveOnce(platform::BufferedReader& in, Writer& out, const methodTable& table, Writer& diag) {
  auto frame = readFrame(in);
  if (!frame) return Reject(diag, frame.error().message);

  auto request = decodeMeta(frame->meta.text());
  if (!request) return Reject(diag, "invalid meta json");
  const meta& m = *request;
  if (m.ID.empty()) return Reject(diag, "missing id");

  if (m.Proto != kProto || m.ProtoVer != kProtoVersion) return Answer(out, diag, m.ID, ipc::kUnsupportedProto);
  if (m.Type != kTypeRequest) return Answer(out, diag, m.ID, ipc::kInvalidType);
  if (m.Method.empty()) return Answer(out, diag, m.ID, ipc::kMissingMethod);
  if (m.ContentType.empty()) return Answer(out, diag, m.ID, ipc::kMissingContentType);
  auto it = table.find(m.Method);
  if (it == table.end()) return Answer(out, diag, m.ID, ipc::kMethodNotFound);

  // A method may allocate as much as its request is large, and may run long.
  startHeldBack();
  handlerResult r = it->second(m, frame->body.mutableView());
  if (r.error) return Answer(out, diag, m.ID, std::move(*r.error));
  if (!r.metaJson) return Answer(out, diag, m.ID, ipc::kEmptyResponseMeta);
  return Respond(out, diag, m.ID, std::move(*r.metaJson), r.responseBody());
}

void startHeldBack() {
  platform::StartHugePageHeap();
  platform::StartPeriodicThread();
}

}  // namespace qarn::worker
