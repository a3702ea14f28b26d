// The qarn-worker executable end to end: crafted frames on standard input,
// exit codes, standard error texts and response bytes.
#include <gtest/gtest.h>

#include "support/testutil.h"
#include "support/worker/run_worker.h"

namespace qarn::testing {
namespace {

// Meta wraps its parts in braces. (Built by appending: GCC 12 at -O3 gives a
// false -Wrestrict warning for chained string concatenation.)
template <typename... Parts>
std::string Meta(const Parts&... parts) {
  // The fold appends the parts in argument order and adds nothing between them, so commas are the
  // caller's job: a part that follows kEnvelope has to begin with one.
  std::string s = "{";
  (s.append(std::string_view(parts)), ...);
  s.push_back('}');
  return s;
}

// Three valid envelope fields without braces or a trailing comma. A case built on it passes the
// proto and type checks, so the failure it expects comes from the fields added after it.
constexpr std::string_view kEnvelope = R"("proto":"stdio-ipc","proto_version":1,"type":"request")";

// Joins pieces of a frame without checking that they fit together, which is what lets the cases
// below announce more bytes than they supply.
Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) Append(out, p);
  return out;
}

// These requests yield no usable id, or break off before the body is complete, so there is nothing
// to address a response frame to. The worker reports them on standard error instead.
TEST(WorkerProcessTest, UnreadableRequestsExitTwoWithAReasonOnStderr) {
  const Bytes okMeta = ToBytes(RequestMetaJson("m"));
  struct Case {
    const char* name;
    Bytes input;
    const char* stderrText;
  };
  // "EOF" is expected where input ends on a field boundary, as after a complete meta, and
  // "unexpected EOF" where it ends inside a field. The limits are 32 MiB (33554432) for meta and
  // 64 MiB (67108864) for the body. Both oversize cases send the length alone, one byte over, so
  // the length has to be refused before anything is read for it. The numbers 1.0 and 1e0 equal 1
  // but still count as invalid JSON meta, while a bare null decodes and then fails for want of an
  // id.
  const Case cases[] = {
      {"empty input", {}, "EOF"},
      {"three bytes", FromHex("000000"), "unexpected EOF"},
      {"meta length 0", Cat({Length(0), Length(0)}), "meta length is 0"},
      {"meta over the limit", Length(33554433), "meta too large (33554433 > 33554432)"},
      {"meta cut short", Cat({Length(1000), okMeta}), "unexpected EOF"},
      {"complete meta, then end", Cat({Length(uint32_t(okMeta.size())), okMeta}), "EOF"},
      {"body over the limit", Cat({Length(uint32_t(okMeta.size())), okMeta, Length(67108865)}),
       "body too large (67108865 > 67108864)"},
      {"body cut short", Cat({Length(uint32_t(okMeta.size())), okMeta, Length(10), ToBytes("abc")}),
       "unexpected EOF"},
      {"meta not JSON", Frame("not json"), "invalid meta json"},
      {"meta is an array", Frame(R"([{"id":"1"}])"), "invalid meta json"},
      {"meta is a string", Frame(R"("id")"), "invalid meta json"},
      {"proto_version as a string", Frame(Meta(R"("proto":"stdio-ipc","proto_version":"1","id":"1")")),
       "invalid meta json"},
      {"proto_version with a fraction", Frame(Meta(R"("proto_version":1.0,"id":"1")")), "invalid meta json"},
      {"proto_version with an exponent", Frame(Meta(R"("proto_version":1e0,"id":"1")")), "invalid meta json"},
      {"id as a number", Frame(Meta(R"("id":1)")), "invalid meta json"},
      {"error as a string", Frame(Meta(R"("id":"1","error":"x")")), "invalid meta json"},
      {"text after the object", Frame(Meta(kEnvelope, R"(,"id":"1"} {)")), "invalid meta json"},
      {"missing id", Frame(Meta(kEnvelope, R"(,"method":"m","content_type":"application/json")")),
       "missing id"},
      {"empty id", Frame(Meta(kEnvelope, R"(,"id":"","method":"m")")), "missing id"},
      {"null id", Frame(Meta(kEnvelope, R"(,"id":null,"method":"m")")), "missing id"},
      {"meta is null", Frame("null"), "missing id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsRejected(RunWorker(c.input), c.stderrText));
  }
}

// Once meta decodes and has an id, a bad envelope is answered with an error frame carrying that
// id, rather than a rejection on standard error.
TEST(WorkerProcessTest, EnvelopeErrorsAreAnsweredInAFrame) {
  struct Case {
    const char* name;
    std::string meta;
    std::string id;
    const char* code;
    const char* message;
  };
  // Cases with several faults pin the order of the checks: proto, then type, then method, then
  // content_type, then the method lookup. The bare id also lacks a method, yet reports the proto.
  // In the repeated-key case method "x" is unknown, but the missing content_type is reported
  // first. Keys match in any letter case, whereas the values "STDIO-IPC" and "Encode" do not. A
  // request's "error" may be an object, which is ignored; as a string it fails decoding in the
  // test above.
  const Case cases[] = {
      {"proto_version 2", Meta(R"("proto":"stdio-ipc","proto_version":2,"type":"request","id":"v2","method":"m")"),
       "v2", "PROTO.UNSUPPORTED_PROTO_VERSION", "unsupported proto"},
      {"proto in capitals", Meta(R"("proto":"STDIO-IPC","proto_version":1,"type":"request","id":"p")"), "p",
       "PROTO.UNSUPPORTED_PROTO_VERSION", "unsupported proto"},
      {"no proto at all", Meta(R"("id":"bare")"), "bare", "PROTO.UNSUPPORTED_PROTO_VERSION", "unsupported proto"},
      {"type response", Meta(R"("proto":"stdio-ipc","proto_version":1,"type":"response","id":"t","method":"m")"),
       "t", "PROTO.INVALID_META", "invalid type"},
      {"method and content_type missing", Meta(kEnvelope, R"(,"id":"mm")"), "mm",
       "PROTO.INVALID_META", "missing method"},
      {"method null", Meta(kEnvelope, R"(,"id":"mn","method":null,"content_type":"a")"), "mn",
       "PROTO.INVALID_META", "missing method"},
      {"content_type missing", Meta(kEnvelope, R"(,"id":"ct","method":"encode")"), "ct",
       "PROTO.INVALID_META", "missing content_type"},
      {"unknown method", RequestMetaJson("no_such_method", "u"), "u", "IPC.METHOD_NOT_FOUND", "method not found"},
      {"method names are case-sensitive", RequestMetaJson("Encode", "E"), "E", "IPC.METHOD_NOT_FOUND",
       "method not found"},
      {"keys in other letter case", Meta(R"("PROTO":"stdio-ipc","Proto_Version":1,"TYPE":"request","ID":"caps",)"
                                         R"("Method":"nope","CONTENT_TYPE":"application/json")"),
       "caps", "IPC.METHOD_NOT_FOUND", "method not found"},
      {"last of repeated keys wins", Meta(kEnvelope, R"(,"id":"first","id":"second","method":"x")"),
       "second", "PROTO.INVALID_META", "missing content_type"},
      {"unknown keys and request status/error ignored",
       Meta(kEnvelope, R"(,"id":"k","extra":[1,{"a":null}],"status":"error",)"
                                     R"("error":{"code":"X","message":"y"},"method":"nope","content_type":"c")"),
       "k", "IPC.METHOD_NOT_FOUND", "method not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame carries a complete body, so a case cannot fail for a truncated request instead of
    // its envelope.
    EXPECT_TRUE(IsErrorResponse(RunWorker(Frame(c.meta, AsBytes("{}"))), c.id, c.code, c.message));
  }
}

TEST(WorkerProcessTest, ErrorResponseHasTheFixedEnvelopeAndAnEmptyBody) {
  WorkerRun run = RunWorker(RequestFrame("Encode", R"({"input_json":"{}"})", "id-7"));
  // An error that was answered in a frame still ends the process with code 0. The exit code alone
  // therefore does not tell a caller whether the method succeeded.
  ASSERT_EQ(run.exit_code, 0);
  // Byte for byte: lengths, key order, no "method" key, empty body.
  const std::string meta =
      R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"id-7",)"
      R"("content_type":"application/octet-stream","status":"error",)"
      R"("error":{"code":"IPC.METHOD_NOT_FOUND","message":"method not found"}})";
  // Comparing the whole output also rules out stray bytes before or after the response frame.
  EXPECT_EQ(run.out, Frame(meta));
  EXPECT_EQ(run.err, "");
}

TEST(WorkerProcessTest, BytesAfterTheFrameAreIgnored) {
  Bytes input = RequestFrame("nope", "{}", "tail");
  // The tail starts with a further length field and four bytes, then a mebibyte of filler. A
  // worker that went on to read a second frame would find material for one here and could not give
  // the single expected answer.
  Append(input, FromHex("00000005 deadbeef"));
  Append(input, Bytes(1 << 20, 'z'));
  EXPECT_TRUE(IsErrorResponse(RunWorker(input), "tail", "IPC.METHOD_NOT_FOUND", "method not found"));
}

TEST(WorkerProcessTest, RunsWithAnEmptyEnvironmentFromAnyDirectory) {
  TempDir dir;
  WorkerOptions opts;
  opts.env = std::vector<std::string>{};
  opts.dir = dir.path();
  // Both outcomes are run under the same options: an answered request here, and a rejected one
  // below.
  EXPECT_TRUE(IsErrorResponse(RunWorker(RequestFrame("Encode", "{}", "env-i"), opts), "env-i",
                              "IPC.METHOD_NOT_FOUND", "method not found"));
  EXPECT_TRUE(IsRejected(RunWorker({}, opts), "EOF"));
}

// The body is exactly 67108864 bytes, one less than the length refused in the first test, so
// together they fix the limit as inclusive.
TEST(WorkerProcessTest, LargestRequestBodyIsRead) {
  Bytes input = RequestFrame("nope", "", "big");
  // With an empty body the frame ends in its four-byte body length. That field is cut off and
  // replaced by the large one, and the body is then grown in place, which saves building a
  // separate 64 MiB value.
  input.resize(input.size() - 4);
  Append(input, Length(67108864));
  // A run of opening braces is not valid JSON, so the expected answer also shows that an unknown
  // method is reported ahead of any complaint about the body's contents.
  input.resize(input.size() + 67108864, '{');
  EXPECT_TRUE(IsErrorResponse(RunWorker(input), "big", "IPC.METHOD_NOT_FOUND", "method not found"));
}

}  // namespace
}  // namespace qarn::testing
