/*
 * Runs the worker as a child process and checks what comes back. Requests go from RequestMetaJson
 * through Frame into bytes that RunWorker feeds to standard input; the captured output goes
 * through ParseResponse, mostly by way of IsErrorResponse. Requests and responses share one
 * layout: a big-endian length and the meta, then a big-endian length and the body. The two Is
 * functions return assertion results, so a mismatch is explained in the test's output.
 */
#include "support/worker/run_worker.h"

#include "worker/json/writer.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/testutil.h"

namespace qarn::testing {

std::string WorkerPath() {
  // Absolute, so a worker started in another directory is still found.
  std::string path = BinDir() + "/qarn-worker";
  auto abs = platform::Absolute(path);
  // If the path cannot be made absolute, the plain one is still tried.
  return abs ? *abs : path;
}

WorkerRun RunWorker(ByteView input, const WorkerOptions& opts) {
  platform::RunOptions ro;
  ro.program = opts.program.empty() ? WorkerPath() : opts.program;
  ro.env = opts.env;
  ro.dir = opts.dir;
  ro.stdin_data.assign(input.begin(), input.end());
  auto r = platform::RunProcess(ro);
  if (!r) {
    ADD_FAILURE() << "cannot run " << ro.program << ": " << r.error().message;
    // The default result has exit code -1, so IsErrorResponse and IsRejected do not accept a run
    // that never started.
    return {};
  }
  WorkerRun run;
  // A signal takes precedence over the exit code, which keeps a crash from looking like a normal
  // exit.
  run.exit_code = r->signal != 0 ? -1 : r->exit_code;
  run.out = std::move(r->out);
  run.err.assign(r->err.begin(), r->err.end());
  return run;
}

// For example, 300 becomes 00 00 01 2C. Used alone, it can announce more bytes than follow.
Bytes Length(uint32_t n) {
  Bytes b(4);
  StoreU32Be(b.data(), n);
  return b;
}

Bytes Frame(std::string_view metaJson, ByteView body) {
  // Two 4-byte length fields account for the 8: meta "{}" with body "hi" makes 12 bytes, the
  // second length starting at offset 6.
  Bytes out(8 + metaJson.size() + body.size());
  uint8_t* p = out.data();
  StoreU32Be(p, static_cast<uint32_t>(metaJson.size()));
  std::copy(metaJson.begin(), metaJson.end(), p + 4);
  p += 4 + metaJson.size();
  StoreU32Be(p, static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), p + 4);
  return out;
}

std::string RequestMetaJson(std::string_view method, std::string_view id, std::string_view contentType) {
  json::Writer w;
  w.BeginObject();
  w.Key("proto").String("stdio-ipc");
  w.Key("proto_version").Int(1);
  w.Key("type").String("request");
  w.Key("id").String(id);
  w.Key("method").String(method);
  w.Key("content_type").String(contentType);
  w.EndObject();
  return w.Take();
}

Bytes RequestFrame(std::string_view method, std::string_view body, std::string_view id,
                   std::string_view contentType) {
  return Frame(RequestMetaJson(method, id, contentType), AsBytes(body));
}

// Takes the fields strictly in order, since each length says where the next part ends. Each way to
// fail has its own message, so a test shows which part was cut short.
Result<Response> ParseResponse(ByteView out) {
  ByteReader r(out);
  ByteView field, metaBytes, body;
  if (!r.Bytes(4, &field)) return Fail("response shorter than a length field");
  if (!r.Bytes(LoadU32Be(field.data()), &metaBytes)) return Fail("response meta truncated");
  if (!r.Bytes(4, &field)) return Fail("response body length missing");
  if (!r.Bytes(LoadU32Be(field.data()), &body)) return Fail("response body truncated");
  if (!r.empty()) return Fail(std::to_string(r.remaining()) + " bytes after the response frame");
  Response resp;
  // The original text is kept beside the decoded meta because IsErrorResponse compares it byte for
  // byte.
  resp.metaJson.assign(AsChars(metaBytes));
  auto m = worker::decodeMeta(resp.metaJson);
  if (!m) return Fail("response meta does not decode: " + m.error().message);
  resp.meta = std::move(*m);
  resp.body.assign(body.begin(), body.end());
  return resp;
}

std::string ErrorResponseJson(std::string_view id, std::string_view code, std::string_view message) {
  // The expected text comes from the worker's own errorMeta, so a change to that function's format
  // moves the expectation along with it.
  return worker::errorMeta(std::string(id), {std::string(code), std::string(message)}).ToJson();
}

::testing::AssertionResult IsErrorResponse(const WorkerRun& run, std::string_view id, std::string_view code,
                                           std::string_view message) {
  // The exit code is checked first, and stderr is printed with it, because a failed worker may
  // leave no frame to parse.
  if (run.exit_code != 0) {
    return ::testing::AssertionFailure() << "exit code " << run.exit_code << ", stderr: " << run.err;
  }
  if (!run.err.empty()) return ::testing::AssertionFailure() << "stderr not empty: " << run.err;
  auto resp = ParseResponse(run.out);
  if (!resp) return ::testing::AssertionFailure() << resp.error().message << "; stdout: " << Hex(run.out);
  std::string want = ErrorResponseJson(id, code, message);
  if (resp->metaJson != want) {
    return ::testing::AssertionFailure() << "response meta\n  got:  " << resp->metaJson << "\n  want: " << want;
  }
  if (!resp->body.empty()) return ::testing::AssertionFailure() << "error response has a body: " << Hex(resp->body);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsRejected(const WorkerRun& run, std::string_view stderrText) {
  if (run.exit_code != 2) {
    return ::testing::AssertionFailure() << "exit code " << run.exit_code << ", stderr: " << run.err
                                         << ", stdout: " << Hex(run.out);
  }
  // The whole text must match, including any trailing newline.
  if (run.err != stderrText) {
    return ::testing::AssertionFailure() << "stderr \"" << run.err << "\", want \"" << stderrText << "\"";
  }
  if (!run.out.empty()) return ::testing::AssertionFailure() << "stdout not empty: " << Hex(run.out);
  return ::testing::AssertionSuccess();
}

}  // namespace qarn::testing
