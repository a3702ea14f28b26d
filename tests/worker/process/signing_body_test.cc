// The signing section: decoding, validation order, key ids, and building the
// local signer from real key files.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "worker/json/reader.h"
#include "platform/file.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"
#include "support/testutil.h"
#include "worker/process/ipc_errors.h"
#include "worker/process/local_signer.h"
#include "worker/process/signing_body.h"

namespace qarn::worker {
namespace {

using qarn::sign::testing::RsaKey;
using qarn::testing::TempDir;
using testing::IsSignedBy;
using testing::KeyFiles;
using testing::ValidCertificateBlock;
using testing::WriteKeyFiles;

// Two layers of result: the outer one fails on malformed JSON or a value of the wrong type, while
// the inner optional stays empty when the section is null. Callers check the outer layer first,
// then has_value().
Result<std::optional<signingBody>> Decode(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  std::optional<signingBody> s;
  if (auto st = json::DecodeObject(*v, {BindSigningBody("signing", &s)}); !st) return Fail(st.error());
  return s;
}

// The limit is on the value, not on the number of digits. Leading zeros are dropped, so "0007" is
// 7 and a long zero-padded 4294967295 still parses, while 4294967296, one past the 32-bit maximum,
// does not. The run of nines would overflow even 64 bits, so a parser that wraps instead of
// stopping would be caught. Signs, spaces, a hex prefix, digit separators, empty text and
// non-ASCII digits are refused too.
TEST(SigningKeyIDTest, AcceptsOnlyPlainDecimalUpTo32Bits) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"0", 0u},          {"7", 7u},       {"0007", 7u},     {"4294967295", 4294967295u},
      {"0000000000000000000004294967295", 4294967295u},      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},             {"-1", std::nullopt},
      {"+7", std::nullopt}, {" 7", std::nullopt}, {"7 ", std::nullopt}, {"0x10", std::nullopt},
      {"1_000", std::nullopt}, {"", std::nullopt}, {"\xd9\xa7", std::nullopt} /* Arabic-Indic seven */,
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseSigningKeyID(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(SigningBodyTest, DecodesTheSectionWithTheBodyRules) {
  // Member names match regardless of case, as "ENABLED" and "Key_Id" show. A null value inside
  // extra_config becomes an empty string and its key is kept.
  auto s = Decode(R"({"signing":{"ENABLED":true,"key_path":"/k.pem","Key_Id":"12",
      "extra_config":{"b":"2","a":null},"certificate_block":"AQID"}})");
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->has_value());
  EXPECT_TRUE((*s)->Enabled);
  EXPECT_EQ((*s)->KeyPath, "/k.pem");
  EXPECT_EQ((*s)->KeyID, "12");
  EXPECT_EQ((*s)->ExtraConfig, (std::map<std::string, std::string>{{"a", ""}, {"b", "2"}}));
  EXPECT_EQ((*s)->CertificateBlock, "AQID");

  // A null section decodes successfully to an empty optional; the refusal comes later, from
  // parseEnabledLocalSigningBody.
  s = Decode(R"({"signing":null})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_value());

  // A repeated section merges into the first one; later keys win.
  s = Decode(R"({"signing":{"key_id":"1","key_path":"/a"},"signing":{"key_id":"2"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->KeyID, "2");
  EXPECT_EQ((*s)->KeyPath, "/a");
}

// Nothing is coerced: the string "true" and the number 1 are not booleans, 7 is not a string, and
// an empty array is not an empty section. Values inside extra_config must be strings or null, so
// numbers and nested objects fail as well.
TEST(SigningBodyTest, WrongJsonTypesAreDecodeErrors) {
  const char* cases[] = {
      R"({"signing":true})",
      R"({"signing":[]})",
      R"({"signing":{"enabled":"true"}})",
      R"({"signing":{"enabled":1}})",
      R"({"signing":{"key_path":7}})",
      R"({"signing":{"key_id":7}})",
      R"({"signing":{"extra_config":"a=b"}})",
      R"({"signing":{"extra_config":{"a":1}}})",
      R"({"signing":{"extra_config":{"a":{"b":"c"}}}})",
      R"({"signing":{"certificate_block":["AQID"]}})",
  };
  for (const char* text : cases) EXPECT_FALSE(Decode(text)) << text;
}

// Most failing cases also break a later rule, so the error returned shows which check ran first.
// The order is section present, enabled, key path, key id present, key id valid, certificate block
// valid Base64.
TEST(SigningBodyTest, ValidationRunsInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    const char* json;  // the whole "signing" member value
    std::optional<ipc::ErrorDef> want;
  };
  // "AQI" is refused because its final group lacks padding. A lone line feed passes although it
  // decodes to no bytes; newLocalSigner is what turns that down. The minimal case names a path
  // that does not exist and still passes, because validation does not open the key file.
  const Case cases[] = {
      {"absent", "null", ipc::kMissingSigning},
      {"disabled, nothing else valid", R"({"enabled":false,"key_id":"x","certificate_block":"%%%"})",
       ipc::kSigningMustBeEnabled},
      {"no key path, bad key id", R"({"enabled":true,"key_id":"x"})", ipc::kMissingSigningKeyPath},
      {"no key id, bad block", R"({"enabled":true,"key_path":"/k","certificate_block":"%%%"})",
       ipc::kMissingSigningKeyID},
      {"bad key id, bad block", R"({"enabled":true,"key_path":"/k","key_id":"+7","certificate_block":"%%%"})",
       ipc::kInvalidSigningKeyID},
      {"block not Base64", R"({"enabled":true,"key_path":"/k","key_id":"7","certificate_block":"%%%"})",
       ipc::kInvalidCertificateBlock},
      {"block with bad padding", R"({"enabled":true,"key_path":"/k","key_id":"7","certificate_block":"AQI"})",
       ipc::kInvalidCertificateBlock},
      {"block is a line feed", R"({"enabled":true,"key_path":"/k","key_id":"7","certificate_block":"\n"})",
       std::nullopt},
      {"block with line breaks", R"({"enabled":true,"key_path":"/k","key_id":"7","certificate_block":"AQ\r\nID"})",
       std::nullopt},
      {"minimal", R"({"enabled":true,"key_path":"/nonexistent/k","key_id":"7"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Decode(std::string(R"({"signing":)") + c.json + "}");
    ASSERT_TRUE(s) << s.error().message;
    // The call changes its argument as well as returning the id: on success it fills an absent
    // ExtraConfig in the same section, which is why *s is inspected afterwards.
    auto id = parseEnabledLocalSigningBody(*s);
    if (c.want) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), c.want->error());
    } else {
      ASSERT_TRUE(id) << id.error().Message;
      EXPECT_EQ(*id, 7u);
      // An absent extra_config is filled in as an empty map.
      ASSERT_TRUE((*s)->ExtraConfig.has_value());
      EXPECT_TRUE((*s)->ExtraConfig->empty());
    }
  }
}

