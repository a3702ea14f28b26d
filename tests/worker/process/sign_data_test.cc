// sign_data: request validation as a table, and the method end to end through
// the real qarn-worker with key files on disk.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <algorithm>

#include "common/base64.h"
#include "platform/file.h"
#include "platform/processors.h"
#include "platform/process.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"
#include "support/json/json_text.h"
#include "support/testutil.h"
#include "support/worker/run_worker.h"
#include "worker/process/ipc_errors.h"
#include "worker/process/serve.h"
#include "worker/process/sign_data.h"

namespace qarn::worker {
namespace {

using qarn::sign::testing::OtherRsaKey;
using qarn::sign::testing::RsaKey;
using qarn::testing::ErrorResponseJson;
using qarn::testing::IsErrorResponse;
using qarn::testing::JsonObject;
using qarn::testing::RequestFrame;
using qarn::testing::RunWorker;
using qarn::testing::TempDir;
using testing::BlockOf;
using testing::IsSignedBy;
using testing::KeyFiles;
using testing::ValidCertificateBlock;
using testing::WriteKeyFiles;

// The path names a file that should not exist, so a parser that opened the key would fail on
// requests expected to pass. The key id is a string, as the request format demands.
constexpr std::string_view kGoodSigning = R"("signing":{"enabled":true,"key_path":"/nonexistent/k.pem","key_id":"7"})";

TEST(ParseSignDataRequestBodyTest, ChecksRunInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::string contentType = "application/json";
    std::optional<ipc::ErrorDef> want = std::nullopt;
  };
  const std::string good = JsonObject({R"("data":"aGk=")", kGoodSigning});
  // Several rows carry two faults, and the expected error shows which check comes first. An
  // unsupported content type beats an empty body, bad data beats absent signing, and absent
  // signing beats a bad mode.
  const Case cases[] = {
      {"content type", good, "text/plain", ipc::kUnsupportedContentType},
      {"content type in capitals", good, "Application/JSON", ipc::kUnsupportedContentType},
      {"content type before empty body", "", "", ipc::kUnsupportedContentType},
      {"empty body", "", "application/json", ipc::kEmptyRequestBody},
      {"not JSON", "data", "application/json", ipc::kInvalidRequestBody},
      {"an array", "[]", "application/json", ipc::kInvalidRequestBody},
      {"text after the object", good + " {}", "application/json", ipc::kInvalidRequestBody},
      {"null body has no data", "null", "application/json", ipc::kMissingData},
      {"no data", JsonObject({kGoodSigning}), "application/json", ipc::kMissingData},
      {"null data", JsonObject({R"("data":null)", kGoodSigning}), "application/json", ipc::kMissingData},
      {"data is checked before signing", JsonObject({R"("data":"%%%")"}), "application/json", ipc::kInvalidData},
      {"data without padding", JsonObject({R"("data":"aGk")", kGoodSigning}), "application/json", ipc::kInvalidData},
      {"no signing", JsonObject({R"("data":"")"}), "application/json", ipc::kMissingSigning},
      {"bad mode, no signing", JsonObject({R"("data":"")", R"("output_mode":"SIGN_BLOCK")"}), "application/json",
       ipc::kMissingSigning},
      {"signing disabled", JsonObject({R"("data":"")", R"("signing":{"enabled":false,"key_path":"/k","key_id":"7"})"}),
       "application/json", ipc::kSigningMustBeEnabled},
      {"bad key id", JsonObject({R"("data":"")", R"("signing":{"enabled":true,"key_path":"/k","key_id":"0x10"})"}),
       "application/json", ipc::kInvalidSigningKeyID},
      {"bad certificate block",
       JsonObject({R"("data":"")", R"("signing":{"enabled":true,"key_path":"/k","key_id":"1","certificate_block":"%%%"})"}),
       "application/json", ipc::kInvalidCertificateBlock},
      {"mode in capitals", JsonObject({R"("data":"")", kGoodSigning, R"("output_mode":"SIGN_BLOCK")"}), "application/json",
       ipc::kInvalidOutputMode},
      {"unknown mode", JsonObject({R"("data":"")", kGoodSigning, R"("output_mode":"block")"}), "application/json",
       ipc::kInvalidOutputMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseSignDataRequestBody(AsBytes(c.body), c.contentType);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want->error());
  }
}

TEST(ParseSignDataRequestBodyTest, WrongJsonTypeInAnyFieldIsAnInvalidBody) {
  // Nothing is converted between JSON types: the number 7 is refused as a key id although "7" is
  // valid, and neither 1 nor "true" passes for a boolean.
  const std::string fields[] = {
      R"("data":1)",
      R"("data":["aGk="])",
      R"("signing":"on")",
      R"("signing":{"enabled":"true"})",
      R"("signing":{"key_path":false})",
      R"("signing":{"key_id":7})",
      R"("signing":{"extra_config":{"k":1}})",
      R"("signing":{"extra_config":["k"]})",
      R"("signing":{"certificate_block":1})",
      R"("overwrite_signature":"true")",
      R"("overwrite_signature":1)",
      R"("output_mode":0)",
  };
  for (const std::string& f : fields) {
    // The wrong type wins over every later check, even a missing "data".
    auto r = parseSignDataRequestBody(AsBytes(JsonObject({f})), "application/json");
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error(), ipc::kInvalidRequestBody.error()) << f;
  }
}

