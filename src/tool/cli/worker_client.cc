/*
 * Runs the worker program once per request and turns its exit status and output into a reply or an
 * error. The request's meta and body are packed into one frame, which becomes the child's standard
 * input. What the child leaves behind is then checked in a fixed order: signal, exit code, one
 * frame, no further bytes, readable meta. The first check that fails decides the error text.
 */
#include "tool/cli/worker_client.h"

#include "platform/buffered.h"
#include "platform/file.h"
#include "platform/process.h"
#include "worker/process/frame.h"

namespace qarn::cli {

std::string DefaultWorkerPath() {
  auto self = platform::ExecutablePath();
  // If the running executable's path is not known, the result is relative to the current
  // directory.
  return platform::Join(self ? platform::Dir(*self) : ".", "qarn-worker");
}

worker::meta RequestMeta(std::string method, std::string id, std::string contentType) {
  worker::meta m;
  m.Proto = worker::kProto;
  m.ProtoVer = worker::kProtoVersion;
  m.Type = worker::kTypeRequest;
  m.ID = std::move(id);
  m.Method = std::move(method);
  m.ContentType = std::move(contentType);
  return m;
}

Result<WorkerReply> CallWorker(const std::string& workerPath, const worker::meta& request, ByteView body,
                               std::chrono::milliseconds hold) {
  auto frame = worker::EncodeFrame(request.ToJson(), body);
  if (!frame) return Fail("cannot frame the request: " + frame.error().message);

  platform::RunOptions opts;
  opts.program = workerPath;
  opts.stdin_data = std::move(*frame);
  opts.stdin_delay = hold;
  auto run = platform::RunProcess(opts);
  if (!run) return Fail(run.error());

  // Taken before the status checks, since both error texts below and the finished reply use it.
  std::string stderrText(AsChars(run->err));
  // With signal 9 and nothing on standard error the text is "worker was killed by signal 9",
  // without a trailing colon.
  if (run->signal != 0) {
    return Fail("worker was killed by signal " + std::to_string(run->signal) +
                (stderrText.empty() ? "" : ": " + stderrText));
  }
  if (run->exit_code != 0) {
    return Fail("worker exited with code " + std::to_string(run->exit_code) +
                (stderrText.empty() ? "" : ": " + stderrText));
  }

  ViewReader src(run->out);
  platform::BufferedReader in(src);
  auto response = worker::readFrame(in);
  if (!response) {
    return Fail("worker sent no valid response frame (" + response.error().message + ", " +
                std::to_string(run->out.size()) + " bytes on stdout)");
  }
  uint8_t extra;
  // This must read from `in` and not from `src`: the buffered reader may already have pulled bytes
  // past the frame out of `src`.
  if (auto n = in.Read({&extra, 1}); n && *n != 0) return Fail("worker sent bytes after its response frame");
  auto meta = worker::decodeMeta(response->meta.text());
  if (!meta) return Fail("worker sent an unreadable response meta: " + meta.error().message);

  WorkerReply reply;
  reply.metaJson.assign(response->meta.text());
  reply.meta = std::move(*meta);
  reply.body.assign(response->body.view().begin(), response->body.view().end());
  reply.stderrText = std::move(stderrText);
  return reply;
}

}  // namespace qarn::cli
