// encode in process: request validation as tables, the input_json error
// positions, error details, and the handler's envelopes against a scripted
// native encoder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/base64.h"
#include "worker/json/writer.h"
#include "worker/native/encode_options.h"
#include "qarn_fake_encoder.h"
#include "support/json/json_text.h"
#include "support/stub_bundle.h"
#include "support/testutil.h"
#include "worker/process/encode.h"
#include "worker/process/ipc_errors.h"

namespace qarn::worker {

// gtest finds PrintTo by argument-dependent lookup, so it stands outside the unnamed namespace
// below. Without it a failed comparison would not show the code and message in readable form.
void PrintTo(const IPCError& e, std::ostream* os) { *os << e.Code << " / " << e.Message; }

namespace {

using qarn::testing::JsonObject;
using qarn::testing::StubBundle;

// The path must not exist: parsing accepts it because no file is opened there, and the handler
// tests rely on reading it to fail.
constexpr std::string_view kGoodEncryption = R"("encryption":{"wrap_key_path":"/nonexistent/k.pem","key_id":1,"salt":"s"})";
// The value is a string that contains JSON. After decoding, the encoder receives {"a":1}.
constexpr std::string_view kGoodInput = R"("input_json":"{\"a\":1}")";

// InputMember is "input_json" with `text` quoted as a JSON string.
std::string InputMember(std::string_view text) {
  std::string s = "\"input_json\":";
  json::AppendQuoted(s, text);
  return s;
}

// With no fields this gives an encryption object that is present but empty, which is reported as a
// missing wrapping key, whereas an absent or null one is reported as missing encryption.
std::string Encryption(std::string_view fields) { return "\"encryption\":{" + std::string(fields) + "}"; }

// Many rows break two rules at once and expect the error of the earlier one. The order is content
// type, empty body, JSON shape, presence of input_json, its syntax, signing, then encryption with
// wrapping key, key id, salt and data key. Moving a check changes which error a caller sees.
TEST(ParseEncodeRequestBodyTest, ChecksRunInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    IPCError want;
  };
  const std::string good = JsonObject({kGoodInput, kGoodEncryption});
  const std::string json = "application/json";
  // One byte short of the 32 a data key needs, but valid base64, so the length check is what
  // rejects it.
  const std::string dek31 = EncodeBase64(Bytes(31, 7));
  // A null body is treated like an empty object and so fails on the missing input, not as an
  // invalid body. The wrapping key "AAA" uses valid characters but lacks the padding that would
  // complete its group of four.
  const Case cases[] = {
      {"content type", good, "text/json", ipc::kUnsupportedContentType},
      {"content type with parameters", good, "application/json; charset=utf-8", ipc::kUnsupportedContentType},
      {"content type before empty body", "", "", ipc::kUnsupportedContentType},
      {"empty body", "", json, ipc::kEmptyRequestBody},
      {"not JSON", "input_json", json, ipc::kInvalidRequestBody},
      {"an array", "[" + good + "]", json, ipc::kInvalidRequestBody},
      {"a string", R"("{}")", json, ipc::kInvalidRequestBody},
      {"a number", "1", json, ipc::kInvalidRequestBody},
      {"text after the object", good + "x", json, ipc::kInvalidRequestBody},
      {"two objects", good + good, json, ipc::kInvalidRequestBody},
      {"null body", "null", json, ipc::kMissingInputJson},
      {"empty object", "{}", json, ipc::kMissingInputJson},
      {"empty input", JsonObject({R"("input_json":"")", kGoodEncryption}), json, ipc::kMissingInputJson},
      {"null input", JsonObject({R"("input_json":null)", kGoodEncryption}), json, ipc::kMissingInputJson},
      {"input before encryption", JsonObject({InputMember("  ")}), json, ipc::InvalidInputJson("EOF")},
      {"input before signing",
       JsonObject({InputMember("{} {}"), R"("signing":{"enabled":true})", kGoodEncryption}), json,
       ipc::InvalidInputJson("extra trailing data")},
      {"enabled signing before encryption", JsonObject({kGoodInput, R"("signing":{"enabled":true,"key_id":"7"})"}), json,
       ipc::kMissingSigningKeyPath},
      {"signing key id", JsonObject({kGoodInput, R"("signing":{"enabled":true,"key_path":"/k","key_id":"+7"})"}), json,
       ipc::kInvalidSigningKeyID},
      {"disabled signing is not checked", JsonObject({kGoodInput, R"("signing":{"enabled":false,"key_id":"x"})"}), json,
       ipc::kMissingEncryption},
      {"no encryption, no signing", JsonObject({kGoodInput}), json, ipc::kMissingEncryption},
      {"null encryption", JsonObject({kGoodInput, R"("encryption":null)"}), json, ipc::kMissingEncryption},
      {"empty encryption", JsonObject({kGoodInput, Encryption("")}), json, ipc::kMissingWrapKey},
      {"enabled without a key", JsonObject({kGoodInput, Encryption(R"("enabled":true,"key_id":1,"salt":"s")")}), json,
       ipc::kMissingWrapKey},
      {"wrap key before key id", JsonObject({kGoodInput, Encryption(R"("wrap_key":"%%%")")}), json, ipc::kInvalidWrapKey},
      {"wrap key without padding", JsonObject({kGoodInput, Encryption(R"("wrap_key":"AAA","key_id":1,"salt":"s")")}), json,
       ipc::kInvalidWrapKey},
      {"key id before salt", JsonObject({kGoodInput, Encryption(R"("wrap_key_path":"/k")")}), json,
       ipc::kMissingEncryptionKeyID},
      {"null key id", JsonObject({kGoodInput, Encryption(R"("wrap_key_path":"/k","key_id":null,"salt":"s")")}), json,
       ipc::kMissingEncryptionKeyID},
      {"salt before dek", JsonObject({kGoodInput, Encryption(R"("wrap_key_path":"/k","key_id":0,"dek":"%")")}), json,
       ipc::kMissingEncryptionSalt},
      {"dek not base64", JsonObject({kGoodInput, Encryption(R"("wrap_key_path":"/k","key_id":0,"salt":"s","dek":"%")")}),
       json, ipc::kInvalidEncryptionDEK},
      {"dek of 31 bytes",
       JsonObject({kGoodInput, Encryption(R"("wrap_key_path":"/k","key_id":0,"salt":"s","dek":")" + dek31 + "\"")}), json,
       ipc::kInvalidEncryptionDEK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseEncodeRequestBody(AsBytes(c.body), c.contentType);
    // Fatal, because error() may be read only when the parse has failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(ParseEncodeRequestBodyTest, WrongJsonTypeInAnyFieldIsAnInvalidBody) {
  // Key ids must be written as plain unsigned 32-bit integers: 1e2 is refused although it equals
  // 100, and 4294967296 is one more than the largest value that fits.
  const std::string fields[] = {
      R"("input_json":1)",
      R"("input_json":{"a":1})",
      R"("signing":"on")",
      R"("signing":{"enabled":"true"})",
      R"("signing":{"key_id":7})",
      R"("signing":{"extra_config":{"k":1}})",
      R"("encryption":"on")",
      R"("encryption":[])",
      R"("encryption":{"enabled":"false"})",
      R"("encryption":{"enabled":0})",
      R"("encryption":{"wrap_key_path":1})",
      R"("encryption":{"wrap_key":["AAAA"]})",
      R"("encryption":{"key_id":"1"})",
      R"("encryption":{"key_id":-1})",
      R"("encryption":{"key_id":1.5})",
      R"("encryption":{"key_id":1e2})",
      R"("encryption":{"key_id":4294967296})",
      R"("encryption":{"salt":true})",
      R"("encryption":{"dek":{}})",
  };
  for (const std::string& f : fields) {
    // The wrong type wins over every later check, even a missing input_json.
    auto r = parseEncodeRequestBody(AsBytes(JsonObject({f})), "application/json");
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error(), ipc::kInvalidRequestBody.error()) << f;
  }
}

TEST(ParseEncodeRequestBodyTest, AcceptsValidRequestsWithoutTouchingAnyFile) {
  // Rows may stop early: the defaults describe a request made of kGoodInput and kGoodEncryption,
  // with encryption on, key id 1 and no signing.
  struct Case {
    const char* name;
    std::string body;
    std::string inputJSON = R"({"a":1})";
    bool encrypt = true;
    uint32_t encryptionKeyID = 1;
    std::optional<uint32_t> signingKeyID = std::nullopt;
  };
  // 32 bytes become 44 base64 characters. The line break row splits them after the eighth with a
  // JSON \n escape, so the decoder meets a real line feed inside the key and must skip it.
  const std::string dek = EncodeBase64(Bytes(32, 9));
  // Turning encryption off skips the checks of its other fields, so even "%%%" passes as a
  // wrapping key. Leading zeros in a signing key id are allowed, so "0007" is 7, and of two
  // input_json members the later one counts.
  const Case cases[] = {
      {"encryption off and nothing else", JsonObject({kGoodInput, R"("encryption":{"enabled":false})"}), R"({"a":1})",
       false, 0},
      {"encryption off skips its checks",
       JsonObject({kGoodInput, R"("encryption":{"enabled":false,"wrap_key":"%%%","dek":"%"})"}), R"({"a":1})", false, 0},
      {"key id 0 passes here", JsonObject({kGoodInput, Encryption(R"("wrap_key_path":"/k","key_id":0,"salt":"s")")}),
       R"({"a":1})", true, 0},
      {"largest key id", JsonObject({kGoodInput, Encryption(R"("wrap_key_path":"/k","key_id":4294967295,"salt":"s")")}),
       R"({"a":1})", true, 4294967295u},
      {"dek with a line break",
       JsonObject({kGoodInput, Encryption(R"("wrap_key":"AAAA","key_id":2,"salt":"s","dek":")" + dek.substr(0, 8) +
                                   "\\n" + dek.substr(8) + "\"")}),
       R"({"a":1})", true, 2},
      {"keys in other case", R"({"INPUT_JSON":"[1]","Encryption":{"ENABLED":false}})", "[1]", false, 0},
      {"unknown keys ignored", JsonObject({kGoodInput, kGoodEncryption, R"("extra":{"x":[1,2]})"}), R"({"a":1})"},
      {"huge number", JsonObject({InputMember(" 1e999 "), kGoodEncryption}), " 1e999 "},
      {"any JSON value", JsonObject({InputMember("\"\\u00e9\""), kGoodEncryption}), "\"\\u00e9\""},
      {"disabled signing with no key path",
       JsonObject({kGoodInput, R"("signing":{"enabled":false,"key_path":""})", kGoodEncryption})},
      {"null signing", JsonObject({kGoodInput, R"("signing":null)", kGoodEncryption})},
      {"enabled signing keeps its key id",
       JsonObject({kGoodInput, R"("signing":{"enabled":true,"key_path":"/k","key_id":"0007"})", kGoodEncryption}),
       R"({"a":1})", true, 1, 7},
      {"last input_json wins", JsonObject({R"("input_json":"1")", R"("input_json":"[2]")", kGoodEncryption}), "[2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseEncodeRequestBody(AsBytes(c.body), "application/json");
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(r->InputJSON, c.inputJSON);
    EXPECT_EQ(r->Encryption.enabled(), c.encrypt);
    if (c.encrypt) {
      // No row expects 99, so an absent key id shows up as a mismatch. With encryption off the id
      // is not compared, and the 0 in those rows has no meaning.
      EXPECT_EQ(r->Encryption.KeyID.value_or(99), c.encryptionKeyID);
    }
    // Signing holds a value only when it is enabled. A disabled or null section looks the same as
    // an absent one, and the key id then stays 0.
    EXPECT_EQ(r->Signing.has_value(), c.signingKeyID.has_value());
    EXPECT_EQ(r->SigningKeyID, c.signingKeyID.value_or(0));
  }
}

// The worker's own path decodes the body in place: the input text handed to
// the encoder is a NUL-terminated view of the body, unless replacement
// characters made it longer than its escaped form.
TEST(EncodeRequestTest, InPlaceInputIsANulTerminatedViewOfTheBody) {
  // Decoding overwrites this buffer and the result points into it, so the body has to be a mutable
  // object that outlives the parsed request.
  Bytes body = ToBytes(JsonObject({InputMember("{\"k\":\"\u00e9\"}"), kGoodEncryption}));
  auto r = parseEncodeRequestBodyInPlace(body, "application/json");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->InputJSON, "{\"k\":\"\u00e9\"}");
  const auto* first = reinterpret_cast<const char*>(body.data());
  EXPECT_GE(r->InputJSON.data(), first);
  EXPECT_LT(r->InputJSON.data(), first + body.size());
  // Reads one byte past the view on purpose: the native encoder takes a plain const char* without
  // a length, so the terminator must be there.
  EXPECT_EQ(r->InputJSON.data()[r->InputJSON.size()], '\0');