TEST(ParseSignDataRequestBodyTest, AcceptsValidRequestsWithoutTouchingTheKeyFile) {
  struct Case {
    std::string body;
    Bytes data;
    uint32_t keyID;
  };
  // These rows mark the edges of what is accepted: empty data is not missing data, line breaks
  // inside base64 are skipped, DATA matches data, and an empty output_mode counts as given and
  // valid. The last row uses the largest 32-bit key id and an unknown member, which is ignored.
  const Case cases[] = {
      {JsonObject({R"("data":"")", kGoodSigning}), {}, 7},
      {JsonObject({R"("data":"aG\r\nk=")", kGoodSigning, R"("output_mode":"")"}), ToBytes("hi"), 7},
      {JsonObject({R"("DATA":"aGk=")", kGoodSigning, R"("output_mode":"signed_data")"}), ToBytes("hi"), 7},
      {JsonObject({R"("data":"AA==")", R"("signing":{"enabled":true,"key_path":"/x","key_id":"4294967295"})",
            R"("output_mode":"sign_block","overwrite_signature":true,"unknown":[1,2])"}),
       Bytes{0}, 4294967295u},
  };
  for (const Case& c : cases) {
    auto r = parseSignDataRequestBody(AsBytes(c.body), "application/json");
    ASSERT_TRUE(r) << c.body << ": " << r.error().Message;
    EXPECT_EQ(r->data, c.data) << c.body;
    EXPECT_EQ(r->keyID, c.keyID) << c.body;
    // None of these bodies names extra_config, yet the parsed request must hold one, so code after
    // the parser can rely on it being set.
    ASSERT_TRUE(r->body.Signing && r->body.Signing->ExtraConfig) << c.body;
  }
}

TEST(BuildSignDataOptionsTest, OverwriteFirstThenSignBlockMode) {
  signDataRequestBody body;
  EXPECT_TRUE(buildSignDataOptions(body).empty());
  body.OutputMode = "signed_data";
  EXPECT_TRUE(buildSignDataOptions(body).empty());

  body.OverwriteSignature = true;
  body.OutputMode = "sign_block";
  // Both settings are on, so the list must hold two options. The default and explicit signed_data
  // modes above add none.
  auto options = buildSignDataOptions(body);
  ASSERT_EQ(options.size(), 2u);
  // Each option is applied to a fresh config, so its effect is seen alone: the first changes only
  // the overwrite flag and the second only the output mode. Applying both to one config would hide
  // a swapped order.
  sign::SignConfig first, second;
  ASSERT_TRUE(options[0](first));
  ASSERT_TRUE(options[1](second));
  EXPECT_TRUE(first.overwriteSignature);
  EXPECT_EQ(first.outputMode, sign::SignOutputSignedData);
  EXPECT_FALSE(second.overwriteSignature);
  EXPECT_EQ(second.outputMode, sign::SignOutputSignBlock);
}

// --- End to end through the worker -------------------------------------------

const std::string kOkMetaJson =
    R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"req-1",)"
    R"("content_type":"application/octet-stream","status":"ok"})";

// The caller supplies JSON fragments. `more` holds further top-level members and gets its comma
// here, while `signingMore` goes inside the signing object and must bring its own leading comma.
// The data, path and key id are inserted without escaping, so line breaks in the data have to
// arrive as JSON escapes already.
std::string SignBody(std::string_view dataB64, const std::string& keyPath, std::string_view more = "",
                     std::string_view signingMore = "", std::string_view keyID = "7") {
  std::string signing = R"("signing":{"enabled":true,"key_path":")" + keyPath + R"(","key_id":")" +
                        std::string(keyID) + "\"" + std::string(signingMore) + "}";
  std::string body = "{\"data\":\"" + std::string(dataB64) + "\"," + signing;
  if (!more.empty()) body += "," + std::string(more);
  return body + "}";
}

