#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <algorithm>
#include <mutex>

#include "platform/os_error.h"
#include "platform/stdio.h"

namespace qarn::platform {
namespace {

// BinaryStreams switches the C runtime's three standard descriptors to
// binary mode once, so nothing written through them (a stray printf)
// gains carriage returns or loses a byte 0x1A. The frames themselves go
// through the system handles and never see a translation.
void BinaryStreams() {
  static std::once_flag once;
  std::call_once(once, [] {
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
  });
}

class HandleReader final : public Reader {
 public:
  HandleReader(DWORD which, const char* op) : which_(which), op_(op) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    HANDLE h = ::GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return Fail(OsError(op_, ERROR_INVALID_HANDLE));
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size(), 1u << 30));
    if (::ReadFile(h, out.data(), want, &n, nullptr)) return static_cast<size_t>(n);
    DWORD err = ::GetLastError();
    // The writer of a pipe has gone: the end of the stream, as on POSIX.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(OsError(op_, err));
  }

 private:
  DWORD which_;
  const char* op_;
};

// WriteAll writes all of `in` to `h`.
Result<size_t> WriteAll(HANDLE h, ByteView in, const char* op) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Fail(OsError(op, ERROR_INVALID_HANDLE));
  size_t done = 0;
  while (done < in.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(in.size() - done, 1u << 30));
    // A closed pipe fails with ERROR_NO_DATA or ERROR_BROKEN_PIPE, both
    // "broken pipe": the same error, and so the same exit code, as on
    // POSIX systems.
    if (!::WriteFile(h, in.data() + done, want, &n, nullptr)) return Fail(OsError(op, ::GetLastError()));
    done += n;
  }
  return done;
}

// HandleWriter writes to one handle, fixed when it is made or set.
class HandleWriter final : public Writer {
 public:
  HandleWriter(HANDLE h, const char* op) : h_(h), op_(op) {}
  void SetHandle(HANDLE h) { h_ = h; }
  Result<size_t> Write(ByteView in) override { return WriteAll(h_, in, op_); }

 private:
  HANDLE h_;
  const char* op_;
};

// SlotWriter writes to whatever handle a standard slot holds at the time of
// each write, as a write to descriptor 2 does on POSIX systems: a handle
// kept from earlier could have been closed by a redirection since, and its
// value reused for another file.
class SlotWriter final : public Writer {
 public:
  SlotWriter(DWORD which, const char* op) : which_(which), op_(op) {}
  Result<size_t> Write(ByteView in) override { return WriteAll(::GetStdHandle(which_), in, op_); }

 private:
  DWORD which_;
  const char* op_;
};

HandleWriter& StdoutHandleWriter() {
  static auto* w = [] {
    BinaryStreams();
    return new HandleWriter(::GetStdHandle(STD_OUTPUT_HANDLE), "write stdout");
  }();
  return *w;
}

}  // namespace

// The streams are never destroyed: the process may end with ExitProcess
// while other code still holds references to them.
Reader& StdinReader() {
  static auto* r = [] {
    BinaryStreams();
    return new HandleReader(STD_INPUT_HANDLE, "read stdin");
  }();
  return *r;
}

Writer& StdoutWriter() { return StdoutHandleWriter(); }

// Whether a console, pipe or file handle can move bytes without waiting is not
// asked here: callers then take the waiting path, as they would on a full pipe.
Result<std::optional<size_t>> TryReadStdin(std::span<uint8_t>) { return std::optional<size_t>(); }
Result<std::optional<size_t>> TryWriteStdout(ByteView) { return std::optional<size_t>(); }

Writer& StdoutSlotWriter() {
  static auto* w = [] {
    BinaryStreams();
    return new SlotWriter(STD_OUTPUT_HANDLE, "write stdout");
  }();
  return *w;
}

void ReserveStdoutForFrames() {
  BinaryStreams();
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  // A private duplicate that no child inherits: closing or redirecting the
  // standard slot below cannot touch it.
  HANDLE frames = INVALID_HANDLE_VALUE;
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    if (!::DuplicateHandle(::GetCurrentProcess(), out, ::GetCurrentProcess(), &frames, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      frames = INVALID_HANDLE_VALUE;
    }
  }
  StdoutHandleWriter().SetHandle(frames);
  // The standard slot, for the system and for the C runtime, now points at
  // standard error (or nowhere when there is none).
  bool have_err = err != nullptr && err != INVALID_HANDLE_VALUE;
  ::SetStdHandle(STD_OUTPUT_HANDLE, have_err ? err : nullptr);
  fflush(stdout);
  if (have_err && _dup2(2, 1) == 0) return;
  // No standard error either: stray output goes nowhere.
  int null = _open("NUL", _O_WRONLY | _O_BINARY);
  if (null >= 0 && null != 1) {
    _dup2(null, 1);
    _close(null);
  }
}

Writer& StderrWriter() {
  static auto* w = [] {
    BinaryStreams();
    return new SlotWriter(STD_ERROR_HANDLE, "write stderr");
  }();
  return *w;
}

void WriteStderr(std::string_view text) { (void)StderrWriter().Write(AsBytes(text)); }

namespace {

bool IsConsole(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode);
}

}  // namespace

bool StdoutIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }
bool StdinIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }

// There is no signal for a closed pipe here: a write to one always fails
// with an error.
void IgnoreBrokenPipe() {}

}  // namespace qarn::platform