  // An ill-formed byte becomes three bytes of U+FFFD; right after a short
  // escape there is no room for them, so the text moves to storage of its own.
  Bytes grown = ToBytes(JsonObject({R"("input_json":"\")" "\xff" R"(\"")", kGoodEncryption}));
  // The escaped quote takes two bytes and the bad byte a third, but their decoded form needs 1 + 3
  // = 4 bytes. Writing it in place would overwrite input that has not been read yet.
  auto owned = parseEncodeRequestBodyInPlace(grown, "application/json");
  ASSERT_TRUE(owned) << owned.error().Message;
  EXPECT_EQ(owned->InputJSON, "\"\xef\xbf\xbd\"");
  const auto* grownFirst = reinterpret_cast<const char*>(grown.data());
  // The text may lie on either side of the buffer, so both directions count as outside.
  EXPECT_TRUE(owned->InputJSON.data() < grownFirst || owned->InputJSON.data() >= grownFirst + grown.size());
  EXPECT_EQ(owned->InputJSON.data()[owned->InputJSON.size()], '\0');
  // InputJSON is a view, so moving the request must not relocate the characters behind it. A text
  // this short kept inside a std::string member could sit in the string object itself, and the
  // view would be left dangling after the move.
  encodeRequest moved = std::move(*owned);  // the text stays where it is
  EXPECT_EQ(moved.InputJSON, "\"\xef\xbf\xbd\"");
}

// Only an invalid character is reported with a position. Input that is blank, cut short or
// followed by a second value gets a message without one.
TEST(InputJsonMessageTest, PositionsCountBytes) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::string bad = "invalid character 'x' looking for beginning of value";
  const Case cases[] = {
      {"  ", "invalid input_json: EOF"},
      {"\n\t", "invalid input_json: EOF"},
      {"[1,2", "invalid input_json: unexpected EOF"},
      {"{} {}", "invalid input_json: extra trailing data"},
      {"[1,\n x", "invalid input_json: " + bad + " (line 2, column 2)"},
      {"x", "invalid input_json: " + bad + " (line 1, column 1)"},
      // "é" is two bytes, so the x is the eighth byte of its line.
      {"[\"\xC3\xA9\", x]", "invalid input_json: " + bad + " (line 1, column 8)"},
      // A carriage return is an ordinary byte; only line feeds end lines.
      {"[\r x]", "invalid input_json: " + bad + " (line 1, column 4)"},
      {"[\r\n\r\n  x]", "invalid input_json: " + bad + " (line 3, column 3)"},
  };
  for (const Case& c : cases) {
    // InputMember escapes the line feeds and quotes for transport. Positions refer to the decoded
    // text, so an escaped \n counts as one byte and not as the two characters it takes up in the
    // body.
    auto r = parseEncodeRequestBody(AsBytes(JsonObject({InputMember(c.input), kGoodEncryption})), "application/json");
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), (IPCError{"IPC.INVALID_PARAMS", c.want})) << c.input;
  }
}

