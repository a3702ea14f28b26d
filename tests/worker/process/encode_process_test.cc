// encode end to end through the real qarn-worker: the stub bundle in the
// clear, artifacts opened both by the library and by raw OpenSSL calls,
// every wrapping key form, data keys, signing before sealing, and failures.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "worker/encrypt/artifact_reader.h"
#include "worker/json/writer.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"
#include "support/json/json_text.h"
#include "support/stub_bundle.h"
#include "support/testutil.h"
#include "support/worker/run_worker.h"
#include "worker/process/ipc_errors.h"
#include "wrapping_fixtures.h"

namespace qarn::worker {
namespace {

using qarn::sign::testing::RsaKey;
using qarn::testing::IsErrorResponse;
using qarn::testing::ParseResponse;
using qarn::testing::Quoted;
using qarn::testing::RequestFrame;
using qarn::testing::Response;
using qarn::testing::RunWorker;
using qarn::testing::StubBundle;
using qarn::testing::TempDir;

// Compared as one exact string, so a change in member order or an additional member fails every
// test that goes through Ok. The section size stays 8 for sealed and signed bodies too, because it
// describes what the encoder produced and not the response body.
const std::string kOkMeta =
    R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"req-1",)"
    R"("content_type":"application/octet-stream","status":"ok","section_size":"8"})";

// Body is an encode request body with the given encryption fields and, when
// not empty, signing fields.
std::string Body(std::string_view encryption, std::string_view signing = "",
                 std::string_view input = R"({"name":"demo"})") {
  // The input is JSON text carried inside a JSON string, hence the quoting. The signing member is
  // left out altogether when empty, which is a different request from one with an empty signing
  // object.
  std::string b = "{\"input_json\":" + Quoted(input);
  if (!signing.empty()) b += ",\"signing\":{" + std::string(signing) + "}";
  return b + ",\"encryption\":{" + std::string(encryption) + "}}";
}

// Ok runs the worker and returns the body of its success response.
Bytes Ok(const std::string& body) {
  // The checks here are non-fatal because gtest's ASSERT macros need a function returning void. If
  // the response cannot be parsed, the empty result makes the caller's own checks fail as well.
  auto run = RunWorker(RequestFrame("encode", body));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  auto r = ParseResponse(run.out);
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  EXPECT_EQ(r->metaJson, kOkMeta) << body;
  return r->body;
}

class EncodeProcessTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so the directory has to come before the two sets
  // of key files written into it.
  TempDir dir_;
  testing::WrapKeys wrap_ = testing::WriteWrapKeys(dir_);
  testing::KeyFiles sign_ = testing::WriteKeyFiles(dir_);

  // Yields the inside of the encryption object without braces, so more members can be appended, as
  // the data key tests do. It leaves out "enabled", which means encryption is on.
  std::string PathFields(std::string_view path, uint32_t keyID = 7, std::string_view salt = "abc") const {
    return "\"wrap_key_path\":" + Quoted(path) + ",\"key_id\":" + std::to_string(keyID) + ",\"salt\":" + Quoted(salt);
  }
};

TEST_F(EncodeProcessTest, EncryptionOffReturnsTheEncodedBytes) {
  // The stub gives the same bundle for any non-empty text, so these rows show which inputs pass
  // validation. 1e999 is beyond the range of a double and 2.5e-999 is below it, yet both are
  // accepted, since numbers are checked as text only.
  for (std::string_view input : {R"({"name":"demo"})", "1e999", " [1, 2.5e-999, \"\\u00e9\"] ", "null"}) {
    EXPECT_EQ(Ok(Body(R"("enabled":false)", "", input)), StubBundle()) << input;
  }
}

TEST_F(EncodeProcessTest, ArtifactOpensWithTheLibraryAndWithRawOpenSSL) {
  const Bytes artifact = Ok(Body(PathFields(wrap_.pkixPem, 7, "abc")));
  // 41 + W + P + 16·N with a 2048-bit wrapping key (W = 261), P = 8, N = 1.
  EXPECT_EQ(artifact.size(), 41u + 261 + 8 + 16);

  auto opened = encrypt::OpenArtifact(RsaKey(), AsBytes("abc"), artifact);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, StubBundle());
  EXPECT_FALSE(encrypt::OpenArtifact(RsaKey(), AsBytes("abd"), artifact)) << "the salt's bytes matter";

  // The same salt spelled as raw bytes: 0x61 0x62 0x63 is "abc". The request's salt text is used
  // byte for byte, with no decoding step in between.
  auto raw = testing::RawOpenArtifact(RsaKey().pkey.get(), Bytes{0x61, 0x62, 0x63}, artifact);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->keyID, 7u);
  EXPECT_EQ(raw->wrapAlg, 16);
  EXPECT_EQ(raw->chunkSize, 131072u);
  // The 8-byte bundle fits in a single chunk of 131072 bytes, so there is one record and the 16
  // bytes per record are counted once in the size above.
  EXPECT_EQ(raw->records, 1u);
  EXPECT_EQ(raw->plaintext, StubBundle());
}

