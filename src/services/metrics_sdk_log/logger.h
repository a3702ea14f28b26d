// The metrics SDK's own notices: a process-wide level, a plain one-line form
// (the default) and a structured key=value form that can go to a rotating
// file. Configured once per process by Setup; notices never fail the caller.
//
// Standard output carries the worker's response, so notices meant for the
// console go to standard error by default; SetConsoleToStdout restores the
// console to standard output for programs that own it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "services/metrics_sdk_log/file_writer.h"

namespace qarn::metrics_sdk_log {

enum Level : int { kVerbose = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4, kNone = 5 };

inline constexpr std::string_view kRecordPrefix = "[Metrics(v4)] ";

// "0"/"verbose"/"verb", "1"/"debug", "2"/"info", "3"/"warning"/"warn",
// "4"/"error"/"err", "5"/"none"; exact and case-sensitive; anything else is info.
Level ParseLevel(std::string_view text);

// Applies the settings on its first call only. With a file path the
// structured logger writes to a rotating file there.
void Setup(std::string_view level, bool structured, const std::string& file_path);

Level CurrentLevel();
// Direct setters of what Setup sets (they are not limited to one call).
void SetLevel(Level level);
void SetStructured(bool on);

// Where a notice was written (the compilers' built-ins, which both g++ and
// clang provide, unlike std::source_location with every standard library).
struct SourceLocation {
  const char* file = "";
  int line = 0;
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
};

// A format string with the place it was written, for the "caller" pair.
struct Format {
  const char* text;
  SourceLocation where;
  Format(const char* t, SourceLocation w = SourceLocation::Current()) : text(t), where(w) {}
};

// MinGW's plain `printf` format check is the Microsoft one (no %zu); its C
// library is built with the ISO formats, which `gnu_printf` checks.
#if defined(__MINGW32__)
#define QARN_PRINTF_FORMAT gnu_printf
#else
#define QARN_PRINTF_FORMAT printf
#endif
std::string Sprintf(const char* fmt, ...) __attribute__((format(QARN_PRINTF_FORMAT, 1, 2)));

// The notice text: the format alone when there are no arguments.
template <typename... A>
std::string FormatMessage(const char* fmt, A... args) {
  if constexpr (sizeof...(A) == 0) {
    return fmt;
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return Sprintf(fmt, args...);
#pragma GCC diagnostic pop
  }
}

// Output of finished records: ConsoleWriter writes to a stream (standard error
// unless the console was set to standard output), with an optional prefix.
using Sink = std::function<void(std::string_view)>;
Sink StderrSink();
Sink StdoutSink();
class ConsoleWriter : public RecordWriter {
 public:
  explicit ConsoleWriter(Sink out, std::string prefix = "") : out_(std::move(out)), prefix_(std::move(prefix)) {}
  Status Write(std::string_view record) override;

 private:
  Sink out_;
  std::string prefix_;
};

// Appends `value` in key=value form: bare when it needs no quoting, else in
// double quotes with escapes.
void AppendKvValue(std::string& out, std::string_view value);

class MetricLogger;

class ComponentLogger {
 public:
  ComponentLogger(const MetricLogger* logger, const char* level) : logger_(logger), level_(level) {}
  // Key-value pairs after the logger's own; an odd count fails.
  Status Log(const std::vector<std::string>& kv,
             SourceLocation where = SourceLocation::Current()) const;
  template <typename... A>
  void Logf(Format fmt, A... args) const {
    (void)Log({"msg", FormatMessage(fmt.text, args...)}, fmt.where);
  }

 private:
  const MetricLogger* logger_;
  const char* level_;  // null: no level pair
};

class MetricLogger {
 public:
  MetricLogger(std::shared_ptr<RecordWriter> writer, bool with_ts, bool with_caller)
      : writer_(std::move(writer)), with_ts_(with_ts), with_caller_(with_caller) {}

  ComponentLogger Debug() const { return {this, "Debug"}; }
  ComponentLogger Info() const { return {this, "Info"}; }
  ComponentLogger Warn() const { return {this, "Warn"}; }
  ComponentLogger Error() const { return {this, "Error"}; }
  ComponentLogger Fatal() const { return {this, "Fatal"}; }
  ComponentLogger NoLevel() const { return {this, nullptr}; }

  Status Write(const char* level, const std::vector<std::string>& kv, SourceLocation where) const;
  RecordWriter* writer() const { return writer_.get(); }

 private:
  std::shared_ptr<RecordWriter> writer_;
  bool with_ts_;
  bool with_caller_;
};

// Structured loggers whose records carry "ts" and "caller": on the console,
// or on a rotating daily file at `path`.
std::shared_ptr<MetricLogger> NewDefaultLogger();
Result<std::shared_ptr<MetricLogger>> NewDefaultFileLogger(const std::string& path);

// Notices: written when their level is at least the process level.
void Notice(Level level, SourceLocation where, std::string msg);

template <typename... A>
void Debug(Format fmt, A... args) { if (kDebug >= CurrentLevel()) Notice(kDebug, fmt.where, FormatMessage(fmt.text, args...)); }
template <typename... A>
void Info(Format fmt, A... args) { if (kInfo >= CurrentLevel()) Notice(kInfo, fmt.where, FormatMessage(fmt.text, args...)); }
template <typename... A>
void Warn(Format fmt, A... args) { if (kWarning >= CurrentLevel()) Notice(kWarning, fmt.where, FormatMessage(fmt.text, args...)); }
template <typename... A>
void Error(Format fmt, A... args) { if (kError >= CurrentLevel()) Notice(kError, fmt.where, FormatMessage(fmt.text, args...)); }

// Where plain notices go: levels 0-3 (`low`) and 4 (`error`). By default both
// go to standard error.
void SetPlainSinks(Sink low, Sink error);
// Sends the console (plain levels 0-3 and the structured console logger) to
// standard output instead of standard error.
void SetConsoleToStdout(bool on);
// Replaces the structured logger (for tests and for Setup's file logger).
void SetStructuredLogger(std::shared_ptr<MetricLogger> logger);
std::shared_ptr<MetricLogger> StructuredLogger();

}  // namespace qarn::metrics_sdk_log
