/*
 * Turns notices and key-value records into text lines and delivers them to the console, a caller's
 * sink or a log file. One process-wide state holds the level, the output switches, the plain sinks
 * and the shared structured logger. A notice below the level is dropped; the rest go either as
 * key=value records through the structured logger or as prefixed plain lines to a sink. Setup
 * applies its settings once per process, while the individual setters can change them at any time.
 */
#include "services/metrics_sdk_log/logger.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "platform/local_time.h"
#include "platform/stdio.h"

namespace qarn::metrics_sdk_log {
namespace {

// The atomics are read on each notice without a lock; the sinks and the logger are replaced and
// copied under mu. Setup takes mu while it holds setup_mu, so code holding mu must not go on to
// take setup_mu.
struct State {
  std::atomic<int> level{kInfo};
  std::atomic<bool> structured{false};
  std::atomic<bool> console_stdout{false};
  // A flag under its own mutex rather than a std::once_flag, whose glibc form
  // makes a wake-up system call on its first run, once per request here.
  std::mutex setup_mu;
  // Guarded by setup_mu.
  bool set_up = false;
  std::mutex mu;  // guards the members below
  Sink low;
  Sink error;
  std::shared_ptr<MetricLogger> logger;
};

// Leaked on purpose: notices may come from threads still running at exit.
State& S() {
  static State* s = new State;
  return *s;
}

// Standard error goes straight to the descriptor in one write: the process
// may end without flushing stdio, and lines of concurrent threads must not
// interleave.
void WriteTo(FILE* f, std::string_view s) {
  if (f == stderr) {
    platform::WriteStderr(s);
  } else {
    std::fwrite(s.data(), 1, s.size(), f);
  }
}

std::string Timestamp() {
  const platform::CivilTime c = platform::LocalTime(std::chrono::system_clock::now());
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                 c.second, c.millisecond);
}

std::string Caller(const SourceLocation& where) {
  std::string_view file = where.file;
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  return std::string(file) + ":" + std::to_string(where.line);
}

}  // namespace

