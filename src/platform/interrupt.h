// Files that must not outlive an interrupted process.
//
// A command that has a half-written temporary file, or a socket file bound
// for as long as it serves, registers the path here; when the process is
// ended from outside it is removed on the way out:
//
//   POSIX:   SIGINT, SIGTERM and SIGHUP. The handler removes every registered
//            path, then passes the signal on: to the handler that was
//            installed before (if any), else the default action ends the
//            process as the signal would have. A signal that was ignored when
//            the first path was registered (nohup) stays ignored.
//   Windows: a console control handler (Ctrl-C, Ctrl-Break, closing the
//            console, log-off, shut-down) removes every registered path and
//            lets the next handler (by default, the process exits) run.
//
// SIGKILL, a crash or a power cut cannot be caught: where that matters, make
// the file invisible until complete instead (FileReplacer does, on Linux).
//
// Usage:
//   auto guard = platform::RemoveOnInterrupt::Register(socketPath);
//   if (!guard) return Fail(guard.error());
//   ... serve ...
//   // destroyed (or Release()d) once the file is gone or has its final name
//
// Registration and release are thread-safe and cheap; the POSIX handler is
// async-signal-safe (a fixed table of slots, no allocation, no locks).
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace qarn::platform {

class RemoveOnInterrupt {
 public:
  // Register arranges for `path` to be removed if the process is interrupted
  // while the returned guard lives. A relative path is made absolute now, so
  // a later change of directory does not matter. Fails when the path is too
  // long or too many paths are registered at once (a few dozen fit).
  static Result<RemoveOnInterrupt> Register(const std::string& path);

  RemoveOnInterrupt() = default;
  RemoveOnInterrupt(RemoveOnInterrupt&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  RemoveOnInterrupt& operator=(RemoveOnInterrupt&& other) noexcept {
    if (this != &other) {
      Release();
      slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
  }
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  ~RemoveOnInterrupt() { Release(); }

  // Release stops watching the path (it is not removed). Idempotent.
  void Release();

 private:
  explicit RemoveOnInterrupt(int slot) : slot_(slot) {}
  int slot_ = -1;
};

}  // namespace qarn::platform
