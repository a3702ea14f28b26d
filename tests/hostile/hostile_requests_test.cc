// Hostile request contents through the real worker: nesting at and past the
// reader's depth limit, numbers of any size, broken UTF-8, NUL bytes and raw
// control characters. Every request gets one well-formed frame with the
// specified answer, or the specified exit 2; never a crash or a partial frame.
#include <gtest/gtest.h>

#include <string>

#include "hostile_support.h"
#include "platform/file.h"
#include "signing_fixtures.h"
#include "support/stub_bundle.h"
#include "support/testutil.h"

namespace qarn::hostile {
namespace {

using qarn::testing::Frame;
using qarn::testing::Hex;
using qarn::testing::IsErrorResponse;
using qarn::testing::IsRejected;
using qarn::testing::Nested;
using qarn::testing::ParseResponse;
using qarn::testing::RequestFrame;
using qarn::testing::RequestMetaJson;
using qarn::testing::RunWorker;
using qarn::testing::StubBundle;
using qarn::testing::TempDir;
using qarn::testing::WorkerRun;

// PlainEncodeBody is an encode request with encryption switched off.
std::string PlainEncodeBody(std::string_view inputJson, std::string_view more = "") {
  return R"({"input_json":)" + Quoted(inputJson) + R"(,"encryption":{"enabled":false})" + std::string(more) + "}";
}

WorkerRun Encode(const std::string& body) { return RunWorker(RequestFrame("encode", body)); }

// IsInvalidInputJson checks an "invalid input_json: ..." answer.
::testing::AssertionResult IsInvalidInputJson(const WorkerRun& run) {
  auto r = ParseResponse(run.out);
  if (run.exit_code != 0 || !run.err.empty() || !r) {
    return ::testing::AssertionFailure() << "exit " << run.exit_code << ", stderr " << run.err;
  }
  if (!r->meta.Error || r->meta.Error->Code != "IPC.INVALID_PARAMS" ||
      !r->meta.Error->Message.starts_with("invalid input_json: ") || !r->body.empty()) {
    return ::testing::AssertionFailure() << r->metaJson;
  }
  return ::testing::AssertionSuccess();
}

TEST(HostileRequestTest, NestingAtAndPastTheDepthLimit) {
  // input_json: 10000 levels are a value, one more is an error, never a crash.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
    SCOPED_TRACE(open);
    const std::string inner = std::string(open) == "[" ? "" : "1";
    auto ok = Encode(PlainEncodeBody(Nested(10000, open, close, inner)));
    ASSERT_TRUE(IsOk(ok));
    EXPECT_EQ(ParseResponse(ok.out)->body, StubBundle());
    EXPECT_TRUE(IsInvalidInputJson(Encode(PlainEncodeBody(Nested(10001, open, close, inner)))));
  }
  // 100000 unclosed brackets stop at the limit rather than at the end.
  EXPECT_TRUE(IsInvalidInputJson(Encode(PlainEncodeBody(std::string(100000, '[')))));

  // The request body itself: the object is one level, so 9999 more fit.
  EXPECT_TRUE(IsOk(Encode(PlainEncodeBody("1", R"(,"x":)" + Nested(9999, "[", "]")))));
  EXPECT_TRUE(IsInvalidParams(Encode(PlainEncodeBody("1", R"(,"x":)" + Nested(10000, "[", "]"))),
                              "invalid request body"));
  EXPECT_TRUE(IsInvalidParams(Encode(PlainEncodeBody("1", R"(,"x":)" + std::string(1000000, '['))),
                              "invalid request body"));
  // And the meta.
  const std::string meta = RequestMetaJson("encode");
  EXPECT_TRUE(IsRejected(RunWorker(Frame(meta.substr(0, meta.size() - 1) + R"(,"x":)" + Nested(10000, "[", "]") + "}",
                                         AsBytes(PlainEncodeBody("1")))),
                         "invalid meta json"));
}

TEST(HostileRequestTest, NumbersOfAnySizeInInputJson) {
  const std::string digits400(400, '7');
  for (const std::string& input : {std::string("1e999999"), std::string("-1e-999999"), digits400,
                                   "[-" + digits400 + "." + digits400 + "E+" + digits400 + "]",
                                   std::string(R"({"n":0.0000000000000000000000000001})")}) {
    EXPECT_TRUE(IsOk(Encode(PlainEncodeBody(input)))) << input.substr(0, 40);
  }
  for (const char* input : {"01", "1.", "-", "1e", ".5", "+1", "0x10", "NaN", "Infinity", "1e+"}) {
    EXPECT_TRUE(IsInvalidInputJson(Encode(PlainEncodeBody(input)))) << input;
  }
}

TEST(HostileRequestTest, KeyIdNumbersOutsideU32AreInvalidBodies) {
  TempDir tmp;
  auto body = [&](std::string_view keyID) {
    return R"({"keystore_path":)" + Quoted(tmp.File("keys.vks")) + R"(,"encryption":{"wrap_key":")" + WrapKeyB64() +
           R"(","key_id":)" + std::string(keyID) + "}}";
  };
  for (const char* keyID : {"1e3", "1E0", "4294967296", "-1", "-0", "1.0", "0.5", "18446744073709551616",
                            "99999999999999999999999999999999999999999999999999", "1e999999", "01", "\"7\"", "0x10"}) {
    EXPECT_TRUE(IsInvalidParams(RunWorker(RequestFrame("generate_keystore", body(keyID))), "invalid request body"))
        << keyID;
    // encode reads the same field with the same rules.
    EXPECT_TRUE(IsInvalidParams(
        Encode(R"({"input_json":"1","encryption":{"wrap_key":")" + WrapKeyB64() + R"(","salt":"s","key_id":)" +
               keyID + "}}"),
        "invalid request body"))
        << keyID;
  }
  EXPECT_TRUE(IsOk(RunWorker(RequestFrame("generate_keystore", body("4294967295")))));
}

