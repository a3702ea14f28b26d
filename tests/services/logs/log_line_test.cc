/*
 * Pins the text of a log line byte for byte. encode2Text joins a prefix (level, time, location,
 * host, service, log id, cluster, stage, span id) with the key-value pairs and the message; the
 * tests check the whole line first and then its parts: Value2Str, timeDate, the context lookups
 * and the host address. The zone offset is captured once for the process, so the zone tests depend
 * on the order of setting TZ, capturing and rendering.
 */
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/logs/log_context.h"
#include "services/logs/log_line.h"
#include "services/logs/logger.h"
#include "services/logs/time_date.h"
#include "support/testutil.h"
#include "services/logs/value.h"

namespace qarn::logs {
namespace {

constexpr int64_t kSec = 1000000000;

// The offset, in seconds, moves the calendar fields that are shown and leaves the instant as it
// is.
LogTime utc(int64_t unix_seconds, int64_t extra_nanos = 0, int32_t offset = 0) {
  return LogTime{unix_seconds * kSec + extra_nanos, offset};
}

LineFormat demoFormat() {
  LineFormat f;
  f.texts = LineTexts::From(Deployment{.psm = "demo.service", .cluster = "default", .local_ipv4 = "192.0.2.7"});
  f.psm = "demo.service";
  return f;
}

TEST(LogLine, RendersTheDocumentedExampleByteForByte) {
  LogMsg m;
  m.Level = 2;
  m.Time = utc(1714979289, 10 * 1000000);
  m.Location = "handler:42";
  m.Kvs = {"user", 7};
  m.Msg = "started";
  // Without a context the log id is "-" and the span id 0; the deployment names no stage, which
  // gives the other "-".
  EXPECT_EQ(encode2Text(demoFormat(), m),
            "Info 2024-05-06 07:08:09,010 v1(7) handler:42 192.0.2.7 demo.service - default - 0 user=7 started\n");
}

TEST(LogLine, MessageKeyValuesAndContext) {
  auto ctx = std::make_shared<LogContext>();
  ctx->values["K_LOGID"] = std::string("abc123");
  ctx->values["K_SPANID"] = uint64_t{0xdeadbeef};
  struct Case {
    const char* name;
    std::vector<Value> kvs;
    std::string msg;
    std::string want_tail;  // after the prefix
  };
  // One trailing newline is removed and one is added, so "hello\n\n" comes out unchanged. Each
  // pair is followed by a blank, which stays even when the message is empty and explains "k=v \n".
  const Case cases[] = {
      {"no trailing newline", {}, "hello", "hello\n"},
      {"one trailing newline is dropped", {}, "hello\n", "hello\n"},
      {"only one of two is dropped", {}, "hello\n\n", "hello\n\n"},
      {"inner newlines stay", {}, "a\nb", "a\nb\n"},
      {"empty message keeps prefix and pairs", {"k", "v"}, "", "k=v \n"},
      {"odd count drops the last value", {"a", 1, "b"}, "m", "a=1 m\n"},
      {"absent key renders empty", {Value(), 5}, "m", "=5 m\n"},
      {"nothing is escaped", {"a b", "c=d\ne"}, "", "a b=c=d\ne \n"},
  };
  LineFormat f = demoFormat();
  f.texts.stage = "prod";
  for (const auto& c : cases) {
    LogMsg m;
    m.Level = 5;
    m.Time = utc(0);
    m.Location = "x.cc:1";
    m.Ctx = ctx;
    m.Kvs = c.kvs;
    m.Msg = c.msg;
    EXPECT_EQ(encode2Text(f, m),
              "Error 1970-01-01 00:00:00,000 v1(7) x.cc:1 192.0.2.7 demo.service abc123 default prod deadbeef " +
                  c.want_tail)
        << c.name;
  }
}

TEST(LogLine, LevelOutsideTheTableIsAFault) {
  // -1 and 7 lie just outside the two ends of the level table. The fault is an exception, which
  // the logger's worker catches and reports.
  for (int level : {-1, 7, 100}) {
    LogMsg m;
    m.Level = level;
    EXPECT_THROW(encode2Text(demoFormat(), m), std::out_of_range) << level;
  }
}

TEST(LogLine, ResultDoesNotShareTheEncoderBuffer) {
  LogMsg m;
  m.Msg = std::string(100, 'a');
  // Both lines have the same length, so if the first result pointed into a reused buffer, the
  // second call would turn its a's into b's. That is why both are checked after the second call.
  std::string first = encode2Text(demoFormat(), m);
  m.Msg = std::string(100, 'b');
  std::string second = encode2Text(demoFormat(), m);
  EXPECT_EQ(first.substr(first.size() - 101), std::string(100, 'a') + "\n");
  EXPECT_EQ(second.substr(second.size() - 101), std::string(100, 'b') + "\n");
}

TEST(Value2Str, EveryKind) {
  struct Case {
    Value v;
    std::string want;
  };
  // Floating-point values get three decimals and no exponent, however large. The 8-bit integers
  // print as numbers, not characters, and Bytes keep an embedded zero, so the wanted text there
  // needs its explicit length of 4.
  const Case cases[] = {
      {Value(), ""},
      {Value(nullptr), ""},
      {Value(static_cast<const char*>(nullptr)), ""},
      {"text", "text"},
      {std::string("with blank"), "with blank"},
      {Bytes{'h', 'i', 0, 'x'}, std::string("hi\0x", 4)},
      {true, "true"},
      {false, "false"},
      {Error("open x: denied"), "open x: denied"},
      {int16_t{-32768}, "-32768"},
      {int32_t{-5}, "-5"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {uint16_t{65535}, "65535"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {int8_t{-8}, "-8"},
      {uint8_t{200}, "200"},
      {2.0f, "2.000"},
      {123456789.123, "123456789.123"},
      {1.5, "1.500"},
      {-0.0004, "-0.000"},
      {0.0005, "0.001"},  // nearest: 0.0005 as a double lies just above the tie
      {2.0005f, "2.000"},  // the float's exact value lies below the tie
      {1e20, "100000000000000000000.000"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
      {OtherValue{"[1 2 3]"}, "[1 2 3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value2Str(c.v), c.want) << c.want;
  // The largest double renders in full.
  EXPECT_EQ(Value2Str(std::numeric_limits<double>::max()).size(), 309u + 4u);
}

TEST(TimeDate, CalendarFields) {
  struct Case {
    LogTime t;
    const char* want;
  };
  // Times before the epoch must round down to the second: -1 s plus 500 ms is -0.5 s, shown as
  // 23:59:59,500 of the day before. Dividing towards zero would land on second 0 of 1970 instead.
  const Case cases[] = {
      {utc(1714979289, 999900000), "2024-05-06 07:08:09,999"},  // truncated, not rounded
      {utc(1714953600), "2024-05-06 00:00:00,000"},               // midnight
      {utc(951868799, 1000000), "2000-02-29 23:59:59,001"},       // leap day
      {utc(-1, 500000000), "1969-12-31 23:59:59,500"},            // before the epoch
      {utc(1714953600 - 1, 0, 8 * 3600), "2024-05-06 07:59:59,000"},  // in the record's own zone
      {utc(1714953600, 0, -3600), "2024-05-05 23:00:00,000"},
      {LogTime{std::numeric_limits<int64_t>::max(), 0}, "2262-04-11 23:47:16,854"},  // the last instant
      {LogTime{std::numeric_limits<int64_t>::min(), 0}, "1677-09-21 00:12:43,145"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeDate(c.t, false).view(), c.want);
}

TEST(TimeDate, ZoneOffsetText) {
  struct Case {
    int32_t seconds;
    const char* want;
  };
  // Seconds are dropped, so 5 h 45 min 30 s gives +0545, and the sign is kept apart from the hours
  // and minutes, so -3 h 30 min gives -0330.
  const Case cases[] = {{0, "+0000"}, {8 * 3600, "+0800"}, {-(3 * 3600 + 30 * 60), "-0330"},
                        {5 * 3600 + 45 * 60 + 30, "+0545"}, {-14 * 3600, "-1400"}};
  for (const auto& c : cases) {
    auto z = FormatZoneOffset(c.seconds);
    EXPECT_EQ(std::string(z.data(), z.size()), c.want) << c.seconds;
  }
}

TEST(TimeDate, IncludesTheZoneCapturedAtStartUp) {
  // A zone rule needs no zone database: eight hours east of UTC, in the
  // form both the C library and the Windows C runtime read.
  qarn::testing::SetEnv("TZ", "XYZ-8");
  CaptureLocalZoneOffset();
  qarn::testing::SetEnv("TZ", "UTC");  // a later change is not reflected
  auto text = timeDate(utc(1714979289, 10 * 1000000, 8 * 3600), true);
  EXPECT_EQ(text.view(), "2024-05-06 15:08:09,010+0800");
  EXPECT_EQ(text.size, 28u);

  LineFormat f = demoFormat();
  f.include_zone = true;
  LogMsg m;
  m.Time = utc(0);
  // The record's own offset is 0, so the clock shows midnight UTC, yet the suffix is +0800: it
  // comes from the captured zone, not from the record. The 35 characters are "Trace " (6), the
  // time with its zone (28) and a blank.
  EXPECT_EQ(encode2Text(f, m).substr(0, 35), "Trace 1970-01-01 00:00:00,000+0800 ");
  qarn::testing::SetEnv("TZ", nullptr);
}

TEST(TimeDate, ZoneIsCapturedWhenLoggingStarts) {
  // A fresh process (re-executed, not forked from this one, where earlier
  // tests captured a zone).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Assertions made in the child process would not reach this one, so its checks are gathered in
  // ok and handed back as the exit code.
  EXPECT_EXIT(
      {
        qarn::testing::SetEnv("TZ", "XYZ-8");
        bool ok = LocalZoneOffset() == "+0000";  // logging not started
        InitLogging(Deployment{});
        qarn::testing::SetEnv("TZ", "NPT-5:45");  // a zone change after start-up is not seen
        LineFormat f = demoFormat();
        f.include_zone = true;
        LogMsg m;
        m.Time = utc(0);
        ok = ok && LocalZoneOffset() == "+0800" &&
             encode2Text(f, m).substr(0, 35) == "Trace 1970-01-01 00:00:00,000+0800 ";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogContextLookups, LogIDAndSpanID) {
  auto make = [](ContextValue logid, ContextValue spanid) {
    LogContext c;
    c.values["K_LOGID"] = std::move(logid);
    c.values["K_SPANID"] = std::move(spanid);
    return c;
  };
  struct Case {
    const char* name;
    LogContext ctx;
    std::string want_id;
    uint64_t want_span;
  };
  // The log id may be a string or a shared pointer to one; a null pointer, an empty string or
  // another kind gives "-". The span id must be held as uint64_t, so an int64_t of 255 reads as 0.
  const Case cases[] = {
      {"strings", make(std::string("id-1"), uint64_t{255}), "id-1", 255},
      {"reference to a string", make(std::make_shared<const std::string>("id-2"), uint64_t{0}), "id-2", 0},
      {"null reference", make(std::shared_ptr<const std::string>(), uint64_t{1}), "-", 1},
      {"empty id", make(std::string(), uint64_t{1}), "-", 1},
      {"wrong kinds", make(int64_t{5}, int64_t{255}), "-", 0},
      {"missing", LogContext{}, "-", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogIDDefault(&c.ctx), c.want_id) << c.name;
    EXPECT_EQ(SpanIDFromContext(&c.ctx), c.want_span) << c.name;
  }
  EXPECT_EQ(LogIDDefault(nullptr), "-");
  EXPECT_EQ(SpanIDFromContext(nullptr), 0u);
}

TEST(LogLine, SpanIDIsLowerCaseHexWithoutLeadingZeros) {
  auto ctx = std::make_shared<LogContext>();
  ctx->values["K_SPANID"] = uint64_t{255};
  LogMsg m;
  m.Ctx = ctx;
  m.Time = utc(0);
  EXPECT_NE(encode2Text(demoFormat(), m).find(" - default - ff \n"), std::string::npos);
}

TEST(HostIP, ChoiceOrder) {
  struct Case {
    Deployment d;
    const char* want;
  };
  // The pod address counts only when the deployment is on the container platform; otherwise the
  // local one is taken, even with a pod address present.
  const Case cases[] = {
      {{.pod_ipv4 = "10.0.0.1", .local_ipv4 = "10.0.0.2", .in_container_platform = true}, "10.0.0.1"},
      {{.pod_ipv4 = "10.0.0.1", .local_ipv4 = "10.0.0.2"}, "10.0.0.2"},
      {{.pod_ipv6 = "fd00::1", .local_ipv6 = "fd00::2", .in_container_platform = true}, "fd00::1"},
      {{.pod_ipv6 = "fd00::1", .local_ipv6 = "fd00::2"}, "fd00::2"},
      {{}, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostIPText(c.d), c.want);
  EXPECT_EQ(LineTexts::From({}).cluster, "-");
  EXPECT_EQ(LineTexts::From({}).stage, "-");
}

TEST(HostIP, LocalAddressesAskedForByTheFirstLineOnly) {
  int asked = 0;
  Deployment d{.pod_ipv4 = "10.0.0.1", .local_ipv4 = "unused"};
  // The callback's answer is used in place of the local_ipv4 text set above. Its first address is
  // empty, so the second one is chosen. Counting the calls shows that neither From nor copying
  // asks, and that two reads through two copies ask once.
  d.local_ips = [&asked] {
    ++asked;
    return std::pair<std::string, std::string>{"", "fd00::2"};
  };
  const LineTexts texts = LineTexts::From(d);
  const LineTexts copy = texts;  // a logger's copy shares the answer
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(texts.host_ip.get(), "fd00::2");  // off the platform, the pod address does not count
  EXPECT_EQ(copy.host_ip.get(), "fd00::2");
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace qarn::logs
