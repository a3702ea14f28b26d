// `qarn call` end to end, against the real worker and against a stand-in
// worker program that records the request and plays back a prepared answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file.h"
#include "run_qarn.h"
#include "support/testutil.h"
#include "support/worker/run_worker.h"

namespace qarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

// FakeWorker is a copy of qarn-fake-worker in a directory of its own: it
// saves its standard input to request.bin, writes `output` to standard
// output and `err` to standard error, and exits with `code`.
class FakeWorker {
 public:
  // Googletest's ASSERT macros cannot be used in a constructor, so failures are recorded with
  // EXPECT or ADD_FAILURE and the test runs on. The answer files are written beside the copied
  // program, which gets mode 0755 so that it can be executed.
  FakeWorker(ByteView output, int code = 0, std::string_view err = "") {
    EXPECT_TRUE(platform::WriteFile(dir_.File("response.bin"), output, 0644));
    EXPECT_TRUE(platform::WriteFile(dir_.File("stderr.txt"), AsBytes(err), 0644));
    EXPECT_TRUE(platform::WriteFile(dir_.File("code.txt"), AsBytes(std::to_string(code)), 0644));
    auto program = platform::ReadFile(BinDir() + "/qarn-fake-worker" + kExe);
    if (!program) {
      ADD_FAILURE() << program.error().message;
      return;
    }
    EXPECT_TRUE(platform::WriteFile(path(), *program, 0755));
  }
  std::string path() const { return dir_.File(std::string("worker") + kExe); }
  // A missing file gives empty bytes, which is how a test sees that the worker was never run. The
  // file stays between runs, so after several calls this is the latest request saved.
  Bytes request() const {
    auto b = platform::ReadFile(dir_.File("request.bin"));
    return b ? *b : Bytes{};
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The id is fixed at r1, yet tests also use this answer for requests with the default id "cli" and
// expect exit 0: a differing id in the response is not an error.
const std::string kOkMeta =
    R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"r1",)"
    R"("content_type":"application/octet-stream","status":"ok"})";

TEST(QarnCallTest, BuildsTheRequestFrameFromTheCommandLine) {
  FakeWorker worker(Frame(kOkMeta));
  // The first equals sign ends the key, so "data=aGk=" gives the value "aGk=". The two signing
  // assignments must merge into one nested object, with true and 7 unquoted because they were set
  // with :=.
  QarnRun run = RunQarn({"call", "sign_data", "--id", "r1", "--worker", worker.path(), "--set", "data=aGk=",
                         "--set", "signing.enabled:=true", "--set", "signing.key_id:=7"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(worker.request(),
            Frame(RequestMetaJson("sign_data", "r1"), AsBytes(R"({"data":"aGk=","signing":{"enabled":true,"key_id":7}})")));

  // The body holds a zero byte, so the length 9 (3 + 1 + 5) is given explicitly; without it the
  // string would end after "raw". No --id is passed, and the request must then carry "cli".
  run = RunQarn({"call", "m", "--worker", worker.path(), "--content-type", "text/plain", "--body", "-"},
                ToBytes(std::string("raw\0bytes", 9)));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(worker.request(), Frame(RequestMetaJson("m", "cli", "text/plain"), AsBytes(std::string("raw\0bytes", 9))));

  // The text must reach the worker byte for byte, outer spaces included: it is checked as JSON but
  // not rewritten.
  run = RunQarn({"call", "m", "--worker", worker.path(), "--body-json", R"( {"k": [1]} )"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(worker.request(), Frame(RequestMetaJson("m", "cli"), AsBytes(R"( {"k": [1]} )")));
}

TEST(QarnCallTest, OkResponseBodyGoesToStdoutOrTheOutFile) {
  FakeWorker worker(Frame(kOkMeta, AsBytes(std::string("\x00\x01 body", 7))));
  QarnRun run = RunQarn({"call", "m", "--worker", worker.path()});
  EXPECT_EQ(run.exit_code, 0);
  // The body is written raw, without an added newline, while the response meta goes to standard
  // error with one. This keeps redirected output identical to the body.
  EXPECT_EQ(run.out, std::string("\x00\x01 body", 7));
  EXPECT_EQ(run.err, kOkMeta + "\n");

  std::string out = worker.dir().File("body.bin");
  run = RunQarn({"call", "m", "--worker", worker.path(), "--out", out});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  auto written = platform::ReadFile(out);
  ASSERT_TRUE(written);
  EXPECT_EQ(AsChars(*written), std::string("\x00\x01 body", 7));
}

// --out FILE takes the body of an ok response only, and whole: an error
// response, or one the worker never finished, leaves FILE as it was.
TEST(QarnCallTest, OutFileIsReplacedOnlyByAnOkResponse) {
  TempDir dir;
  const std::string out = dir.File("body.bin");
  const Bytes before = ToBytes("the previous body");
  // code is what the worker exits with, and exit is what qarn must return for it: 1 for a
  // well-formed error response, 2 when no usable response came.
  struct Case {
    const char* name;
    Bytes response;
    int code;
    int exit;
  };
  const Case cases[] = {
      {"error response", Frame(ErrorResponseJson("r1", "APP.SIGN_FAILED", "sign failed"), AsBytes("partial")), 0, 1},
      {"broken frame", FromHex("00000010 7b"), 0, 2},
      {"worker fails", {}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::WriteFile(out, before, 0644));
    // The worker lives in a directory of its own, so dir holds nothing but the output file and the
    // count of one entry below would reveal a leftover.
    FakeWorker worker(c.response, c.code);
    QarnRun run = RunQarn({"call", "m", "--worker", worker.path(), "-o", out});
    EXPECT_EQ(run.exit_code, c.exit) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(platform::ReadFile(out), before);
    auto names = platform::ListDir(dir.path());
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 1u);  // no temporary file left beside it
  }

  FakeWorker worker(Frame(kOkMeta, AsBytes("new")));
  QarnRun run = RunQarn({"call", "m", "--worker", worker.path(), "-o", out});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(platform::ReadFile(out), ToBytes("new"));
  // "--out -" is standard output.
  run = RunQarn({"call", "m", "--worker", worker.path(), "--out", "-"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "new");
}

TEST(QarnCallTest, ErrorResponseExitsOneAndNamesTheError) {
  // The real worker, found next to qarn.
  QarnRun run = RunQarn({"call", "Encode", "--id", "x-1", "--set", "input_json={}"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // Standard error carries the response meta as one line, followed by a readable line with the
  // code and the message.
  EXPECT_EQ(run.err, ErrorResponseJson("x-1", "IPC.METHOD_NOT_FOUND", "method not found") +
                         "\nqarn: IPC.METHOD_NOT_FOUND: method not found\n");
}

TEST(QarnCallTest, WorkerAndProtocolFailuresExitTwo) {
  // A null message marks the case that is checked by its prefix only; in the others standard error
  // must match in full.
  struct Case {
    const char* name;
    Bytes output;
    int code;
    const char* err;
    const char* message;
  };
  // A complete, valid frame followed by a single extra byte must still be refused, and none of it
  // may reach standard output.
  Bytes trailing = Frame(kOkMeta);
  trailing.push_back('x');
  const Case cases[] = {
      {"worker rejects the request", {}, 2, "missing id", "qarn: worker exited with code 2: missing id\n"},
      {"worker crashes", {}, 139, "", "qarn: worker exited with code 139\n"},
      {"no output", {}, 0, "", "qarn: worker sent no valid response frame (EOF, 0 bytes on stdout)\n"},
      {"truncated frame", FromHex("00000010 7b"), 0, "",
       "qarn: worker sent no valid response frame (unexpected EOF, 5 bytes on stdout)\n"},
      {"bytes after the frame", trailing, 0, "", "qarn: worker sent bytes after its response frame\n"},
      {"meta not JSON", Frame("[]"), 0, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorker worker(c.output, c.code, c.err);
    QarnRun run = RunQarn({"call", "m", "--worker", worker.path()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    if (c.message) EXPECT_EQ(run.err, c.message);
    else EXPECT_THAT(run.err, StartsWith("qarn: worker sent an unreadable response meta"));
  }

  QarnRun missing = RunQarn({"call", "m", "--worker", "/nonexistent/qarn-worker"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "qarn: start /nonexistent/qarn-worker: no such file or directory\n");
}

TEST(QarnCallTest, UsageErrorsExitTwoWithoutStartingTheWorker) {
  FakeWorker worker(Frame(kOkMeta));
  // Covers missing and surplus words, --set combined with --body-json, broken JSON, a bad --hold
  // and an unreadable body file. All share one worker, so if a case started it, the saved request
  // would make the later cases fail as well.
  const std::vector<std::vector<std::string>> cases = {
      {"call"},
      {"call", "a", "b"},
      {"call", "m", "--set", "a=1", "--body-json", "{}"},
      {"call", "m", "--body-json", "{"},
      {"call", "m", "--set", "novalue"},
      {"call", "m", "--unknown"},
      {"call", "m", "--hold", "soon"},
      {"call", "m", "--hold", "-1"},
      {"call", "m", "--body", "/nonexistent/body.json"},
      {"nosuchcommand"},
  };
  // Each case is copied because the worker option is appended to it. The joined "--worker=" form
  // is a single word, and it points at a program that would work, so exit 2 must come from the
  // command line itself.
  for (auto args : cases) {
    SCOPED_TRACE(args.back());
    args.push_back("--worker=" + worker.path());
    QarnRun run = RunQarn(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.err, StartsWith("qarn: "));
    EXPECT_TRUE(worker.request().empty());
  }
}

TEST(QarnCallTest, HelpListsCommandsAndOptions) {
  QarnRun run = RunQarn({"help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, HasSubstr("call"));
  run = RunQarn({"help", "call"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, HasSubstr("--set key=value"));
}

}  // namespace
}  // namespace qarn::testing