// Formats into a stack buffer first and allocates to the exact size only when the text does not
// fit. A formatting error gives an empty string.
std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf consumes ap, so a second pass needs its own copy.
  va_copy(ap2, ap);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  // n leaves out the terminator: 255 characters still fit in the 256 bytes, 256 take the second
  // pass.
  if (size_t(n) < sizeof small) {
    out.assign(small, size_t(n));
  } else {
    // One byte more for the terminator vsnprintf writes, cut off again afterwards.
    out.resize(size_t(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(size_t(n));
  }
  va_end(ap2);
  return out;
}

// Matches exact lower-case names or digits; anything else, the empty string included, means info.
Level ParseLevel(std::string_view t) {
  if (t == "0" || t == "verbose" || t == "verb") return kVerbose;
  if (t == "1" || t == "debug") return kDebug;
  if (t == "2" || t == "info") return kInfo;
  if (t == "3" || t == "warning" || t == "warn") return kWarning;
  if (t == "4" || t == "error" || t == "err") return kError;
  if (t == "5" || t == "none") return kNone;
  return kInfo;
}

Level CurrentLevel() { return Level(S().level.load(std::memory_order_relaxed)); }
void SetLevel(Level level) { S().level.store(level); }
void SetStructured(bool on) { S().structured.store(on); }

Sink StderrSink() {
  return [](std::string_view s) { WriteTo(stderr, s); };
}
Sink StdoutSink() {
  return [](std::string_view s) { WriteTo(stdout, s); };
}

namespace {
// The console: standard error unless switched to standard output.
Sink ConsoleSink() {
  // The switch is read on each write, so SetConsoleToStdout also redirects loggers that already
  // exist.
  return [](std::string_view s) { WriteTo(S().console_stdout.load() ? stdout : stderr, s); };
}
}  // namespace

Status ConsoleWriter::Write(std::string_view record) {
  std::string line;
  line.reserve(prefix_.size() + record.size() + 1);
  line.append(prefix_);
  line.append(record);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  out_(line);
  return {};
}

// Appends v bare when it can be read back unambiguously, otherwise quoted and escaped: ok stays
// ok, a b becomes "a b", and an empty value becomes "".
void AppendKvValue(std::string& out, std::string_view v) {
  bool quote = v.empty();
  // Unsigned, so that bytes of 0x80 and above do not compare as below a space; UTF-8 text passes
  // unchanged.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F || c == '\\') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out.append(v);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
}

Status ComponentLogger::Log(const std::vector<std::string>& kv, SourceLocation where) const {
  if (kv.size() % 2 != 0) return Fail("the size of key-value list is odd");
  return logger_->Write(level_, kv, where);
}

// Builds the whole record before the single call to the writer. Keys are appended as they are;
// only values are quoted.
Status MetricLogger::Write(const char* level, const std::vector<std::string>& kv,
                           SourceLocation where) const {
  std::string rec(kRecordPrefix);
  bool first = true;
  auto pair = [&](std::string_view k, std::string_view v) {
    if (!first) rec.push_back(' ');
    first = false;
    rec.append(k);
    rec.push_back('=');
    AppendKvValue(rec, v);
  };
  if (level) pair("level", level);
  if (with_ts_) pair("ts", Timestamp());
  if (with_caller_) pair("caller", Caller(where));
  // A last key without a value is left out; ComponentLogger::Log refuses such lists beforehand.
  for (size_t i = 0; i + 1 < kv.size(); i += 2) pair(kv[i], kv[i + 1]);
  rec.push_back('\n');
  return writer_->Write(rec);
}

std::shared_ptr<MetricLogger> NewDefaultLogger() {
  return std::make_shared<MetricLogger>(std::make_shared<ConsoleWriter>(ConsoleSink()), true, true);
}

Result<std::shared_ptr<MetricLogger>> NewDefaultFileLogger(const std::string& path) {
  auto w = FileWriter::Open(path);
  if (!w) return Fail(w.error());
  return std::make_shared<MetricLogger>(std::move(*w), true, true);
}

void SetPlainSinks(Sink low, Sink error) {
  std::lock_guard lock(S().mu);
  S().low = std::move(low);
  S().error = std::move(error);
}

void SetConsoleToStdout(bool on) { S().console_stdout.store(on); }

// A null logger makes the next StructuredLogger call create the default one again.
void SetStructuredLogger(std::shared_ptr<MetricLogger> logger) {
  std::lock_guard lock(S().mu);
  S().logger = std::move(logger);
}

// Returns a shared copy, so a logger replaced meanwhile stays alive until its current user is
// done.
std::shared_ptr<MetricLogger> StructuredLogger() {
  std::lock_guard lock(S().mu);
  if (!S().logger) S().logger = NewDefaultLogger();
  return S().logger;
}

void Setup(std::string_view level, bool structured, const std::string& file_path) {
  std::lock_guard setup_lock(S().setup_mu);
  if (S().set_up) return;
  // Set before the file is opened, so a failed open is not retried by later calls.
  S().set_up = true;
  S().structured.store(structured);
  S().level.store(ParseLevel(level));
  if (file_path.empty()) return;
  auto logger = NewDefaultFileLogger(file_path);
  if (!logger) {
    // Without its file the structured logger stays on the console.
    WriteTo(stderr, std::string(kRecordPrefix) + "open log file " + file_path + " failed: " +
                        logger.error().message + "\n");
    return;
  }
  SetStructuredLogger(std::move(*logger));
}

void Notice(Level level, SourceLocation where, std::string msg) {
  if (level < CurrentLevel()) return;
  if (S().structured.load()) {
    const auto logger = StructuredLogger();
    const char* name = level == kDebug ? "Debug" : level == kInfo ? "Info" : level == kWarning ? "Warn" : "Error";
    (void)logger->Write(name, {"msg", msg}, where);
    return;
  }
  std::string line(kRecordPrefix);
  line += msg;
  line.push_back('\n');
  // Copied under the lock but called outside it, so a slow sink does not block other threads and a
  // sink may itself call SetPlainSinks.
  Sink sink;
  {
    std::lock_guard lock(S().mu);
    sink = level >= kError ? S().error : S().low;
  }
  // Without a sink of their own, errors go to standard error even when the console is switched to
  // standard output.
  if (!sink) sink = level >= kError ? StderrSink() : ConsoleSink();
  sink(line);
}

}  // namespace qarn::metrics_sdk_log