// SignOk runs sign_data and returns the body of its ok response.
Bytes SignOk(const std::string& body) {
  auto run = RunWorker(RequestFrame("sign_data", body));
  EXPECT_EQ(run.exit_code, 0);
  // A successful run must also be silent on standard error, so a stray warning fails the tests
  // that use this helper.
  EXPECT_EQ(run.err, "");
  auto resp = qarn::testing::ParseResponse(run.out);
  // The ASSERT macros return without a value and cannot be used in a function that returns Bytes.
  // The failure is recorded by hand, and the empty result lets the caller carry on.
  if (!resp) {
    ADD_FAILURE() << resp.error().message;
    return {};
  }
  EXPECT_EQ(resp->metaJson, kOkMetaJson) << body;
  return resp->body;
}

class SignDataProcessTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The key files are written into dir_, so dir_ has to stay declared above this member: members
  // are initialised in the order of their declaration.
  KeyFiles keys_ = WriteKeyFiles(dir_);
};

TEST_F(SignDataProcessTest, OutputModes) {
  const Bytes data = ToBytes("some bytes to sign");
  const std::string b64 = EncodeBase64(data);
  const Bytes signedData = SignOk(SignBody(b64, keys_.pkcs1));
  EXPECT_TRUE(IsSignedBy(RsaKey().pkey.get(), signedData, data, {}, "", 7));

  // An empty, an explicit and a null mode must all give the bytes that leaving the member out gave
  // above.
  for (std::string_view mode : {R"("output_mode":"")", R"("output_mode":"signed_data")", R"("output_mode":null)"}) {
    EXPECT_EQ(SignOk(SignBody(b64, keys_.pkcs1, mode)), signedData) << mode;
  }
  // The block alone is the trailer of the signed data: signatures are deterministic.
  EXPECT_EQ(SignOk(SignBody(b64, keys_.pkcs1, R"("output_mode":"sign_block")")), BlockOf(signedData));
}

TEST_F(SignDataProcessTest, KeyFiles) {
  const Bytes data = ToBytes("k");
  struct Case {
    // This points into the fixture's keys_, which outlives the table, so the table copies no
    // paths.
    const std::string* path;
    std::optional<ipc::ErrorDef> want;
  };
  // A file that cannot be read and a file that holds no usable key have separate errors. The PEM
  // label does not matter here either: the wrongly labelled file signs like the others.
  const Case cases[] = {
      {&keys_.pkcs1, std::nullopt},         {&keys_.pkcs8, std::nullopt},
      {&keys_.wrongLabel, std::nullopt},    {&keys_.ec, ipc::kInvalidSigningKey},
      {&keys_.notPem, ipc::kInvalidSigningKey}, {&keys_.missing, ipc::kSigningKeyReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.path);
    std::string body = SignBody(EncodeBase64(data), *c.path);
    if (c.want) {
      EXPECT_TRUE(IsErrorResponse(RunWorker(RequestFrame("sign_data", body)), "req-1", c.want->code,
                                  c.want->message));
    } else {
      EXPECT_TRUE(IsSignedBy(RsaKey().pkey.get(), SignOk(body), data, {}, "", 7));
    }
  }
}

TEST_F(SignDataProcessTest, ExtraConfigCertificateBlockAndKeyID) {
  // The zero and 0xff bytes would expose any step that treated the data as text.
  const Bytes data{0x00, 0xff, 0x10};
  std::string body = SignBody(EncodeBase64(data), keys_.pkcs8, "",
                              R"(,"extra_config":{"tenant":"t&1","app":"x"},"certificate_block":")" +
                                  EncodeBase64(ValidCertificateBlock()) + "\"",
                              "0004294967295");
  EXPECT_TRUE(IsSignedBy(RsaKey().pkey.get(), SignOk(body), data, ValidCertificateBlock(),
                         R"({"app":"x","tenant":"t\u00261"})", 4294967295u));
}

TEST_F(SignDataProcessTest, EmptyDataAndDataWithItsOwnLengthPrefix) {
  EXPECT_TRUE(IsSignedBy(RsaKey().pkey.get(), SignOk(SignBody("", keys_.pkcs1)), {}, {}, "", 7));

  // Data whose first four bytes are its length keeps them as its prefix.
  const Bytes prefixed{0x06, 0x00, 0x00, 0x00, 'a', 'b'};
  // The first word is 6, which counts its own four bytes and the two that follow. The signer must
  // not add a second prefix, so the payload to verify is just "ab".
  EXPECT_TRUE(IsSignedBy(RsaKey().pkey.get(), SignOk(SignBody(EncodeBase64(prefixed), keys_.pkcs1)),
                         ByteView(prefixed).subspan(4), {}, "", 7));
}

