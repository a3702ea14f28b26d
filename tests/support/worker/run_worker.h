// Helpers for tests that talk to the real qarn-worker executable: build
// request frames (well-formed or deliberately broken), run the worker on
// them, and take its response apart.
//
//   auto run = RunWorker(RequestFrame("sign_data", R"({"data":"aGk="})"));
//   EXPECT_TRUE(IsErrorResponse(run, "req-1", "IPC.INVALID_PARAMS", "missing signing"));
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/process/meta.h"

namespace qarn::testing {

struct WorkerRun {
  int exit_code = -1;  // -1 when the worker was ended by a signal
  Bytes out;           // standard output: the response frame, or nothing
  std::string err;     // standard error
};

struct WorkerOptions {
  std::string program{};  // default: WorkerPath()
  // The worker's whole environment; absent inherits the test's environment.
  std::optional<std::vector<std::string>> env{};
  std::string dir{};  // working directory; empty: the test's
};

// WorkerPath is BinDir()/qarn-worker.
std::string WorkerPath();

// RunWorker starts the worker, writes `input` to its standard input and
// returns what it did. A worker that cannot be started fails the test.
WorkerRun RunWorker(ByteView input, const WorkerOptions& opts = {});

// Frame lays out meta length, meta, body length, body without checking
// anything, so broken frames can be built too.
Bytes Frame(std::string_view metaJson, ByteView body = {});
// Length is a 4-byte big-endian length field.
Bytes Length(uint32_t n);

// RequestMetaJson is a valid request envelope.
std::string RequestMetaJson(std::string_view method, std::string_view id = "req-1",
                            std::string_view contentType = "application/json");

// RequestFrame is a valid request with `body` as its body.
Bytes RequestFrame(std::string_view method, std::string_view body, std::string_view id = "req-1",
                   std::string_view contentType = "application/json");

// Response is one parsed response frame.
struct Response {
  std::string metaJson;  // the meta exactly as sent
  worker::meta meta;     // the same, decoded
  Bytes body;
};

// ParseResponse accepts exactly one frame with a decodable meta and nothing
// after it.
Result<Response> ParseResponse(ByteView out);

// ErrorResponseJson is the exact meta JSON of an error response.
std::string ErrorResponseJson(std::string_view id, std::string_view code, std::string_view message);

// IsErrorResponse checks the whole run: exit code 0, nothing on standard
// error, and standard output holding exactly one frame whose meta is the error
// response for (id, code, message) byte for byte and whose body is empty.
::testing::AssertionResult IsErrorResponse(const WorkerRun& run, std::string_view id, std::string_view code,
                                           std::string_view message);

// IsRejected checks a run that failed before any response: exit code 2,
// `stderrText` on standard error, nothing on standard output.
::testing::AssertionResult IsRejected(const WorkerRun& run, std::string_view stderrText);

}  // namespace qarn::testing