TEST(InputJsonMessageTest, LineAndColumnOfAnOffset) {
  struct Case {
    std::string text;
    uint64_t offset;
    int line, column;
  };
  const Case cases[] = {
      {"abc", 1, 1, 1},   {"abc", 3, 1, 3},        {"a\nb", 3, 2, 1},      {"a\nb", 2, 1, 2},
      {"\n\n\n", 4, 4, 1}, {"ab", 100, 1, 3},      {"", 5, 1, 1},          {"\xC3\xA9x", 3, 1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byteOffsetToLineCol(c.text, c.offset), std::make_pair(c.line, c.column))
        << "'" << c.text << "' at " << c.offset;
  }
  Error positioned("bad thing", ErrorKind::kSyntax);
  positioned.offset = 3;
  EXPECT_EQ(invalidInputJSONMessage("a\nbc", positioned), "invalid input_json: bad thing (line 2, column 1)");
  // Offset 0 means that no position is known, so the message ends without one.
  positioned.offset = 0;
  EXPECT_EQ(invalidInputJSONMessage("a\nbc", positioned), "invalid input_json: bad thing");
  EXPECT_EQ(invalidInputJSONMessage("a", Error("EOF", ErrorKind::kEof)), "invalid input_json: EOF");
}

TEST(SafeErrorDetailTest, CauseOfPathErrorsAndTruncation) {
  EXPECT_EQ(safeErrorDetail(std::nullopt), "");
  Error pathError("open /secret/dir/key.pem: permission denied", ErrorKind::kIo);
  // When a cause is set it replaces the whole message, which keeps the file path out of the answer
  // sent to the client.
  pathError.cause = "permission denied";
  EXPECT_EQ(safeErrorDetail(pathError), "permission denied");
  EXPECT_EQ(safeErrorDetail(Error("plain failure")), "plain failure");
  // 256 bytes is the longest detail that passes unchanged.
  const std::string exact(256, 'a');
  EXPECT_EQ(safeErrorDetail(Error(exact)), exact);
  std::string longer = exact + "bcd";
  // The 259-byte text keeps its first 256 bytes and gains three dots, so the result is 259 bytes
  // again; the limit applies before the dots are added.
  EXPECT_EQ(safeErrorDetail(Error(longer)), exact + "...");
  // The cut counts bytes, even inside a multi-byte character.
  std::string utf8 = std::string(255, 'a') + "\xC3\xA9";
  // The text has 257 bytes, so the cut drops only the second byte of the é. The detail may
  // therefore end in an incomplete UTF-8 sequence before the dots.
  EXPECT_EQ(safeErrorDetail(Error(utf8)), std::string(255, 'a') + "\xC3" + "...");
}