// The label in the PEM header does not decide the format: PKCS#1 bytes under "CERTIFICATE" still
// load. The three messages separate text with no block, a block that holds no key, and a key of
// another type.
TEST(ParseRSAPrivateKeyFromPEMTest, FirstBlockPkcs1ThenPkcs8) {
  TempDir dir;
  KeyFiles files = WriteKeyFiles(dir);
  struct Case {
    const std::string* path;
    const char* error;  // nullptr: parses as RsaKey()
  };
  const Case cases[] = {
      {&files.pkcs1, nullptr},
      {&files.pkcs8, nullptr},
      {&files.wrongLabel, nullptr},
      {&files.ec, "private key is not rsa"},
      {&files.notPem, "invalid private key pem"},
      {&files.garbage, "invalid private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.path);
    auto pem = platform::ReadFile(*c.path);
    ASSERT_TRUE(pem);
    auto key = parseRSAPrivateKeyFromPEM(*pem);
    if (c.error) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message, c.error);
    } else {
      ASSERT_TRUE(key) << key.error().message;
      // EVP_PKEY_eq returns 0 for different keys and a negative number when they cannot be
      // compared, so only an exact 1 means a match.
      EXPECT_EQ(EVP_PKEY_eq(key->pkey.get(), RsaKey().pkey.get()), 1);
    }
  }

  // Only the first block counts: an RSA key after an EC key is not looked at.
  auto ec = platform::ReadFile(files.ec);
  auto rsa = platform::ReadFile(files.pkcs1);
  ASSERT_TRUE(ec && rsa);
  Bytes both = *ec;
  Append(both, *rsa);
  auto key = parseRSAPrivateKeyFromPEM(both);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "private key is not rsa");
}

