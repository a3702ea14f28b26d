// The largest requests the frame allows, through the real worker, one per
// method shape: a 64 MiB sign_data body, a 32 MiB input_json, and a 64 MiB
// encode body whose input_json unescapes to 48 MiB. Each is answered in full;
// the worker's peak memory (support/process_usage.h) is printed as
// "[ memory ]" lines and kept as test properties (docs/robustness.md records
// them).
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "hostile_support.h"
#include "platform/file.h"
#include "platform/process.h"
#include "signing_fixtures.h"
#include "support/process_usage.h"
#include "support/testutil.h"
#include "wrapping_fixtures.h"

namespace qarn::hostile {
namespace {

using qarn::testing::ParseResponse;
using qarn::testing::RequestFrame;
using qarn::testing::RunWorker;
using qarn::testing::TempDir;
using qarn::testing::WorkerRun;

constexpr size_t kBodyLimit = 67108864;
struct MeasuredRun {
  WorkerRun run;
  long peakKiB = -1;  // -1 when it could not be measured
};

// RunMeasured runs the worker on `input`, measuring its peak memory.
MeasuredRun RunMeasured(const Bytes& input) {
  platform::RunOptions ro;
  ro.program = qarn::testing::WorkerPath();
  ro.stdin_data = input;
  auto r = qarn::testing::RunMeasuringPeak(ro);
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  MeasuredRun m;
  m.run.exit_code = r->run.signal != 0 ? -1 : r->run.exit_code;
  m.run.out = std::move(r->run.out);
  m.run.err.assign(r->run.err.begin(), r->run.err.end());
  m.peakKiB = r->peakKiB;
  return m;
}

// Memory bounds only mean something in a plain build.
constexpr bool kSanitized = qarn::testing::kSanitizedBuild;

void Report(const char* what, size_t bodyBytes, const MeasuredRun& m) {
  if (m.peakKiB < 0) return;
  std::cout << "[ memory ] " << what << ": body " << bodyBytes << " bytes, peak RSS " << m.peakKiB << " KiB\n";
  ::testing::Test::RecordProperty("peak_rss_kib", std::to_string(m.peakKiB));
  // Generous: the frame, its decoded form and the output, with room to spare.
  if (!kSanitized) {
    EXPECT_LE(static_cast<size_t>(m.peakKiB) * 1024, 4 * kBodyLimit);
  }
}

// PadTo appends spaces after the JSON object until the body is `size` bytes.
void PadTo(std::string& body, size_t size) {
  ASSERT_LE(body.size(), size);
  body.append(size - body.size(), ' ');
}

TEST(LargeRequestTest, SignDataBodyOfExactlyTheFrameLimit) {
  TempDir tmp;
  const auto keys = worker::testing::WriteKeyFiles(tmp);
  const std::string head = R"({"data":")";
  const std::string tail = R"(","signing":{"enabled":true,"key_path":)" + Quoted(keys.pkcs1) +
                           R"(,"key_id":"7"},"output_mode":"signed_data"})";
  const size_t b64Len = (kBodyLimit - head.size() - tail.size()) / 4 * 4;
  Bytes data(b64Len / 4 * 3);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 131) ^ (i >> 12));
  std::string body = head + EncodeBase64(data) + tail;
  PadTo(body, kBodyLimit);
  ASSERT_EQ(body.size(), kBodyLimit);

  const Bytes frame = RequestFrame("sign_data", body);
  body = {};
  auto m = RunMeasured(frame);
  ASSERT_TRUE(IsOk(m.run));
  auto r = ParseResponse(m.run.out);
  EXPECT_TRUE(worker::testing::IsSignedBy(sign::testing::RsaKey().pkey.get(), r->body, data, {}, "", 7));
  Report("sign_data, 64 MiB body (48 MiB of data), signed_data output", kBodyLimit, m);
}

std::string NumberArray(size_t size) {
  std::string s = "[";
  s.reserve(size);
  while (s.size() < size - 2) s += "1,";
  return s + "1]";
}

TEST(LargeRequestTest, EncodeWith32MiBInputJson) {
  const std::string input = NumberArray(32u << 20);
  const std::string body = R"({"input_json":")" + input + R"(","encryption":{"wrap_key":")" + WrapKeyB64() +
                           R"(","key_id":5,"salt":"abc"}})";
  auto m = RunMeasured(RequestFrame("encode", body));
  ASSERT_TRUE(IsOk(m.run));
  Report("encode, 32 MiB input_json, encrypted", body.size(), m);
}

TEST(LargeRequestTest, EncodeBodyOfTheFrameLimitWith48MiBInputJson) {
  // 32 MiB of numbers followed by 16 MiB of line feeds, each written "\n" in
  // the body: 48 MiB of input_json in 64 MiB of body.
  const std::string core = NumberArray((32u << 20) + 1024);
  const std::string head = R"({"input_json":")";
  const std::string tail = R"(","encryption":{"wrap_key":")" + WrapKeyB64() + R"(","key_id":5,"salt":"abc"}})";
  const size_t newlines = (kBodyLimit - head.size() - core.size() - tail.size()) / 2;
  std::string body;
  body.reserve(kBodyLimit);
  body += head;
  body += core;
  for (size_t i = 0; i < newlines; ++i) body += "\\n";
  body += tail;
  PadTo(body, kBodyLimit);
  ASSERT_EQ(body.size(), kBodyLimit);
  ASSERT_GE(core.size() + newlines, 48u << 20);

  auto m = RunMeasured(RequestFrame("encode", body));
  ASSERT_TRUE(IsOk(m.run));
  Report("encode, 64 MiB body with 48 MiB input_json, encrypted", kBodyLimit, m);
}

TEST(LargeRequestTest, OneByteOverTheLimitIsRefusedBeforeReadingIt) {
  // The body itself is sent too, so a worker that read it would take as long
  // as one at the limit; it must stop at the length.
  auto m = RunMeasured(RequestFrame("sign_data", std::string(kBodyLimit + 1, ' ')));
  EXPECT_TRUE(qarn::testing::IsRejected(m.run, "body too large (67108865 > 67108864)"));
  if (m.peakKiB >= 0) {
    std::cout << "[ memory ] refused 64 MiB + 1 body: peak RSS " << m.peakKiB << " KiB\n";
    if (!kSanitized) {
      EXPECT_LT(m.peakKiB, 32 * 1024) << "the worker allocated for a body it refused";
    }
  }
}

}  // namespace
}  // namespace qarn::hostile