// ---- The handler against a scripted native encoder. ----

const native::NativeEncoderApi kFakeApi{&QarnFake_Encode, &QarnFake_FreeEncodeResult, &QarnFake_FreeInput};
// Only the encoder is replaced. Signing and sealing still run for real and open the paths named in
// the request, which is how the tests below provoke their failures.
const encodeStages kFakeStages{[](std::string_view in) { return native::encodeCTextWith(kFakeApi, in); }};

// The id r9 differs from the one in the process tests and must come back in each response
// envelope.
meta EncodeRequest() {
  meta m;
  m.Proto = "stdio-ipc";
  m.ProtoVer = 1;
  m.Type = "request";
  m.ID = "r9";
  m.Method = "encode";
  m.ContentType = "application/json";
  return m;
}

// With encryption off and no signing, the encoder's result reaches the response without any key
// file being needed.
const std::string kOffBody = JsonObject({kGoodInput, R"("encryption":{"enabled":false})"});

TEST(EncodeHandlerTest, EncoderFailureExtendsALongMessageWithItsCutDetail) {
  std::string message;
  // 300 characters exceed the 256-byte detail limit, and the repeating alphabet makes a cut at the
  // wrong place visible.
  for (int i = 0; i < 300; ++i) message += static_cast<char>('a' + i % 26);
  QarnFakeScript script{};
  // Zeroed fields mean null texts and QARN_FAKE_NO_BUFFER. The script only points at its texts, so
  // the message string must stay alive through the call.
  script.status = 4;
  script.error_msg = message.c_str();
  script.kerit_code = "K7";
  script.section_size = "12";
  QarnFake_Reset(&script);
  // A signing section that would fail is never reached.
  const std::string body =
      JsonObject({kGoodInput, R"("signing":{"enabled":true,"key_path":"/nonexistent","key_id":"1"})", kGoodEncryption});
  Bytes requestBody = ToBytes(body);
  handlerResult r = encodeHandlerWith(EncodeRequest(), requestBody, kFakeStages);

  // The full message comes first, then its shortened copy: 300 + 2 + 256 + 3 = 561 bytes.
  const std::string want = message + ": " + message.substr(0, 256) + "...";
  // A failing encoder does not set r.error. The handler returns a finished error envelope in
  // metaJson instead, because the codec fields have to travel with it.
  ASSERT_FALSE(r.error);
  ASSERT_TRUE(r.metaJson);
  std::string quoted;
  json::AppendQuoted(quoted, want);
  // kerit_debug was not scripted and is therefore absent, while the nonzero status appears as
  // codec_status. The extended message is used in both the error object and error_msg.
  EXPECT_EQ(*r.metaJson, R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"r9",)"
                         R"("content_type":"application/octet-stream","status":"error","error":)"
                         R"({"code":"APP.ENCODE_FAILED","message":)" + quoted + R"(},"codec_status":4,"error_msg":)" +
                             quoted + R"(,"kerit_code":"K7","section_size":"12"})");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(QarnFake_Journal()->encode_calls, 1);
  // The encoder sees the decoded input text, not its escaped form in the request body.
  EXPECT_EQ(std::string(QarnFake_Journal()->input), R"({"a":1})");
}