// Builds a section as it looks after validation. These tests call newLocalSigner directly, so
// ExtraConfig has to be given a value here, the step parseEnabledLocalSigningBody otherwise does.
signingBody Section(std::string keyPath) {
  signingBody s;
  s.Enabled = true;
  s.KeyPath = std::move(keyPath);
  s.KeyID = "7";
  s.ExtraConfig.emplace();
  return s;
}

// The separate parse messages for EC, non-PEM and garbage files all collapse into
// kInvalidSigningKey, while a file that cannot be read gets its own error.
TEST(NewLocalSignerTest, KeyFileFailuresMapToFixedErrors) {
  TempDir dir;
  KeyFiles files = WriteKeyFiles(dir);
  struct Case {
    const std::string* path;
    std::optional<ipc::ErrorDef> want;
  };
  const Case cases[] = {
      {&files.pkcs1, std::nullopt},
      {&files.pkcs8, std::nullopt},
      {&files.wrongLabel, std::nullopt},
      {&files.ec, ipc::kInvalidSigningKey},
      {&files.notPem, ipc::kInvalidSigningKey},
      {&files.garbage, ipc::kInvalidSigningKey},
      {&files.missing, ipc::kSigningKeyReadFailed},
      {&dir.path(), ipc::kSigningKeyReadFailed},  // a directory cannot be read as a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.path);
    auto signer = newLocalSigner(Section(*c.path), 7);
    if (c.want) {
      ASSERT_FALSE(signer);
      EXPECT_EQ(signer.error(), c.want->error());
    } else {
      ASSERT_TRUE(signer) << signer.error().Message;
    }
  }
}

TEST(NewLocalSignerTest, SignerCarriesKeyIDExtraConfigAndCertificateBlock) {
  TempDir dir;
  KeyFiles files = WriteKeyFiles(dir);
  signingBody s = Section(files.pkcs8);
  s.ExtraConfig = std::map<std::string, std::string>{{"zone", "eu"}, {"app", "a<b"}};
  s.CertificateBlock = EncodeBase64(ValidCertificateBlock());
  // Line breaks inside the Base64 text are skipped.
  s.CertificateBlock.insert(4, "\r\n");
  // The id passed here differs from the "7" in the section. The output is expected to carry the
  // argument, at the top of the 32-bit range.
  auto signer = newLocalSigner(s, 4294967295u);
  ASSERT_TRUE(signer) << signer.error().Message;

  // The signer keeps its own copy of the extra config.
  s.ExtraConfig->clear();

  const Bytes data = ToBytes("payload");
  auto out = (*signer)->SignData(Background(), data);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(IsSignedBy(RsaKey().pkey.get(), *out, data, ValidCertificateBlock(),
                         R"({"app":"a\u003cb","zone":"eu"})", 4294967295u));
}

// Section() alone leaves the block unset and still yields a signer, but a block that is given and
// decodes to zero bytes is an error. Validation accepts the line feed, so the failure appears only
// when the signer is built.
TEST(NewLocalSignerTest, CertificateBlockThatDecodesToNothingFailsSignerInit) {
  TempDir dir;
  KeyFiles files = WriteKeyFiles(dir);
  std::optional<signingBody> s = Section(files.pkcs1);
  s->CertificateBlock = "\n";
  auto id = parseEnabledLocalSigningBody(s);
  ASSERT_TRUE(id);
  auto signer = newLocalSigner(*s, *id);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error(), ipc::kSignerInitFailed.error());

  // The key is read before the block is looked at.
  s->KeyPath = files.missing;
  signer = newLocalSigner(*s, *id);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error(), ipc::kSigningKeyReadFailed.error());
}

}  // namespace
}  // namespace qarn::worker