TEST_F(EncodeProcessTest, EveryWrappingKeyFormWorks) {
  // Each row names the public half of the same RSA key in another form, so one private key must
  // open all the artifacts.
  const std::string cases[] = {
      R"("wrap_key":")" + wrap_.pkcs1B64 + R"(","key_id":1,"salt":"s")",
      R"("wrap_key":")" + wrap_.pkixB64 + R"(","key_id":1,"salt":"s")",
      PathFields(wrap_.pkcs1Pem, 1, "s"),
      PathFields(wrap_.oddLabel, 1, "s"),
      // With both, the path (which does not exist) is never read.
      R"("wrap_key":")" + wrap_.pkixB64 + R"(",)" + PathFields(wrap_.missing, 1, "s"),
  };
  for (const std::string& fields : cases) {
    const Bytes artifact = Ok(Body(fields));
    auto raw = testing::RawOpenArtifact(RsaKey().pkey.get(), AsBytes("s"), artifact);
    ASSERT_TRUE(raw) << fields;
    EXPECT_EQ(raw->plaintext, StubBundle());
  }
}

TEST_F(EncodeProcessTest, DataKeysAreFreshUnlessGiven) {
  // A lambda that returns a value cannot use ASSERT, so a failed open is recorded and an empty
  // RawOpened lets the test go on to its remaining comparisons.
  auto open = [](const Bytes& artifact) {
    auto raw = testing::RawOpenArtifact(RsaKey().pkey.get(), AsBytes("abc"), artifact);
    EXPECT_TRUE(raw);
    return raw.value_or(testing::RawOpened{});
  };
  const std::string fields = PathFields(wrap_.pkcs1Pem);
  const Bytes a = Ok(Body(fields)), b = Ok(Body(fields));
  EXPECT_NE(a, b);
  // Differing artifacts alone would prove little, because the wrapping is randomized even for a
  // fixed data key, as the second half shows. The unwrapped keys have to be compared.
  EXPECT_NE(open(a).dek, open(b).dek);

  Bytes dek(32);
  // The bytes run from 0xA0 to 0xBF and are all different, so a reordered or shortened key would
  // not compare equal.
  for (size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string withDek = fields + R"(,"dek":")" + EncodeBase64(dek) + "\"";
  const Bytes c = Ok(Body(withDek)), d = Ok(Body(withDek));
  EXPECT_NE(c, d) << "the wrapping is randomized";
  const auto rc = open(c), rd = open(d);
  EXPECT_EQ(rc.dek, dek);
  EXPECT_EQ(rd.dek, dek);
  // Both artifacts carry the same data key, yet its wrapped form differs from run to run.
  EXPECT_NE(rc.wrappedCt, rd.wrappedCt);
  EXPECT_EQ(rc.plaintext, StubBundle());
}

TEST_F(EncodeProcessTest, SignedBundleIsSealedAndVerifies) {
  // The signing key id is a string, while the encryption key id is a number. The extra_config
  // members are given as b, a and expected back as a, b, so the signed text does not depend on the
  // order in the request.
  const std::string signing = R"("enabled":true,"key_path":)" + Quoted(sign_.pkcs8) +
                              R"(,"key_id":"7","extra_config":{"b":"2","a":"1"})";
  const Bytes payload{0x00, 0x61, 0x73, 0x6D};  // the stub bundle after its length prefix

  // Signing is first checked with encryption off, so a failure here points at the signer and not
  // at the sealing.
  const Bytes clear = Ok(Body(R"("enabled":false)", signing));
  EXPECT_TRUE(testing::IsSignedBy(RsaKey().pkey.get(), clear, payload, {}, R"({"a":"1","b":"2"})", 7));

  const Bytes artifact = Ok(Body(PathFields(wrap_.pkixPem), signing));
  auto raw = testing::RawOpenArtifact(RsaKey().pkey.get(), AsBytes("abc"), artifact);
  ASSERT_TRUE(raw);
  // The size follows from the signed plaintext, not from the 8-byte bundle: the signature is
  // inside the seal. The single 16 again stands for one record.
  EXPECT_EQ(artifact.size(), 41u + 261 + raw->plaintext.size() + 16);
  EXPECT_TRUE(testing::IsSignedBy(RsaKey().pkey.get(), raw->plaintext, payload, {}, R"({"a":"1","b":"2"})", 7));
}