TEST(EncodeHandlerTest, ShortEncoderMessagesAreNotRepeated) {
  struct Case {
    int status;
    const char* message;
    std::string want;
  };
  const std::string exact(256, 'z');
  // A detail is appended only when the message had to be cut, so 256 bytes exactly still stand
  // alone. A null message is replaced by a text built from the status.
  const Case cases[] = {
      {-3, nullptr, "qarn encode failed with status -3"},
      {2, "bad input", "bad input"},
      {1, exact.c_str(), exact},
  };
  for (const Case& c : cases) {
    QarnFakeScript script{};
    script.status = c.status;
    script.error_msg = c.message;
    QarnFake_Reset(&script);
    encodeResult r = handleEncode(*parseEncodeRequestBody(AsBytes(kOffBody), "application/json"), kFakeStages);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, ipc::EncodeFailed(c.want));
    // The final message is also stored in the result, so a null message from the encoder does not
    // leave error_msg empty in the response.
    EXPECT_EQ(r.result.ErrorMsg, c.want);
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.SectionSize, "0");
  }
}

// SuccessWithWarning scripts an encoder that makes the stub bundle with a
// warning and codec fields.
QarnFakeScript SuccessWithWarning(const char* keritDebug) {
  // The script borrows its pointers, so keritDebug has to outlive the encode call that uses it.
  // Status 0 together with an error_msg is a success with a warning, not a failure.
  QarnFakeScript script{};
  script.status = 0;
  script.error_msg = "a warning";
  script.buffer_kind = QARN_FAKE_OWNED_BUFFER;
  script.content = StubBundle().data();
  script.buffer_size = StubBundle().size();
  script.kerit_code = "KC";
  script.kerit_debug = keritDebug;
  return script;
}