// RunWithRawMeta sends an encode body under a meta whose id and method are
// given as raw JSON text.
WorkerRun RunWithRawMeta(std::string_view idJson, std::string_view methodJson) {
  std::string meta = R"({"proto":"stdio-ipc","proto_version":1,"type":"request","id":)" + std::string(idJson) +
                     R"(,"method":)" + std::string(methodJson) + R"(,"content_type":"application/json"})";
  return RunWorker(Frame(meta, AsBytes(PlainEncodeBody("1"))));
}

// MethodNotFoundMeta is the exact response meta for an unknown method, with
// `echoedId` placed between the id's quotes byte for byte.
std::string MethodNotFoundMeta(std::string_view echoedId) {
  return R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":")" + std::string(echoedId) +
         R"(","content_type":"application/octet-stream","status":"error",)"
         R"("error":{"code":"IPC.METHOD_NOT_FOUND","message":"method not found"}})";
}

TEST(HostileRequestTest, BrokenTextInIdAndMethod) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string idJson;
    std::string echoed;  // the id as the response carries it, between the quotes
  };
  const Case ids[] = {
      {R"("a\ud800b")", "a" + fffd + "b"},        // lone high surrogate
      {R"("a\udc00b")", "a" + fffd + "b"},        // lone low surrogate
      {R"("\ud800\ud800")", fffd + fffd},         // two highs, no pair
      {R"("\ud800\u0041")", fffd + "A"},          // a high followed by a non-surrogate
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a proper pair
      {"\"a\xFF" "b\"", "a" + fffd + "b"},        // a byte that starts nothing
      {"\"a\xC3\"", "a" + fffd},                  // a sequence cut short by the quote
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},   // a surrogate encoded in UTF-8
      {"\"\xC0\xAF\"", fffd + fffd},              // an overlong '/'
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {R"("a\u0000b")", R"(a\u0000b)"},           // NUL comes back escaped
      {R"("\u2028\u007f")", "\\u2028\x7F"},       // line separators escaped, DEL raw
  };
  for (const Case& c : ids) {
    SCOPED_TRACE(c.idJson);
    auto run = RunWithRawMeta(c.idJson, R"("nope")");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto r = ParseResponse(run.out);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->metaJson, MethodNotFoundMeta(c.echoed)) << Hex(AsBytes(r->metaJson));
    EXPECT_TRUE(r->body.empty());
  }
  // A method name is matched after the same replacement, so nothing broken
  // ever names a method.
  for (const char* method : {R"("encode\u0000")", R"("enc\ud800ode")", "\"encode\xFF\"", R"("\u0065ncode ")",
                             R"("ENCODE")", "\"sign_data\xC0\""}) {
    EXPECT_TRUE(IsErrorResponse(RunWithRawMeta(R"("m")", method), "m", "IPC.METHOD_NOT_FOUND", "method not found"))
        << method;
  }
  // An escaped method name that decodes to a real one is that method.
  EXPECT_TRUE(IsOk(RunWithRawMeta(R"("m")", R"("\u0065ncode")"), "m"));
}

