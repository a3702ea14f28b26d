// Process facilities: ending the process, finding the running executable, and
// running a child program with its standard streams connected to memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::platform {

// ExitProcess ends the process at once with `code`. Static destructors and
// atexit handlers do not run and no stream is flushed, so background threads
// of service libraries cannot be caught half-destroyed; flush what must be
// written before calling it.
[[noreturn]] void ExitProcess(int code);

// ExecutablePath returns the absolute path of the running program.
Result<std::string> ExecutablePath();

// RunOptions describes one child process.
struct RunOptions {
  std::string program{};          // path of the executable (no search in PATH)
  std::vector<std::string> args{};  // arguments after the program name
  // The child's whole environment; absent means the parent's environment.
  std::optional<std::vector<std::string>> env{};
  std::string dir{};  // working directory of the child; empty means the parent's
  Bytes stdin_data{};  // written to the child's standard input, which is then closed
  // How long the child's standard input stays open, with nothing written,
  // before stdin_data is written (its output is collected meanwhile).
  std::chrono::milliseconds stdin_delay{0};
};

struct RunResult {
  // exit_code is the child's exit status, or -1 when it was ended from
  // outside; `signal` is then the number of the signal that ended it. On
  // systems without signals a child always has an exit status and `signal`
  // stays 0.
  int exit_code = -1;
  int signal = 0;
  Bytes out;  // everything the child wrote to standard output
  Bytes err;  // everything the child wrote to standard error
  // The child's peak resident memory where the system reports it for a
  // child (Windows: its peak working set), else 0. On POSIX systems the
  // rusage of a child started by vfork-style spawning would count the
  // parent's memory as well, so it is not reported there.
  uint64_t peak_memory_bytes = 0;
};

// RunProcess starts the child, feeds it `stdin_data`, collects both of its output
// streams until it closes them and waits for it to end. Input and output are
// served together, so a child that writes a lot before reading all its input
// cannot deadlock the pair. A child that stops reading early is not an error
// (the rest of its input is dropped). Fails when the program cannot be started
// ("start PROGRAM: no such file or directory") or a pipe breaks down.
Result<RunResult> RunProcess(const RunOptions& opts);

}  // namespace qarn::platform