TEST(EncodeHandlerTest, SuccessCarriesTheEncoderFieldsThatAreSet) {
  QarnFakeScript script = SuccessWithWarning("KD");
  QarnFake_Reset(&script);
  Bytes requestBody = ToBytes(kOffBody);
  handlerResult r = encodeHandlerWith(EncodeRequest(), requestBody, kFakeStages);
  ASSERT_FALSE(r.error);
  // A status of 0 is left out, so a success has no codec_status even though the other codec fields
  // are present.
  EXPECT_EQ(*r.metaJson, R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"r9",)"
                         R"("content_type":"application/octet-stream","status":"ok","error_msg":"a warning",)"
                         R"("kerit_code":"KC","kerit_debug":"KD","section_size":"8"})");
  EXPECT_EQ(r.body, StubBundle());
}

TEST(EncodeHandlerTest, FailuresPastTheEncoderCarryNoCodecFields) {
  // The encoder succeeds here with a warning and a kerit_code, so there are codec fields that
  // could leak into the later failure.
  QarnFakeScript script = SuccessWithWarning(nullptr);
  QarnFake_Reset(&script);
  Bytes requestBody = ToBytes(JsonObject({kGoodInput, kGoodEncryption}));
  handlerResult r = encodeHandlerWith(EncodeRequest(), requestBody, kFakeStages);
  ASSERT_FALSE(r.error);
  // The expected text is the plain error envelope: once the encoder has succeeded, a sealing
  // failure drops its warning and codes.
  EXPECT_EQ(*r.metaJson, errorMeta("r9", ipc::kEncryptionKeyReadFailed).ToJson());
  EXPECT_TRUE(r.body.empty());
}

