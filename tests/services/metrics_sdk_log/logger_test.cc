/*
 * Checks the notices of the metrics log: which stream they reach, which levels pass, and how plain
 * and structured lines are spelled. Most tests swap in sinks that append to a Capture and compare
 * the text taken from it. The default console streams are checked in a child copy of this program,
 * whose output the parent reads. Level, sinks and structured mode are shared by the whole process,
 * so a test that installs its own sinks or logger removes them before it ends.
 */
#include "services/metrics_sdk_log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/stdio.h"
#include "support/testutil.h"

namespace qarn::metrics_sdk_log {
namespace {

// Collects what a sink receives.
struct Capture {
  std::mutex mu;
  std::string text;
  // The sink keeps a pointer to this Capture, so the Capture must outlive whatever holds the sink.
  Sink sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
    };
  }
  std::string take() {
    std::lock_guard lock(mu);
    // Empties the text as it is read, so each check sees only what arrived since the last one.
    return std::exchange(text, {});
  }
};

// Runs `body` in a fresh copy of this test program (the current test alone,
// told by kChildVariable which of its bodies to run) and returns what the
// body wrote to standard output and standard error. The child prints a
// marker first; what the test framework wrote before it is dropped.
constexpr char kChildVariable[] = "QARN_METRICS_LOG_CHILD";
constexpr char kChildMarker[] = "--- child body ---\n";

std::string AfterMarker(const Bytes& b) {
  const std::string s(b.begin(), b.end());
  const auto at = s.find(kChildMarker);
  EXPECT_NE(at, std::string::npos) << s;
  return at == std::string::npos ? s : s.substr(at + std::strlen(kChildMarker));
}

// Plays both roles. Without the variable it starts the child and returns its two streams. In the
// child, a call with another name returns empty strings, and the test runs on to the call that
// matches. Checks between two calls must therefore be EXPECT, not ASSERT: they may fail on the
// empty strings in the child, and an ASSERT would leave the test before its body is reached.
std::pair<std::string, std::string> InChild(const char* name, const std::function<void()>& body) {
  if (const char* want = std::getenv(kChildVariable)) {
    if (std::strcmp(want, name) != 0) return {};
    // Binary standard streams, as the worker has them from its start: no
    // line feed gains a carriage return on Windows.
    (void)platform::StdoutWriter();
    std::fputs(kChildMarker, stdout);
    std::fputs(kChildMarker, stderr);
    // Flushed so that the markers come before the body's text even if that text bypasses the stdio
    // buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    // Leaves before the test's own checks run, and with code 0 even if checks on the empty strings
    // failed earlier in this child.
    platform::ExitProcess(0);
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto self = platform::ExecutablePath();
  EXPECT_TRUE(self) << self.error().message;
  if (!self) return {};
  platform::RunOptions o;
  o.program = *self;
  o.args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  // No environment is given in the options, so the child gets the variable by inheriting it. It is
  // cleared after the run, or the next call in this process would take itself for the child.
  qarn::testing::SetEnv(kChildVariable, name);
  auto r = platform::RunProcess(o);
  qarn::testing::SetEnv(kChildVariable, nullptr);
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0);
  return {AfterMarker(r->out), AfterMarker(r->err)};
}

// Standard output carries the worker's response: by default no notice goes there.
TEST(MetricsLog, ConsoleIsStandardErrorUnlessAsked) {
  const auto [out, err] = InChild("default", [] {
    SetLevel(kDebug);
    Info("plain %d", 1);
    SetStructured(true);
    Warn("structured");
  });
  EXPECT_EQ(out, "");
  // Compared only up to "ts=", since the time that follows differs from run to run.
  EXPECT_EQ(err.rfind("[Metrics(v4)] plain 1\n[Metrics(v4)] level=Warn ts=", 0), 0u) << err;
  const auto [out2, err2] = InChild("stdout", [] {
    SetConsoleToStdout(true);
    SetLevel(kDebug);
    Info("to stdout");
    Error("still to stderr");
  });
  EXPECT_EQ(out2, "[Metrics(v4)] to stdout\n");
  EXPECT_EQ(err2, "[Metrics(v4)] still to stderr\n");
}

