// serveOnce: the worker's single request-response step.
#pragma once

#include "common/io.h"
#include "platform/buffered.h"
#include "platform/stdio.h"
#include "worker/process/handler.h"

namespace qarn::worker {

// Exit codes of the worker process.
inline constexpr int kExitOK = 0;          // a response frame was attempted
inline constexpr int kExitBadRequest = 2;  // no usable request; a line on stderr, no frame
// The response frame could not be written (standard output closed or broken
// pipe, or a request id too long for even an error response to be framed):
// the reason on stderr, no frame.
inline constexpr int kExitResponseNotWritten = 3;

// serveOnce reads one request frame from `in`, checks its envelope,
// dispatches it through `table` and writes exactly one response frame to
// `out` (not flushed), returning kExitOK. When the frame cannot be read, its
// meta is not a JSON envelope or it has no id, it writes the reason to `diag`
// without a newline ("EOF", "invalid meta json", "missing id", ...), writes
// nothing to `out` and returns kExitBadRequest.
//
// A response that breaks a frame limit (a body over 64 MiB, say) is replaced
// by "PROTO.INTERNAL" / "response too large", so the parent never sees exit 0
// with no frame. Only when the request id is so long that even that error
// cannot be framed does it write the reason to `diag`, nothing to `out`, and
// return kExitResponseNotWritten.
int serveOnce(platform::BufferedReader& in, Writer& out, const methodTable& table,
              Writer& diag = platform::StderrWriter());

// startHeldBack starts what start-up held back until the worker waits or
// works: the heap's huge-page reservation and the service libraries'
// periodic thread. serveOnce calls it before a method runs; the process's
// standard streams call it before their first transfer that may wait.
void startHeldBack();

}  // namespace qarn::worker
