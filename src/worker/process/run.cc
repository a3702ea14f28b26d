#include "worker/process/run.h"

#include "platform/buffered.h"
#include "platform/heap.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "worker/process/serve.h"
#include "worker/process/services.h"

namespace qarn::worker {

void runWorker(methodTable (*makeTable)()) {
  // Standard output carries the response frame and nothing else: it becomes
  // private to the frame writer before any library can print, and whatever
  // anything else writes to it goes to standard error.
  platform::ReserveStdoutForFrames();
  // A parent that stops reading (or never gave us a standard output) turns
  // the response write into an error we report, not a SIGPIPE that ends the
  // process with no word.
  platform::IgnoreBrokenPipe();
  // Requests of tens of megabytes are mostly paid in page faults.
  platform::ReserveHugePageHeap();
  startServices();

  platform::BufferedReader in(platform::StdinReader(), platform::kStdioBufferSize);
  platform::BufferedWriter out(platform::StdoutWriter(), platform::kStdioBufferSize);
  const methodTable table = makeTable();

  int code = serveOnce(in, out, table);
  // Nothing has been written on a failed request, so there is nothing to flush.
  if (code != kExitOK) platform::ExitProcess(code);
  // The writer keeps the first write error, so a frame that broke off in
  // serveOnce fails here too. Exit 0 would claim a response the parent never
  // got; say why on standard error and exit with a code of its own.
  if (auto st = out.Flush(); !st) {
    platform::WriteStderr(st.error().message);
    platform::ExitProcess(kExitResponseNotWritten);
  }
  // Ending without static destructors keeps the service libraries' background
  // threads from running into torn-down globals.
  platform::ExitProcess(kExitOK);
}

}  // namespace qarn::worker