TEST_F(SignDataProcessTest, AlreadySignedData) {
  const Bytes data = ToBytes("payload");
  const Bytes once = SignOk(SignBody(EncodeBase64(data), keys_.pkcs1));
  ASSERT_TRUE(IsSignedBy(RsaKey().pkey.get(), once, data, {}, "", 7));
  const std::string onceB64 = EncodeBase64(once);

  // Without overwrite nothing is signed, whatever key is named.
  EXPECT_EQ(SignOk(SignBody(onceB64, keys_.other, "", "", "9")), once);
  EXPECT_EQ(SignOk(SignBody(onceB64, keys_.other, R"("output_mode":"sign_block")", "", "9")), BlockOf(once));

  // With it, the old block is replaced by one of the named key.
  const Bytes resigned = SignOk(SignBody(onceB64, keys_.other, R"("overwrite_signature":true)", "", "9"));
  // The signature is verified over the original payload and not over the signed bytes, which shows
  // that the old block was removed before the new one was made.
  EXPECT_TRUE(IsSignedBy(OtherRsaKey().pkey.get(), resigned, data, {}, "", 9));
  EXPECT_EQ(SignOk(SignBody(onceB64, keys_.other, R"("overwrite_signature":true,"output_mode":"sign_block")", "",
                            "9")),
            BlockOf(resigned));

  // Re-signing with the same key gives the same bytes.
  EXPECT_EQ(SignOk(SignBody(onceB64, keys_.pkcs1, R"("overwrite_signature":true)")), once);
}

// Large data is hashed while it is decoded; the response must be the one the
// copying path gives (it decodes into its own buffer and never hashes ahead),
// byte for byte or error for error, in every case where the guess behind the
// early hash is right or wrong.
class SignDataLargeTest : public SignDataProcessTest {
 protected:
  // The tables below place the threshold for hashing ahead at this many decoded bytes: one byte
  // less takes the ordinary path.
  static constexpr size_t kMiB = 1 << 20;

  // The bytes are the same on each run for a given size and seed. The top byte of the state is
  // taken because the low bits of a generator modulo 2^32 repeat after short periods.
  static Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    uint32_t x = seed;
    for (auto& v : b) {
      x = x * 1103515245u + 12345u;
      v = static_cast<uint8_t>(x >> 24);
    }
    return b;
  }
  static std::string withLineBreaks(const std::string& text) {
    std::string out;
    // The last line gets its break too, so the text no longer ends in padding, which matters to
    // guessedSize.
    for (size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
    return out;
  }
  // guessedSize is the size the worker expects a text to decode to.
  static size_t guessedSize(std::string_view text) {
    // Eight characters ending in "==" give 6, then both conditions below apply and leave 4. Line
    // breaks are counted as if they were data, so for broken text the guess is larger than the
    // real size.
    size_t n = text.size() / 4 * 3;
    if (text.size() % 4 == 0 && text.ends_with("=")) --n;
    if (text.size() % 4 == 0 && text.ends_with("==")) --n;
    return n;
  }

  // copyingPath answers a body the way small requests and other callers are
  // answered: decoded into a buffer of its own, signed there.
  static handlerResult copyingPath(const std::string& body) {
    auto req = parseSignDataRequestBody(AsBytes(body), kContentTypeJSON);
    if (!req) return handlerResult::Failure(req.error());
    // A hasher here would mean that the reference had taken the path under test, and the
    // comparison would prove nothing.
    EXPECT_FALSE(req->hasher);
    auto out = handleSignData(req->body, std::move(req->data), req->keyID);
    if (!out) return handlerResult::Failure(out.error());
    // The meta stays empty because callers compare only the error or the response body.
    meta m;
    return handlerResult::Reply(m, std::move(*out));
  }

  void expectSameAnswer(const std::string& body, bool hashedAhead) {
    meta request;
    request.ID = "req-1";
    request.ContentType = std::string(kContentTypeJSON);
    // The reference answer is made from the untouched body, before any in-place work, so the
    // comparison does not depend on what the handler does to its buffer.
    const handlerResult want = copyingPath(body);

    Bytes inPlace(body.begin(), body.end());
    // Which path is taken is checked only with more than one core. On a single core the answers
    // are still compared.
    if (platform::CoreCount() > 1) {
      // Parsing for IPC may decode into the buffer it is given, so the probe gets its own copy and
      // the handler below still sees the original body.
      Bytes probe = inPlace;
      auto req = parseSignDataForIPC(probe, request);
      // A body that fails to parse has no hasher to inspect. For such a row the flag is not
      // checked, and only the errors are compared.
      if (req) {
        EXPECT_EQ(req->hasher != nullptr, hashedAhead) << "the fast path was not the one expected";
      }
    }
    const handlerResult got = signDataHandler(request, inPlace);
    ASSERT_EQ(want.error.has_value(), got.error.has_value());
    if (want.error) {
      EXPECT_EQ(*want.error, *got.error);
      // With equal errors there is no response body left to compare.
      return;
    }
    EXPECT_TRUE(std::ranges::equal(want.responseBody(), got.responseBody()));
  }
};

