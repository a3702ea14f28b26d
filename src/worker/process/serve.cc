#include "worker/process/serve.h"

#include <optional>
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

namespace {

// route is where a decoded request goes: its method's entry, or the answer
// it gets instead (an error response, or none at all for a request without
// an id).
struct route {
  const methodEntry* entry = nullptr;
  std::optional<ipc::ErrorDef> answer;
};

route routeRequest(const meta& m, const methodTable& table) {
  if (m.ID.empty()) return {};
  if (m.Proto != kProto || m.ProtoVer != kProtoVersion) return {nullptr, ipc::kUnsupportedProto};
  if (m.Type != kTypeRequest) return {nullptr, ipc::kInvalidType};
  if (m.Method.empty()) return {nullptr, ipc::kMissingMethod};
  if (m.ContentType.empty()) return {nullptr, ipc::kMissingContentType};
  auto it = table.find(m.Method);
  if (it == table.end()) return {nullptr, ipc::kMethodNotFound};
  return {&it->second, std::nullopt};
}

}  // namespace

int serveOnce(platform::BufferedReader& in, Writer& out, const methodTable& table, Writer& diag) {
  auto metaPart = readFrameMeta(in);
  if (!metaPart) return Reject(diag, metaPart.error().message);
  auto bodyLen = readFrameBodyLength(in);
  if (!bodyLen) return Reject(diag, bodyLen.error().message);
  Payload body(*bodyLen);

  // The meta is judged once the whole frame is in, as for any request; a
  // method that will get it may start on its body meanwhile. What it starts
  // ends with `early`, declared after the body so that it goes first.
  auto request = decodeMeta(metaPart->text());
  const route to = request ? routeRequest(*request, table) : route{};
  BodyArrival arrival(body.data(), body.size());
  methodHandler early;
  if (to.entry != nullptr && to.entry->early) early = to.entry->early(*request, arrival);
  if (auto st = readFrameBody(in, body, early ? &arrival : nullptr); !st) return Reject(diag, st.error().message);

  if (!request) return Reject(diag, "invalid meta json");
  const meta& m = *request;
  if (m.ID.empty()) return Reject(diag, "missing id");
  if (to.answer) return Answer(out, diag, m.ID, *to.answer);

  // A method may allocate as much as its request is large, and may run long.
  startHeldBack();
  handlerResult r = early ? early(m, body.mutableView()) : (*to.entry)(m, body.mutableView());
  if (r.error) return Answer(out, diag, m.ID, std::move(*r.error));
  if (!r.metaJson) return Answer(out, diag, m.ID, ipc::kEmptyResponseMeta);
  return Respond(out, diag, m.ID, std::move(*r.metaJson), r.responseBody());
}

void startHeldBack() {
  platform::StartHugePageHeap();
  platform::StartPeriodicThread();
}

}  // namespace qarn::worker
