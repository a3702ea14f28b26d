/*
 * Reads this process's own figures from /proc, and gets a child's peak memory by running it under
 * a wrapper that writes a report. An error from RunMeasuringPeak means the run itself failed; a
 * missing figure only leaves peakKiB at -1 beside the result. On Windows the peak comes with the
 * run's result.
 */
#include "support/process_usage.h"

#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>
#endif

#include <fstream>
#include <string>
#include <utility>

#include "platform/file.h"
#include "support/testutil.h"

namespace qarn::testing {

#ifdef _WIN32

long ResidentKiB() { return -1; }

int OpenDescriptors() { return -1; }

Result<MeasuredRun> RunMeasuringPeak(const platform::RunOptions& opts) {
  auto run = platform::RunProcess(opts);
  if (!run) return Fail(run.error());
  MeasuredRun m;
  m.run = std::move(*run);
  if (m.run.peak_memory_bytes > 0) m.peakKiB = static_cast<long>(m.run.peak_memory_bytes / 1024);
  return m;
}

#else

namespace {
constexpr char kTime[] = "/usr/bin/time";
}  // namespace

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(in >> size >> resident)) return -1;
  // The second field of statm counts pages: 500 pages of 4096 bytes give 500 * 4 = 2000 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

Result<MeasuredRun> RunMeasuringPeak(const platform::RunOptions& opts) {
  MeasuredRun m;
  if (!platform::ReadFile(kTime)) {
    auto run = platform::RunProcess(opts);
    if (!run) return Fail(run.error());
    m.run = std::move(*run);
    return m;
  }
  TempDir tmp;
  const std::string report = tmp.File("rss");
  platform::RunOptions timed = opts;
  timed.program = kTime;
  // The real program becomes the wrapper's argument, ahead of its own arguments. The report goes
  // to a file, which keeps the figure out of the child's stderr.
  timed.args = {"-f", "%M", "-o", report, opts.program};
  timed.args.insert(timed.args.end(), opts.args.begin(), opts.args.end());
  auto run = platform::RunProcess(timed);
  if (!run) return Fail(run.error());
  m.run = std::move(*run);
  // The figure is the last line; a failing command gets a status line first.
  if (auto text = platform::ReadFile(report)) {
    std::string t(AsChars(*text));
    while (!t.empty() && t.back() == '\n') t.pop_back();
    const std::string last = t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
    // Only digits reach stol, so a line of other text leaves -1 and does not throw.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) m.peakKiB = std::stol(last);
  }
  return m;
}

#endif

}  // namespace qarn::testing