TEST_F(SignDataLargeTest, HashedAheadGivesTheBytesOfTheCopyingPath) {
  // Data whose first four bytes hold the size the worker will guess from the
  // text although line breaks make the data shorter.
  std::string misleading = withLineBreaks(EncodeBase64(pattern(kMiB + 30)));
  Bytes misled = pattern(kMiB + 30);
  // The first encoding served only to measure the text, since overwriting four bytes does not
  // change its length. The 1048606 data bytes become 1398144 characters, or 1434938 with line
  // breaks, so the stored guess is 1434938 / 4 * 3 = 1076202 and not the true size.
  StoreU32Le(misled.data(), static_cast<uint32_t>(guessedSize(misleading)));
  misleading = withLineBreaks(EncodeBase64(misled));
  Bytes ownLength = pattern(kMiB + 5);
  StoreU32Le(ownLength.data(), static_cast<uint32_t>(ownLength.size()));
  std::string badLate = EncodeBase64(pattern(kMiB + 3));
  // The minus sign is not in the standard base64 alphabet. Seven from the end it falls in the last
  // group before the final one, so nearly all the data has been decoded, and may have been hashed,
  // before the fault is met.
  badLate[badLate.size() - 7] = '-';

  // The sizes kMiB, kMiB + 1 and kMiB + 2 leave 1, 2 and 0 when divided by three, so between them
  // they cover every padding length base64 can have.
  struct Case {
    const char* name;
    std::string b64;
    bool hashedAhead;
  } cases[] = {
      {"below the threshold", EncodeBase64(pattern(kMiB - 1)), false},
      {"at the threshold", EncodeBase64(pattern(kMiB)), true},
      {"one padding character", EncodeBase64(pattern(kMiB + 1)), true},
      {"two padding characters", EncodeBase64(pattern(kMiB + 2)), true},
      {"its own length prefix", EncodeBase64(ownLength), true},
      {"line breaks", withLineBreaks(EncodeBase64(pattern(kMiB + 1))), true},
      {"its own length behind line breaks", withLineBreaks(EncodeBase64(ownLength)), true},
      {"a length that is only the guess", misleading, true},
      {"invalid late in the text", badLate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Line breaks reach the decoder through their JSON escapes.
    std::string escaped;
    for (const char ch : c.b64) escaped += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
    expectSameAnswer(SignBody(escaped, keys_.pkcs1), c.hashedAhead);
    // Rows that hash ahead run a second time with a certificate block, extra config and block-only
    // output, because there the response leaves out the data that was hashed.
    if (c.hashedAhead) {
      expectSameAnswer(SignBody(escaped, keys_.pkcs1, R"("output_mode":"sign_block")",
                                R"(,"extra_config":{"a":"b"},"certificate_block":")" +
                                    EncodeBase64(ValidCertificateBlock()) + "\""),
                       true);
    }
  }
}

TEST_F(SignDataLargeTest, AlreadySignedLargeDataIsKeptOrResignedAsBefore) {
  const Bytes once = SignOk(SignBody(EncodeBase64(pattern(kMiB + 7)), keys_.pkcs1));
  ASSERT_TRUE(IsSignedBy(RsaKey().pkey.get(), once, pattern(kMiB + 7), {}, "", 7));
  const std::string onceB64 = EncodeBase64(once);
  // The request names another key and key id. Without overwrite the existing signature must
  // survive unchanged, and with it the new key must be used, whichever form of output is asked
  // for.
  for (std::string_view more : {"", R"("output_mode":"sign_block")", R"("overwrite_signature":true)",
                                R"("overwrite_signature":true,"output_mode":"sign_block")"}) {
    SCOPED_TRACE(more);
    expectSameAnswer(SignBody(onceB64, keys_.other, more, "", "9"), true);
  }
}