TEST_F(EncodeProcessTest, FailuresAnswerWithFixedMessagesAndNoCodecFields) {
  struct Case {
    const char* name;
    std::string body;
    IPCError want;
  };
  const std::string dek = R"(,"dek":")" + EncodeBase64(Bytes(32, 5)) + "\"";
  // Ends in an open "key_path": so that each row can append its own quoted path.
  const std::string goodSigning = R"("enabled":true,"key_id":"7","key_path":)";
  // Key id 0 passes request validation and fails later, at a point that depends on the data key:
  // without one the encryptor cannot be set up, with one the encryption itself fails. The last
  // three rows are refused while the request is parsed, before any key is read.
  const Case cases[] = {
      {"ec key file", Body(PathFields(wrap_.ecPem)), ipc::kInvalidEncryptionKey},
      {"ec key der", Body(R"("wrap_key":")" + wrap_.ecB64 + R"(","key_id":1,"salt":"s")"), ipc::kInvalidEncryptionKey},
      {"file without a key", Body(PathFields(wrap_.notPem)), ipc::kInvalidEncryptionKey},
      {"missing key file", Body(PathFields(wrap_.missing)), ipc::kEncryptionKeyReadFailed},
      {"key id 0", Body(PathFields(wrap_.pkixPem, 0)), ipc::kEncryptorInitFailed},
      {"key id 0 with a data key", Body(PathFields(wrap_.pkixPem, 0) + dek), ipc::kEncryptFailed},
      {"missing signing key", Body(PathFields(wrap_.pkixPem), goodSigning + Quoted(sign_.missing)),
       ipc::kSigningKeyReadFailed},
      {"ec signing key", Body(PathFields(wrap_.pkixPem), goodSigning + Quoted(sign_.ec)), ipc::kInvalidSigningKey},
      // The wrapping key is read beside the signing; the signing error still comes first.
      {"ec signing key, missing wrapping key", Body(PathFields(wrap_.missing), goodSigning + Quoted(sign_.ec)),
       ipc::kInvalidSigningKey},
      {"good signing key, ec wrapping key", Body(PathFields(wrap_.ecPem), goodSigning + Quoted(sign_.pkcs8)),
       ipc::kInvalidEncryptionKey},
      {"only spaces", Body(R"("enabled":false)", "", "  "), ipc::InvalidInputJson("EOF")},
      {"two objects", Body(R"("enabled":false)", "", "{}{}"), ipc::InvalidInputJson("extra trailing data")},
      {"no encryption", R"({"input_json":"1"})", ipc::kMissingEncryption},
  };
  for (const Case& c : cases) {
    auto run = RunWorker(RequestFrame("encode", c.body));
    EXPECT_TRUE(IsErrorResponse(run, "req-1", c.want.Code, c.want.Message)) << c.name;
  }
}

TEST_F(EncodeProcessTest, LargeInputJson) {
  // 32 MiB of JSON text in one request.
  std::string input = "[";
  input.reserve(32u << 20);
  while (input.size() < (32u << 20) - 2) input += "1,";
  // The closing "1]" avoids a trailing comma. The text starts at 1 byte and grows by 2, so the
  // loop stops at 33554431 bytes and the finished array has 33554433, one more than 32 MiB.
  input += "1]";
  const Bytes artifact = Ok(Body(PathFields(wrap_.pkixPem), "", input));
  auto raw = testing::RawOpenArtifact(RsaKey().pkey.get(), AsBytes("abc"), artifact);
  ASSERT_TRUE(raw);
  // The stub's bundle does not depend on the input, so this shows that the large request got
  // through framing, parsing and sealing, not that its content was preserved.
  EXPECT_EQ(raw->plaintext, StubBundle());
}

}  // namespace
}  // namespace qarn::worker