TEST(EncodeHandlerTest, FailuresAreReportedInStageOrderWhileTheSealerIsPreparedBeside) {
  // The wrapping key is read on the helper thread while the payload is
  // encoded and signed; what is answered is the first failure in the order
  // encode, sign, seal, whichever half finished first.
  struct Case {
    const char* name;
    int encoderStatus;
    std::string body;
    IPCError want;
  };
  const std::string badSigning = R"("signing":{"enabled":true,"key_path":"/nonexistent/s.pem","key_id":"1"})";
  const Case cases[] = {
      {"encoder fails, wrapping key missing", 3, JsonObject({kGoodInput, kGoodEncryption}),
       ipc::EncodeFailed("qarn encode failed with status 3")},
      {"signing key missing, wrapping key missing", 0, JsonObject({kGoodInput, badSigning, kGoodEncryption}),
       ipc::kSigningKeyReadFailed.error()},
      {"wrapping key missing", 0, JsonObject({kGoodInput, kGoodEncryption}), ipc::kEncryptionKeyReadFailed.error()},
  };
  for (const Case& c : cases) {
    // Each case runs once with a default-constructed HelperThread and once with a started one, and
    // both runs must give the same answer.
    for (bool withHelper : {false, true}) {
      // A failing encoder gets an empty script with no message, which is why the first case
      // expects the text built from status 3.
      QarnFakeScript script = c.encoderStatus == 0 ? SuccessWithWarning(nullptr) : QarnFakeScript{};
      script.status = c.encoderStatus;
      QarnFake_Reset(&script);
      auto helper = withHelper ? platform::HelperThread::Start("test") : platform::HelperThread();
      auto req = parseEncodeRequestBody(AsBytes(c.body), "application/json");
      ASSERT_TRUE(req) << c.name;
      // The request is moved in, so it must not be used here afterwards; the comparison below
      // needs only the case itself.
      encodeResult r = handleEncode(std::move(*req), kFakeStages, &helper);
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(*r.error, c.want) << c.name << (withHelper ? ", with a helper" : "");
      // A request that failed first leaves the sealer to the helper; it
      // finishes on its own (and before OpenSSL is torn down at exit).
      helper.WaitIdle();
    }
  }
}

TEST(EncodeHandlerTest, InvalidRequestsGetThePlainErrorEnvelope) {
  QarnFakeScript script{};
  QarnFake_Reset(&script);
  Bytes requestBody = ToBytes(JsonObject({kGoodInput}));
  handlerResult r = encodeHandlerWith(EncodeRequest(), requestBody, kFakeStages);
  // A rejected request comes back through r.error without codec fields, unlike an encoder failure,
  // which arrives as a finished envelope in metaJson.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, ipc::kMissingEncryption.error());
  // Validation must finish before the encoder starts, so the journal shows no call.
  EXPECT_EQ(QarnFake_Journal()->encode_calls, 0);
}

TEST(EncodeResponseMetaTest, CodecFieldsFollowTheEnvelopeAndZeroOnesAreLeftOut) {
  // A default result has status 0 and empty texts, so no codec field is written.
  native::nativeEncodeResult r;
  EXPECT_EQ(okEncodeMeta("i", r).ToJson(),
            R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"i",)"
            R"("content_type":"application/octet-stream","status":"ok"})");
  r.Status = -1;
  r.ErrorMsg = "m";
  r.KeritCode = "c";
  r.KeritDebug = "d";
  // "0" is a non-empty text and is kept; a section size is left out only when its string is empty,
  // whatever number it holds.
  r.SectionSize = "0";
  // The order is fixed: envelope, status, error object, then the codec fields starting with
  // codec_status. A negative status is written too, since only 0 counts as unset.
  EXPECT_EQ(errorEncodeMeta("i", ipc::kEncryptFailed, r).ToJson(),
            R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"i",)"
            R"("content_type":"application/octet-stream","status":"error",)"
            R"("error":{"code":"APP.ENCRYPT_FAILED","message":"encrypt failed"},)"
            R"("codec_status":-1,"error_msg":"m","kerit_code":"c","kerit_debug":"d","section_size":"0"})");
}

}  // namespace
}  // namespace qarn::worker