// A request whose body is still arriving has its data decoded and hashed as
// it comes (EarlyData). Served through serveOnce from a reader that hands the
// frame over a little at a time, every body must get the answer the copying
// path gives, byte for byte or error for error, whether the early decode is
// used, given up, or decodes a text the parser does not take.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(Bytes data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    // One call gives at most 100000 bytes, so the base64 of a mebibyte, about 1.4 million
    // characters, needs at least 14 reads. Once the data is used up the count is zero, which the
    // caller takes as the end of input.
    const size_t n = std::min({out.size(), data_.size() - at_, size_t{100000}});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  Bytes data_;
  size_t at_ = 0;
};

// Builds on the large-data fixture for its patterns and its reference path, and adds a run through
// serveOnce in which the body arrives in pieces. The probe in expectSameAnswer tells which path
// was taken, and the served run tells whether the answer is right.
class SignDataArrivingTest : public SignDataLargeTest {
 protected:
  struct Served {
    int code;
    Bytes out;
    std::string diag;
  };
  static Served serve(Bytes frame, bool early) {
    methodTable table;
    // The two registrations differ only in the early start hook, so a difference between an early
    // and a plain run can come only from decoding during arrival.
    table["sign_data"] = early ? methodEntry(signDataHandler, signDataEarlyStart) : methodEntry(signDataHandler);
    TrickleReader src(std::move(frame));
    platform::BufferedReader in(src);
    BytesWriter out, diag;
    const int code = serveOnce(in, out, table, diag);
    return {code, out.Take(), std::string(AsChars(diag.Take()))};
  }

  // expectSameAnswer compares with the copying path, and tells whether the
  // data came from the early decode (`decodedEarly`).
  void expectSameAnswer(const std::string& body, bool decodedEarly) {
    // This version hides the one inherited from SignDataLargeTest. Its flag is about where the
    // decoded data lies, not about whether a hasher exists.
    meta request;
    request.ID = "req-1";
    request.ContentType = std::string(kContentTypeJSON);
    const handlerResult want = copyingPath(body);

    if (platform::CoreCount() > 1) {
      Bytes probe(body.begin(), body.end());
      BodyArrival arrival(probe.data(), probe.size());
      // The whole body is announced at once, so the early work has nothing to wait for and the
      // probe does not depend on timing.
      arrival.Arrived(probe.size());
      if (!signDataEarlyStart(request, arrival)) {
        // Refusing to start early is correct only for rows that expect the ordinary path.
        EXPECT_FALSE(decodedEarly) << "no early start";
      } else {
        EarlyData data(arrival, 64 * 1024);
        auto req = parseSignDataForIPC(probe, request, &data);
        if (req) {
          // Data decoded in place starts at the beginning of the body's own buffer. A different
          // address therefore means that the early decode's buffer was adopted.
          EXPECT_EQ(req->dataBuffer.data() != probe.data(), decodedEarly) << "not the path expected";
        }
      }
    }

    // The served run happens whatever the number of cores, so the answer is checked even where the
    // probe above is skipped.
    const Served got = serve(RequestFrame("sign_data", body), true);
    ASSERT_EQ(got.code, kExitOK) << got.diag;
    auto resp = qarn::testing::ParseResponse(got.out);
    ASSERT_TRUE(resp) << resp.error().message;
    if (want.error) {
      EXPECT_EQ(resp->metaJson, errorMeta("req-1", *want.error).ToJson());
      return;
    }
    EXPECT_EQ(resp->metaJson, kOkMetaJson);
    EXPECT_TRUE(std::ranges::equal(want.responseBody(), resp->body));
  }

  // Gives the signing member by itself, for bodies that put it before the data or set their own
  // spacing, which SignBody cannot do.
  std::string signing() const {
    return R"("signing":{"enabled":true,"key_path":")" + keys_.pkcs1 + R"(","key_id":"7"})";
  }
};

