// Running qarn-worker for one request, as every subcommand does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/process/meta.h"

namespace qarn::cli {

// WorkerReply is a response the worker managed to send.
struct WorkerReply {
  std::string metaJson;  // the response meta exactly as sent
  worker::meta meta;
  Bytes body;
  std::string stderrText;  // whatever the worker wrote to standard error
};

// DefaultWorkerPath is qarn-worker in the directory of the running qarn.
std::string DefaultWorkerPath();

// RequestMeta is the request envelope for `method`.
worker::meta RequestMeta(std::string method, std::string id, std::string contentType);

// CallWorker starts the worker at `workerPath` with its own environment,
// sends one request frame and reads the response frame. It fails when the
// request cannot be framed, the worker cannot be started, exits with a
// non-zero code ("worker exited with code 2: missing id"), or does not answer
// with exactly one well-formed frame. With a `hold`, the worker's standard
// input stays open that long before the request is written, so that its
// service libraries run meanwhile.
Result<WorkerReply> CallWorker(const std::string& workerPath, const worker::meta& request, ByteView body,
                               std::chrono::milliseconds hold = {});

}  // namespace qarn::cli
