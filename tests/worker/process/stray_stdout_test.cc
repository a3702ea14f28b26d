// Standard output carries the response frame alone: whatever a method or a
// library writes to the standard output descriptor lands on standard error,
// and the parent still reads exactly one clean frame.
#include <gtest/gtest.h>

#include "support/testutil.h"
#include "support/worker/run_worker.h"

namespace qarn::testing {
namespace {

TEST(StrayStdoutTest, StrayWritesGoToStderrAndTheFrameStaysClean) {
  WorkerOptions opts;
  opts.program = BinDir() + "/qarn-stray-output-worker";
  const WorkerRun run = RunWorker(RequestFrame("StrayOutput", "{}", "stray-1"), opts);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto r = ParseResponse(run.out);
  ASSERT_TRUE(r) << r.error().message << "; stdout: " << std::string(run.out.begin(), run.out.end());
  EXPECT_EQ(r->metaJson, ErrorResponseJson("stray-1", "TEST.STRAY", "wrote to stdout"));
  EXPECT_TRUE(r->body.empty());
  for (const char* text : {"stray-write\n", "stray-printf\n", "stray-cout\n"}) {
    EXPECT_NE(run.err.find(text), std::string::npos) << text << " missing from stderr: " << run.err;
  }
}

// The default logger's console provider writes while a request is served:
// its line lands on standard error and the response stream holds the frame
// alone.
TEST(StrayStdoutTest, DefaultLoggerRecordLeavesTheFrameAlone) {
  WorkerOptions opts;
  opts.program = BinDir() + "/qarn-stray-output-worker";
  const WorkerRun run = RunWorker(RequestFrame("DefaultLoggerRecord", "{}", "log-1"), opts);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto r = ParseResponse(run.out);  // one whole frame and nothing else
  ASSERT_TRUE(r) << r.error().message << "; stdout: " << std::string(run.out.begin(), run.out.end());
  EXPECT_EQ(r->metaJson, ErrorResponseJson("log-1", "TEST.LOGGED", "logged a record"));
  EXPECT_TRUE(r->body.empty());
  EXPECT_NE(run.err.find("logged-while-serving\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace qarn::testing