TEST_F(SignDataArrivingTest, EveryBodyGetsTheAnswerOfTheCopyingPath) {
  const std::string plain = EncodeBase64(pattern(kMiB + 1));
  // This has the length of `plain` but other contents, so signing the wrong one of two data
  // members would change the response.
  const std::string other = EncodeBase64(pattern(kMiB + 1, 2));
  Bytes ownLength = pattern(kMiB + 5);
  StoreU32Le(ownLength.data(), static_cast<uint32_t>(ownLength.size()));
  // A first word within reach of the data's length, but not its length.
  Bytes nearLength = pattern(kMiB + 5);
  // The word is three less than the size, so code that accepted a nearly right length as a prefix
  // would give a different answer here.
  StoreU32Le(nearLength.data(), static_cast<uint32_t>(nearLength.size() - 3));
  std::string escaped = plain;
  // JSON allows a slash to be written as \/, so the value is unchanged although its raw text is no
  // longer plain base64. The pattern has to contain a slash: if find came back with npos, replace
  // would throw.
  escaped.replace(escaped.find('/'), 1, "\\/");
  std::string badLate = plain;
  badLate[badLate.size() - 7] = '-';
  // Four bytes encode to eight characters ending in "==", which puts padding in the middle of the
  // text.
  const std::string padded = EncodeBase64(pattern(4)) + plain;

  const std::string s = signing();
  struct Case {
    const char* name;
    std::string body;
    bool decodedEarly;
  } cases[] = {
      {"data first", SignBody(plain, keys_.pkcs1), true},
      {"data last", "{" + s + R"(,"output_mode":"signed_data","data":")" + plain + "\"}", true},
      {"after values of every kind",
       R"({"x":[1,{"a":"b\"}[{"}],null],"n":-1.5e3,"t":true,"f":false,"z":null,)" + s + R"(,"data":")" + plain + "\"}",
       true},
      {"whitespace around", " {\n \"data\" :\t\"" + plain + "\" ,\r\n " + s + " }\n", true},
      {"two data members, the last taken", "{\"data\":\"" + other + "\",\"data\":\"" + plain + "\"," + s + "}", false},
      {"a key with an escape", R"({"d\u0061ta":")" + plain + "\"," + s + "}", false},
      {"its own length", SignBody(EncodeBase64(ownLength), keys_.pkcs1), true},
      {"a first word near its length", SignBody(EncodeBase64(nearLength), keys_.pkcs1), true},
      {"an escaped slash", SignBody(escaped, keys_.pkcs1), false},
      {"invalid late in the text", SignBody(badLate, keys_.pkcs1), false},
      {"padding inside", SignBody(padded, keys_.pkcs1), false},
      {"data not a string", "{\"data\":[\"" + plain + "\"]," + s + "}", false},
      {"below the size", SignBody(EncodeBase64(pattern(kMiB / 2)), keys_.pkcs1), false},
      {"sign block with certificate and extra config",
       SignBody(plain, keys_.pkcs1, R"("output_mode":"sign_block")",
                R"(,"extra_config":{"a":"b"},"certificate_block":")" + EncodeBase64(ValidCertificateBlock()) + "\""),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAnswer(c.body, c.decodedEarly);
  }

  // Data that already ends in a sign block is kept or signed again as before.
  const Bytes once = SignOk(SignBody(EncodeBase64(pattern(kMiB + 7)), keys_.pkcs1));
  for (std::string_view more : {"", R"("overwrite_signature":true)"}) {
    SCOPED_TRACE(more);
    expectSameAnswer(SignBody(EncodeBase64(once), keys_.other, more, "", "9"), true);
  }
}

