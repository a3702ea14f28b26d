#include "worker/process/run.h"

#include <optional>

#include "platform/background.h"
#include "platform/buffered.h"
#include "platform/heap.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "worker/process/serve.h"
#include "worker/process/services.h"

namespace qarn::worker {
namespace {

// The service libraries' periodic tasks wait for the worker's first wait:
// most requests arrive whole and are answered at once, and then the
// scheduler's thread is never started (its start, stack and exit were a
// tenth of such a request). StdinUntilWait and StdoutUntilWait move bytes
// without waiting while they can and start the tasks before the first
// transfer that may wait; serveOnce starts them before a method runs. A tick
// is thus delayed by at most the time the worker takes to parse a request
// that is already there, far below the shortest period.
//
// The heap's huge-page reservation waits for the same moments: a request
// that needs a second read is large or slow, and a method may allocate as
// much as its request is large; one answered from the first read and
// refused before a method runs never needs it.
class StdinUntilWait final : public Reader {
 public:
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (!started_) {
      // Only the first read is tried without waiting: a request that needs
      // more than one is large or arriving slowly.
      if (first_) {
        first_ = false;
        auto n = platform::TryReadStdin(out);
        if (!n) return Fail(n.error());
        if (*n) return **n;
      }
      startHeldBack();
      started_ = true;
    }
    return platform::StdinReader().Read(out);
  }

 private:
  bool first_ = true;
  bool started_ = false;
};

class StdoutUntilWait final : public Writer {
 public:
  Result<size_t> Write(ByteView in) override {
    size_t done = 0;
    if (!started_) {
      while (done < in.size()) {
        auto n = platform::TryWriteStdout(in.subspan(done));
        if (!n) return Fail(n.error());
        if (!*n || **n == 0) break;
        done += **n;
      }
      if (done == in.size()) return done;
      startHeldBack();
      started_ = true;
    }
    auto n = platform::StdoutWriter().Write(in.subspan(done));
    if (!n) return n;
    return done + *n;
  }
  // Gathered writes carry a body larger than the buffer: they wait.
  Result<size_t> WriteGather(ByteView first, ByteView second) override {
    if (!started_) {
      startHeldBack();
      started_ = true;
    }
    return platform::StdoutWriter().WriteGather(first, second);
  }

 private:
  bool started_ = false;
};

}  // namespace

void runWorker(methodTable (*makeTable)()) {
  // Standard output carries the response frame and nothing else: it becomes
  // private to the frame writer before any library can print, and whatever
  // anything else writes to it goes to standard error.
  platform::ReserveStdoutForFrames();
  // A parent that stops reading (or never gave us a standard output) turns
  // the response write into an error we report, not a SIGPIPE that ends the
  // process with no word.
  platform::IgnoreBrokenPipe();
  // Requests of tens of megabytes are mostly paid in page faults; the heap
  // for them is reserved when the worker first waits or runs a method.
  platform::DeferHugePageHeap();
  platform::DeferPeriodicThread();
  startServices();

  StdinUntilWait input;
  StdoutUntilWait output;
  platform::BufferedReader in(input, platform::kStdioBufferSize);
  platform::BufferedWriter out(output, platform::kStdioBufferSize);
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
