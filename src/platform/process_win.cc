#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "platform/os_error.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/wide_win.h"

namespace qarn::platform {
namespace {

// Handle owns one HANDLE.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

// Pipe is one anonymous pipe; `child` is the end the child inherits (made
// inheritable here, and named in the explicit handle list), `parent` the
// end this process keeps, never inherited.
struct Pipe {
  Handle parent, child;
};

bool MakePipe(Pipe& p, bool child_reads) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return false;
  p.parent.h = child_reads ? w : r;
  p.child.h = child_reads ? r : w;
  return ::SetHandleInformation(p.child.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

// QuoteArg appends `arg` to a command line so that CommandLineToArgvW (and
// the C runtime's parser) gives it back unchanged: quotes around anything
// empty or holding blanks or quotes; backslashes doubled only where they
// precede a quote.
void QuoteArg(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += arg[i];
    }
  }
  line += L'"';
}

// ProgramName is how the program stands as the first word: the parser takes
// it up to the next blank, or between quotes without any escapes (a file
// name cannot hold a quote).
void QuoteProgram(std::wstring& line, const std::wstring& program) {
  if (!program.empty() && program.find_first_of(L" \t") == std::wstring::npos) {
    line += program;
  } else {
    line += L'"';
    line += program;
    line += L'"';
  }
}

// WithExe adds ".exe" to a program named without an extension, as the
// system's own search does; the tests and tools name executables the same
// way on every system.
std::string WithExe(const std::string& program) {
  const std::string base = Base(program);
  if (base.find('.') != std::string::npos) return program;
  auto wide = win::WidePath(program);
  if (wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) return program;
  return program + ".exe";
}

// Pump copies `data` into `h` and closes it; a child that stops reading
// ends the copy without an error (what it did not read is dropped).
void Pump(Handle& h, const Bytes& data) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 20));
    if (!::WriteFile(h.h, data.data() + off, want, &n, nullptr)) break;
    off += n;
  }
  h.Close();
}

// Drain reads `h` to its end into `sink`; false on a read error other
// than the writer's close.
bool Drain(Handle& h, Bytes& sink, DWORD* err) {
  uint8_t chunk[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.h, chunk, sizeof chunk, &n, nullptr)) {
      DWORD e = ::GetLastError();
      h.Close();
      if (e == ERROR_BROKEN_PIPE) return true;
      *err = e;
      return false;
    }
    if (n == 0) {
      h.Close();
      return true;
    }
    sink.insert(sink.end(), chunk, chunk + n);
  }
}

}  // namespace

void ExitProcess(int code) {
  // No DLL detach notifications, no C runtime clean-up, no flush: the
  // process ends here, whatever its other threads are doing.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) ::Sleep(INFINITE);
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(OsError("getmodulefilename", LastOsCode()));
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<RunResult> RunProcess(const RunOptions& opts) {
  const std::string program = WithExe(opts.program);
  auto wprogram = win::WidePath(program);
  if (!wprogram || opts.program.empty()) return Fail(InvalidPathError("start", opts.program));
  std::wstring line;
  QuoteProgram(line, *win::Widen(program));
  for (const auto& a : opts.args) {
    auto w = win::Widen(a);
    if (!w || a.find('\0') != std::string::npos) return Fail(InvalidPathError("start", opts.program));
    line += L' ';
    QuoteArg(line, *w);
  }
  std::wstring env_block;
  if (opts.env) {
    for (const auto& kv : *opts.env) {
      auto w = win::Widen(kv);
      if (!w || kv.find('\0') != std::string::npos || kv.empty()) return Fail(InvalidPathError("start", opts.program));
      env_block += *w;
      env_block += L'\0';
    }
    env_block += L'\0';
    if (opts.env->empty()) env_block += L'\0';
  }
  std::optional<std::wstring> wdir;
  if (!opts.dir.empty()) {
    wdir = win::WidePath(opts.dir);
    if (!wdir) return Fail(InvalidPathError("start", opts.program));
  }

  Pipe in, out, err;
  if (!MakePipe(in, true) || !MakePipe(out, false) || !MakePipe(err, false)) {
    return Fail(OsError("pipe", LastOsCode()));
  }

  // Only these three handles reach the child, however many inheritable
  // handles other threads of this process hold at the moment.
  HANDLE inherit[3] = {in.child.h, out.child.h, err.child.h};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::unique_ptr<unsigned char[]> attr_buf(new unsigned char[attr_size]);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.get());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return Fail(OsError("start " + opts.program, LastOsCode()));
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr)) {
    return Fail(OsError("start " + opts.program, LastOsCode()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.child.h;
  si.StartupInfo.hStdOutput = out.child.h;
  si.StartupInfo.hStdError = err.child.h;
  si.lpAttributeList = attrs;

  // The child runs in a job that ends with it: whatever it starts in turn
  // cannot outlive the run. Started suspended so it is in the job before
  // its first instruction. A job that cannot be made (nested jobs on old
  // systems) only loses that guarantee.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.h != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  PROCESS_INFORMATION pi{};
  std::wstring mutable_line = line;
  BOOL ok = ::CreateProcessW(wprogram->c_str(), mutable_line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                                 CREATE_NO_WINDOW,
                             opts.env ? env_block.data() : nullptr, wdir ? wdir->c_str() : nullptr,
                             &si.StartupInfo, &pi);
  if (!ok) return Fail(OsError("start " + opts.program, LastOsCode()));
  Handle process(pi.hProcess), thread(pi.hThread);
  if (job.h != nullptr) ::AssignProcessToJobObject(job.h, process.h);
  ::ResumeThread(thread.h);
  thread.Close();
  in.child.Close();
  out.child.Close();
  err.child.Close();

  // Anonymous pipes cannot be waited on together: one thread feeds the
  // input, one drains standard error, this one drains standard output.
  RunResult result;
  DWORD err_code = 0, out_code = 0;
  bool err_ok = true, out_ok = true;
  {
    std::jthread feeder([&] {
      if (opts.stdin_delay.count() > 0) ::Sleep(static_cast<DWORD>(opts.stdin_delay.count()));
      Pump(in.parent, opts.stdin_data);
    });
    std::jthread err_reader([&] { err_ok = Drain(err.parent, result.err, &err_code); });
    out_ok = Drain(out.parent, result.out, &out_code);
  }
  ::WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) return Fail(OsError("wait " + opts.program, LastOsCode()));
  if (!out_ok) return Fail(OsError("read", out_code));
  if (!err_ok) return Fail(OsError("read", err_code));
  result.exit_code = static_cast<int>(code);
  // The system keeps the figures of an ended process for as long as a
  // handle to it is open.
  PROCESS_MEMORY_COUNTERS mem{};
  mem.cb = sizeof(mem);
  if (::K32GetProcessMemoryInfo(process.h, &mem, sizeof(mem))) result.peak_memory_bytes = mem.PeakWorkingSetSize;
  return result;
}

}  // namespace qarn::platform