TEST_F(SignDataArrivingTest, ABodyThatStopsShortEndsTheEarlyWorkAndIsRefusedAsBefore) {
  const std::string body = SignBody(EncodeBase64(pattern(2 * kMiB)), keys_.pkcs1);
  const Bytes frame = RequestFrame("sign_data", body);
  // Before the body's first byte ("EOF"), inside its first step, inside a
  // later one, and one byte short ("unexpected EOF").
  for (size_t cut : {frame.size() - body.size(), frame.size() - body.size() + 10, frame.size() / 2, frame.size() - 1}) {
    SCOPED_TRACE(cut);
    const Bytes shortFrame(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
    // The plain run is the reference: giving up the early work must leave the same diagnostic as
    // never having started it.
    const Served plainRun = serve(shortFrame, false);
    const Served earlyRun = serve(shortFrame, true);
    EXPECT_EQ(earlyRun.code, kExitBadRequest);
    // The body is the last part of the frame, so the first cut leaves the envelope whole and no
    // body bytes, which reads as a clean end. The later cuts end inside the body.
    EXPECT_EQ(earlyRun.diag, cut == frame.size() - body.size() ? "EOF" : "unexpected EOF");
    EXPECT_EQ(earlyRun.diag, plainRun.diag);
    EXPECT_TRUE(earlyRun.out.empty());
  }
}

TEST_F(SignDataProcessTest, FailuresAreFixedErrorResponses) {
  struct Case {
    const char* name;
    std::string body;
    std::string code, message;
  };
  // Codes and messages are spelled out here, not taken from the error constants, so a change to
  // the text that clients receive fails this test.
  const Case cases[] = {
      {"wrong type", SignBody("", keys_.pkcs1, R"("overwrite_signature":"yes")"), "IPC.INVALID_PARAMS",
       "invalid request body"},
      {"bad mode", SignBody("", keys_.pkcs1, R"("output_mode":"SIGN_BLOCK")"), "IPC.INVALID_PARAMS",
       "invalid output_mode"},
      {"line-feed certificate block", SignBody("", keys_.pkcs1, "", R"(,"certificate_block":"\n")"),
       "APP.SIGNER_INIT_FAILED", "failed to init signer"},
      // A block that decodes but lacks its magic fails only when signing.
      {"certificate block without magic", SignBody("", keys_.pkcs1, "", R"(,"certificate_block":"AQIDBAUG")"),
       "APP.SIGN_FAILED", "sign failed"},
      {"disabled", R"({"data":"","signing":{"enabled":false}})", "IPC.INVALID_PARAMS",
       "signing.enabled must be true"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsErrorResponse(RunWorker(RequestFrame("sign_data", c.body)), "req-1", c.code, c.message)) << c.name;
  }
  EXPECT_TRUE(IsErrorResponse(RunWorker(RequestFrame("sign_data", SignBody("", keys_.pkcs1), "req-1", "text/json")),
                              "req-1", "PROTO.UNSUPPORTED_CONTENT_TYPE", "unsupported content_type"));
}

// writePublicKeyPem writes the PKIX PEM of `key`'s public half.
void writePublicKeyPem(EVP_PKEY* key, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  // ASSERT leaves only this helper, and the calling test goes on after it.
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
  // Freeing the BIO also closes the file, which has to happen before the openssl command reads it.
  BIO_free(bio);
}

TEST_F(SignDataProcessTest, OpensslCommandLineAcceptsTheSignature) {
#ifdef _WIN32
  GTEST_SKIP() << "the openssl command of the build machine is not a Windows program";
#endif
  // Reading the program's file serves as the test for whether it is installed.
  if (!platform::ReadFile("/usr/bin/openssl")) GTEST_SKIP() << "no openssl command";
  const Bytes data = ToBytes("checked by the openssl command");
  const Bytes out = SignOk(SignBody(EncodeBase64(data), keys_.pkcs1, "", R"(,"extra_config":{"a":"b"})"));
  const std::string extra = R"({"a":"b"})";
  ASSERT_TRUE(IsSignedBy(RsaKey().pkey.get(), out, data, {}, extra, 7));

  // Signed message: payload then extra JSON; signature: the 256 bytes after
  // the extra config and its length.
  Bytes message = data;
  Append(message, AsBytes(extra));
  // The signed data starts with a four-byte length, then come the 30 data bytes, the 9 bytes of
  // extra JSON and a four-byte length for it, so the signature starts at 4 + 30 + 9 + 4 = 47. It
  // is 256 bytes long, the size of a 2048-bit RSA signature.
  const size_t sigAt = 4 + data.size() + extra.size() + 4;
  const Bytes sig(out.begin() + sigAt, out.begin() + sigAt + 256);
  ASSERT_TRUE(platform::WriteFile(dir_.File("msg.bin"), message, 0644));
  ASSERT_TRUE(platform::WriteFile(dir_.File("sig.bin"), sig, 0644));
  writePublicKeyPem(RsaKey().pkey.get(), dir_.File("pub.pem"));

  auto verify = [&](const std::string& pub) {
    platform::RunOptions o;
    o.program = "/usr/bin/openssl";
    o.args = {"dgst", "-sha256", "-verify", pub, "-signature", dir_.File("sig.bin"), dir_.File("msg.bin")};
    auto r = platform::RunProcess(o);
    // A command that could not be run gives -1, which matches neither result expected below, so it
    // cannot pass for a rejected signature.
    return r ? r->exit_code : -1;
  };
  EXPECT_EQ(verify(dir_.File("pub.pem")), 0);
  writePublicKeyPem(OtherRsaKey().pkey.get(), dir_.File("other.pem"));
  // The same signature must fail under another key. Without this check, a command that accepted
  // everything would pass the test.
  EXPECT_EQ(verify(dir_.File("other.pem")), 1);
}

}  // namespace
}  // namespace qarn::worker