TEST(HostileRequestTest, NulAndControlCharactersInBodies) {
  // Raw NUL and other control characters inside strings are syntax errors.
  for (std::string bad : {std::string("\x00", 1), std::string("\x01"), std::string("\x1f"), std::string("\t"),
                          std::string("\n")}) {
    SCOPED_TRACE(Hex(AsBytes(bad)));
    EXPECT_TRUE(IsInvalidParams(Encode(PlainEncodeBody("1", R"(,"x":"a)" + bad + R"(b")")), "invalid request body"));
    // The same inside the meta.
    const std::string meta = R"({"proto":"stdio-ipc","proto_version":1,"type":"request","id":"a)" + bad +
                             R"(","method":"encode","content_type":"application/json"})";
    EXPECT_TRUE(IsRejected(RunWorker(Frame(meta, AsBytes(PlainEncodeBody("1")))), "invalid meta json"));
  }
  // Raw NUL outside any string, and a body cut by a NUL.
  EXPECT_TRUE(IsInvalidParams(Encode(std::string("{\x00}", 3)), "invalid request body"));
  EXPECT_TRUE(IsInvalidParams(Encode(PlainEncodeBody("1") + std::string("\x00", 1)), "invalid request body"));
  // An escaped NUL inside input_json's own strings is valid JSON text.
  EXPECT_TRUE(IsOk(Encode(PlainEncodeBody(R"(["a\u0000b"])"))));
  // A raw NUL inside input_json (escaped once for the body) is not.
  EXPECT_TRUE(IsInvalidInputJson(Encode(PlainEncodeBody(std::string("[\"a\x00", 5) + "\"]"))));
}

TEST(HostileRequestTest, NulInsideFieldsNeverShortensAPathOrAValue) {
  TempDir tmp;
  const auto keys = worker::testing::WriteKeyFiles(tmp);
  auto signBody = [&](std::string_view keyPathJson, std::string_view keyIDJson, std::string_view more = "") {
    return R"({"data":"aGk=","signing":{"enabled":true,"key_path":)" + std::string(keyPathJson) +
           R"(,"key_id":)" + std::string(keyIDJson) + "}" + std::string(more) + "}";
  };
  auto sign = [&](const std::string& body) { return RunWorker(RequestFrame("sign_data", body)); };
  const std::string keyPath = Quoted(keys.pkcs1);
  const std::string keyPathNul = keyPath.substr(0, keyPath.size() - 1) + R"(\u0000.junk")";
  ASSERT_TRUE(IsOk(sign(signBody(keyPath, R"("7")"))));
  // The key file's name followed by a NUL names no file at all.
  EXPECT_TRUE(IsErrorResponse(sign(signBody(keyPathNul, R"("7")")), "req-1", "APP.KEY_READ_FAILED",
                              "failed to read signing key"));
  EXPECT_TRUE(IsInvalidParams(sign(signBody(keyPath, R"("7\u0000")")), "invalid signing.key_id"));
  EXPECT_TRUE(IsInvalidParams(sign(signBody(keyPath, R"("7")", R"(,"output_mode":"sign_block\u0000")")),
                              "invalid output_mode"));
  EXPECT_TRUE(IsInvalidParams(sign(R"({"data":"aGk=\u0000","signing":{}})"), "invalid data"));
  // Broken text inside Base64 fields is no Base64.
  EXPECT_TRUE(IsInvalidParams(sign(R"({"data":"aGk\ud800","signing":{}})"), "invalid data"));
  EXPECT_TRUE(IsInvalidParams(sign("{\"data\":\"aG\xFFk=\",\"signing\":{}}"), "invalid data"));

  // A keystore path with a NUL must not write the file its first part names.
  const std::string keystore = tmp.File("keys.vks");
  const std::string ksNul = Quoted(keystore).substr(0, Quoted(keystore).size() - 1) + R"(\u0000x")";
  auto run = RunWorker(RequestFrame("generate_keystore", R"({"keystore_path":)" + ksNul +
                                                             R"(,"encryption":{"wrap_key":")" + WrapKeyB64() +
                                                             R"(","key_id":1}})"));
  EXPECT_TRUE(IsErrorResponse(run, "req-1", "APP.KEYSTORE_WRITE_FAILED", "failed to write keystore"));
  EXPECT_FALSE(platform::ReadFile(keystore)) << "a keystore was written at the path cut at the NUL";
  EXPECT_FALSE(platform::ReadFile(keystore + ".lock"));
}

}  // namespace
}  // namespace qarn::hostile