TEST(MetricsLog, LevelWords) {
  // Words match exactly, with case and spaces counting; whatever is unknown falls back to kInfo.
  const std::pair<const char*, Level> cases[] = {
      {"0", kVerbose}, {"verbose", kVerbose}, {"verb", kVerbose}, {"1", kDebug}, {"debug", kDebug},
      {"2", kInfo},    {"info", kInfo},       {"3", kWarning},  {"warning", kWarning},
      {"warn", kWarning}, {"4", kError},      {"error", kError}, {"err", kError}, {"5", kNone},
      {"none", kNone}, {"Warning", kInfo},    {"WARN", kInfo},   {"", kInfo},    {" 3", kInfo},
      {"6", kInfo},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(ParseLevel(text), level) << text;
}

TEST(MetricsLog, SetupAppliesOnce) {
  metrics_sdk_log::Setup("warning", false, "");
  EXPECT_EQ(CurrentLevel(), kWarning);
  // The first Setup in a process wins, so this test depends on no earlier test having called it
  // with another level.
  metrics_sdk_log::Setup("debug", true, "");
  EXPECT_EQ(CurrentLevel(), kWarning);
}

TEST(MetricsLog, PlainNoticesByLevel) {
  Capture low, err;
  // The first sink takes the notices below error, the second takes errors.
  SetPlainSinks(low.sink(), err.sink());
  SetStructured(false);
  SetLevel(kWarning);
  Debug("d %d", 1);
  Info("i %s", "x");
  Warn("w %d%%", 5);
  Error("e %s", "bad");
  EXPECT_EQ(low.take(), "[Metrics(v4)] w 5%\n");
  EXPECT_EQ(err.take(), "[Metrics(v4)] e bad\n");
  SetLevel(kNone);
  Error("silent");
  EXPECT_EQ(err.take(), "");
  SetLevel(kVerbose);
  // Without arguments the text is not treated as a format, so "%d" survives.
  Debug("no arguments, %d kept as is");
  EXPECT_EQ(low.take(), "[Metrics(v4)] no arguments, %d kept as is\n");
  // Both sinks point into locals of this test and must be dropped before those go out of scope.
  SetPlainSinks(nullptr, nullptr);
}

TEST(MetricsLog, StructuredNoticeOnTheConsole) {
  Capture out;
  // With both flags true the line carries a time stamp and the caller; ComponentLoggers passes
  // false twice and gets neither.
  SetStructuredLogger(std::make_shared<MetricLogger>(std::make_shared<ConsoleWriter>(out.sink()), true, true));
  SetStructured(true);
  SetLevel(kInfo);
  Info("hello %s", "world");
  Debug("hidden");
  const std::string line = out.take();
  const std::regex want(
      R"(\[Metrics\(v4\)\] level=Info ts="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}" caller=logger_test\.cc:\d+ msg="hello world"\n)");
  // The whole capture has to match, which also shows that the Debug notice left nothing.
  EXPECT_TRUE(std::regex_match(line, want)) << line;
  Error("e");
  EXPECT_NE(out.take().find("level=Error "), std::string::npos);
  SetStructured(false);
  SetStructuredLogger(nullptr);
}

TEST(MetricsLog, ComponentLoggers) {
  Capture out;
  MetricLogger logger(std::make_shared<ConsoleWriter>(out.sink()), false, false);
  ASSERT_TRUE(logger.Warn().Log({"k", "v", "n", "2"}));
  EXPECT_EQ(out.take(), "[Metrics(v4)] level=Warn k=v n=2\n");
  ASSERT_TRUE(logger.NoLevel().Log({"a", "x=y"}));
  EXPECT_EQ(out.take(), "[Metrics(v4)] a=\"x=y\"\n");
  // A Fatal record is only written: the process goes on.
  logger.Fatal().Logf("%d items", 3);
  EXPECT_EQ(out.take(), "[Metrics(v4)] level=Fatal msg=\"3 items\"\n");
  // A key without a value is refused before anything is written, so the capture stays empty.
  auto odd = logger.Info().Log({"k"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "the size of key-value list is odd");
  EXPECT_EQ(out.take(), "");
}

TEST(MetricsLog, KeyValueQuoting) {
  // Empty text, spaces, quotes, "=", backslashes and control characters bring on the quotes, while
  // UTF-8 bytes pass unchanged. The NUL case gives its length, 4, because a plain literal would
  // stop at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},        {"", "\"\""},
      {"a b", "\"a b\""},        {"q\"x", "\"q\\\"x\""},
      {"k=v", "\"k=v\""},        {"line\nnext", "\"line\\nnext\""},
      {"tab\t", "\"tab\\t\""},   {std::string("nul\0", 4), "\"nul\\u0000\""},
      {"back\\slash", "\"back\\\\slash\""}, {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendKvValue(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(MetricsLog, ConsoleWriterPrefixAndLineEnd) {
  Capture out;
  ConsoleWriter plain(out.sink());
  ASSERT_TRUE(plain.Write("abc"));
  ASSERT_TRUE(plain.Write("def\n"));
  ConsoleWriter prefixed(out.sink(), "P: ");
  ASSERT_TRUE(prefixed.Write("x"));
  EXPECT_EQ(out.take(), "abc\ndef\nP: x\n");
}

}  // namespace
}  // namespace qarn::metrics_sdk_log
