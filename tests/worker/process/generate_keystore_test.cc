// generate_keystore: request validation as a table, and the method end to end
// through the real qarn-worker, including many workers saving into one
// keystore at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/base64.h"
#include "worker/encrypt/keystore_file.h"
#include "worker/json/writer.h"
#include "platform/file.h"
#include "sign_test_support.h"
#include "support/json/json_text.h"
#include "support/testutil.h"
#include "support/worker/run_worker.h"
#include "worker/process/generate_keystore.h"
#include "worker/process/ipc_errors.h"
#include "wrapping_fixtures.h"

namespace qarn::worker {

// Kept outside the unnamed namespace so that gtest can find it through argument-dependent lookup;
// a failed comparison then shows the code and message instead of raw bytes.
void PrintTo(const IPCError& e, std::ostream* os) { *os << e.Code << " / " << e.Message; }

namespace {

using qarn::sign::testing::RsaKey;
using qarn::testing::IsErrorResponse;
using qarn::testing::ParseResponse;
using qarn::testing::Quoted;
using qarn::testing::RequestFrame;
using qarn::testing::RunWorker;
using qarn::testing::TempDir;

// Several rows carry more than one fault, and the wanted error is the one whose check comes first:
// content type, empty body, JSON form, keystore path, encryption, key id, wrap key, dek. Moving a
// check in the parser changes which error these rows get.
TEST(ParseGenerateKeystoreRequestBodyTest, ChecksRunInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::string contentType;
    IPCError want;
  };
  const std::string json = "application/json";
  const std::string good = R"({"keystore_path":"/k/ks","encryption":{"wrap_key_path":"/k.pem","key_id":1}})";
  // Valid base64 but one byte longer than a 32-byte data key, so only the length check can refuse
  // it.
  const std::string dek33 = EncodeBase64(Bytes(33, 1));
  // A null body or field counts as absent, and so does key id 0. "%" is not base64; it also sits
  // in rows where an earlier error has to win. "AAAA" decodes, which lets its row get as far as
  // the dek.
  const Case cases[] = {
      {"content type", good, "text/plain", ipc::kUnsupportedContentType},
      {"content type before empty body", "", "", ipc::kUnsupportedContentType},
      {"empty body", "", json, ipc::kEmptyRequestBody},
      {"not JSON", "{", json, ipc::kInvalidRequestBody},
      {"an array", "[]", json, ipc::kInvalidRequestBody},
      {"text after the object", good + "1", json, ipc::kInvalidRequestBody},
      {"null body", "null", json, ipc::kMissingKeystorePath},
      {"keystore path first", R"({"encryption":{}})", json, ipc::kMissingKeystorePath},
      {"empty keystore path", R"({"keystore_path":"","encryption":{"key_id":1}})", json, ipc::kMissingKeystorePath},
      {"no encryption", R"({"keystore_path":"/k"})", json, ipc::kMissingEncryption},
      {"null encryption", R"({"keystore_path":"/k","encryption":null})", json, ipc::kMissingEncryption},
      {"key id before wrap key", R"({"keystore_path":"/k","encryption":{}})", json, ipc::kMissingEncryptionKeyID},
      {"key id 0", R"({"keystore_path":"/k","encryption":{"key_id":0,"wrap_key_path":"/k.pem"}})", json,
       ipc::kMissingEncryptionKeyID},
      {"null key id", R"({"keystore_path":"/k","encryption":{"key_id":null,"wrap_key_path":"/k.pem"}})", json,
       ipc::kMissingEncryptionKeyID},
      {"no wrap key", R"({"keystore_path":"/k","encryption":{"key_id":1,"dek":"%"}})", json, ipc::kMissingWrapKey},
      {"wrap key before dek", R"({"keystore_path":"/k","encryption":{"key_id":1,"wrap_key":"A","dek":"%"}})", json,
       ipc::kInvalidWrapKey},
      {"dek not base64", R"({"keystore_path":"/k","encryption":{"key_id":1,"wrap_key":"AAAA","dek":"%"}})", json,
       ipc::kInvalidEncryptionDEK},
      {"dek of 33 bytes",
       R"({"keystore_path":"/k","encryption":{"key_id":1,"wrap_key_path":"/k.pem","dek":")" + dek33 + "\"}}", json,
       ipc::kInvalidEncryptionDEK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseGenerateKeystoreRequestBody(AsBytes(c.body), c.contentType);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

// Each fragment is the only field of its object, so most rows also lack a keystore path. They
// still have to report an invalid body, which means types are checked before missing fields.
// 4294967296 is one more than a uint32_t holds, and 2.0 is refused although its value is whole.
TEST(ParseGenerateKeystoreRequestBodyTest, WrongJsonTypeInAnyFieldIsAnInvalidBody) {
  const std::string fields[] = {
      R"("keystore_path":1)",
      R"("keystore_path":["/k"])",
      R"("encryption":true)",
      R"("encryption":{"key_id":"1"})",
      R"("encryption":{"key_id":-1})",
      R"("encryption":{"key_id":2.0})",
      R"("encryption":{"key_id":4294967296})",
      R"("encryption":{"wrap_key_path":{}})",
      R"("encryption":{"wrap_key":0})",
      R"("encryption":{"dek":false})",
  };
  for (const std::string& f : fields) {
    auto r = parseGenerateKeystoreRequestBody(AsBytes("{" + f + "}"), "application/json");
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error(), ipc::kInvalidRequestBody.error()) << f;
  }
}

// Field names match in any letter case, and unknown fields such as salt are ignored whatever their
// type. 4294967295 is the largest key id that fits.
TEST(ParseGenerateKeystoreRequestBodyTest, AcceptsValidRequests) {
  auto r = parseGenerateKeystoreRequestBody(
      AsBytes(R"({"Keystore_Path":"/k/ks","encryption":{"KEY_ID":4294967295,"wrap_key":"AA==","salt":1,"enabled":"x"}})"),
      "application/json");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->KeystorePath, "/k/ks");
  EXPECT_EQ(r->Encryption.KeyID, 4294967295u);
  EXPECT_EQ(r->Encryption.WrapKey, "AA==");
}

// ---- End to end. ----

class GenerateKeystoreProcessTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers of wrap_ and keystore_ use it, and members are
  // initialized in declaration order.
  TempDir dir_;
  testing::WrapKeys wrap_ = testing::WriteWrapKeys(dir_);
  std::string keystore_ = dir_.File("nested/dir/keys.vks");

  // extra is pasted in right after the key id, inside the encryption object, so it has to begin
  // with its own comma, as in ,"dek":"...".
  std::string Body(uint32_t keyID, std::string_view extra = "") const {
    return R"({"keystore_path":)" + Quoted(keystore_) + R"(,"encryption":{"wrap_key_path":)" + Quoted(wrap_.pkixPem) +
           R"(,"key_id":)" + std::to_string(keyID) + std::string(extra) + "}}";
  }

  // Generate runs the worker and checks its success response exactly.
  void Generate(const std::string& body, uint32_t keyID) const {
    // A failed ASSERT here leaves only Generate; the calling test carries on with whatever the
    // keystore then holds.
    auto run = RunWorker(RequestFrame("generate_keystore", body));
    ASSERT_EQ(run.exit_code, 0);
    auto r = ParseResponse(run.out);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->metaJson, R"({"proto":"stdio-ipc","proto_version":1,"type":"response","id":"req-1",)"
                           R"("content_type":"application/json","status":"ok"})");
    EXPECT_EQ(AsChars(r->body), R"({"key_id":)" + std::to_string(keyID) + "}");
  }

  // Returns a value, so ASSERT macros cannot be used. A missing or unparsable file is recorded as
  // a failure and gives an empty set of entries.
  encrypt::WrappedDEKEntries Entries() const {
    auto data = platform::ReadFile(keystore_);
    EXPECT_TRUE(data);
    if (!data) return {};
    auto parsed = encrypt::ParseWrappedDEKKeystoreBytes(*data);
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed ? parsed->entries : encrypt::WrappedDEKEntries{};
  }
};

TEST_F(GenerateKeystoreProcessTest, CreatesTheDirectoryAndAOneEntryFile) {
  Generate(Body(7), 7);
  auto data = platform::ReadFile(keystore_);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 278u);  // 9 + 8 + a 261-byte wrapped key
  EXPECT_EQ(Bytes(data->begin(), data->begin() + 9), (Bytes{'V', 'K', 'S', '1', 1, 1, 0, 0, 0}));
  EXPECT_EQ(LoadU32Le(data->data() + 9), 7u);
  // Skips the 9-byte header, 8 bytes of entry prefix and 5 bytes ahead of the ciphertext: 278 - 22
  // leaves 256 bytes, one RSA block for a 2048-bit key.
  auto dek = testing::RsaOaepSha256Decrypt(RsaKey().pkey.get(), ByteView(*data).subspan(9 + 8 + 5));
  ASSERT_TRUE(dek);
  // The request named no dek, so the worker made this one itself.
  EXPECT_EQ(dek->size(), 32u);
}

TEST_F(GenerateKeystoreProcessTest, EntriesAreOrderedAndReplacedByKeyID) {
  for (uint32_t id : {7u, 3u, 5u}) Generate(Body(id), id);
  auto data = platform::ReadFile(keystore_);
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 9u + 3 * 269);
  // The entry count is a little-endian 32-bit number at offset 5, right before the first entry.
  EXPECT_EQ(LoadU32Le(data->data() + 5), 3u);
  const uint32_t order[] = {3, 5, 7};
  // An entry takes 8 + 261 = 269 bytes, so the ids sit at offsets 9, 278 and 547. They were saved
  // as 7, 3, 5 and must be stored in ascending order.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(LoadU32Le(data->data() + 9 + i * 269), order[i]);

  const auto before = Entries();
  Generate(Body(5), 5);
  const auto after = Entries();
  ASSERT_EQ(after.size(), 3u);
  // Only entry 5 may change; the other two have to survive the rewrite byte for byte.
  EXPECT_NE(after.at(5).WrappedDEKRaw, before.at(5).WrappedDEKRaw);
  EXPECT_EQ(after.at(3).WrappedDEKRaw, before.at(3).WrappedDEKRaw);
  EXPECT_EQ(after.at(7).WrappedDEKRaw, before.at(7).WrappedDEKRaw);
}

TEST_F(GenerateKeystoreProcessTest, GivenDataKeyIsWhatTheEntryUnwrapsTo) {
  Bytes dek(32);
  for (size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<uint8_t>(255 - i);
  const std::string extra = R"(,"dek":")" + EncodeBase64(dek) + "\"";
  Generate(Body(9, extra), 9);
  const Bytes first = Entries().at(9).WrappedDEKRaw;
  Generate(Body(9, extra), 9);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries.at(9);
  // OAEP padding is random, so wrapping the same key twice gives different bytes. That tells a new
  // save from a kept entry, and it is why the key itself is compared only after unwrapping.
  EXPECT_NE(entry.WrappedDEKRaw, first) << "the second save replaces the first, freshly wrapped";
  EXPECT_EQ(entry.Wrapped.WrapAlg, 16);
  auto unwrapped = testing::RsaOaepSha256Decrypt(RsaKey().pkey.get(), entry.Wrapped.Ct);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(*unwrapped, dek);
}

TEST_F(GenerateKeystoreProcessTest, Failures) {
  // Made by hand because the corrupt file has to be in place before the worker runs.
  ASSERT_TRUE(platform::MkdirAll(platform::Dir(keystore_), 0755));
  const Bytes corrupt = ToBytes("VKS1\x01\x02\x00\x00\x00");  // declares 2 entries, holds none
  ASSERT_TRUE(platform::WriteFile(keystore_, corrupt, 0644));
  auto run = RunWorker(RequestFrame("generate_keystore", Body(4)));
  EXPECT_TRUE(IsErrorResponse(run, "req-1", "APP.KEYSTORE_WRITE_FAILED", "failed to write keystore"));
  EXPECT_EQ(*platform::ReadFile(keystore_), corrupt) << "a corrupt keystore is never overwritten";

  struct Case {
    const char* name;
    std::string body;
    IPCError want;
  };
  // A regular file used as a parent directory: nothing can be created below it, which forces the
  // write to fail.
  const std::string blocked = dir_.File("file");
  ASSERT_TRUE(platform::WriteFile(blocked, AsBytes("x"), 0644));
  auto body = [&](std::string_view path, std::string_view enc) {
    return R"({"keystore_path":)" + Quoted(path) + R"(,"encryption":{"key_id":3,)" + std::string(enc) + "}}";
  };
  // In the row where the DER key wins, the write error is the proof: had the worker turned to the
  // missing key file, it would have reported a failed key read instead.
  const Case cases[] = {
      {"ec key", body(dir_.File("a.vks"), R"("wrap_key_path":)" + Quoted(wrap_.ecPem)), ipc::kInvalidEncryptionKey},
      {"ec der", body(dir_.File("a.vks"), R"("wrap_key":")" + wrap_.ecB64 + "\""), ipc::kInvalidEncryptionKey},
      {"missing key file", body(dir_.File("a.vks"), R"("wrap_key_path":)" + Quoted(wrap_.missing)),
       ipc::kEncryptionKeyReadFailed},
      {"der wins over a missing file",
       body(blocked + "/sub/a.vks", R"("wrap_key":")" + wrap_.pkcs1B64 + R"(","wrap_key_path":)" + Quoted(wrap_.missing)),
       ipc::kKeystoreWriteFailed},
      {"no request", "{}", ipc::kMissingKeystorePath},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsErrorResponse(RunWorker(RequestFrame("generate_keystore", c.body)), "req-1", c.want.Code,
                                c.want.Message))
        << c.name;
  }
}

// Each worker is a separate process that has to read the keystore, add its entry and write it
// back. If two of them overlapped unguarded, the later write would drop the other's entry and the
// count would fall below 12.
TEST_F(GenerateKeystoreProcessTest, ConcurrentWorkersKeepEveryEntry) {
  constexpr uint32_t kWorkers = 12;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. The -1 makes a run that stored no exit code fail the check.
  std::vector<int> exitCodes(kWorkers, -1);
  std::vector<std::string> bodies(kWorkers);
  for (uint32_t i = 0; i < kWorkers; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto run = RunWorker(RequestFrame("generate_keystore", Body(i + 1)));
      auto r = ParseResponse(run.out);
      exitCodes[i] = run.exit_code;
      // An unparsable response leaves the slot empty, and the comparison after the join reports
      // it.
      if (r) bodies[i] = std::string(AsChars(r->body));
    });
  }
  for (auto& t : threads) t.join();
  for (uint32_t i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(exitCodes[i], 0);
    EXPECT_EQ(bodies[i], R"({"key_id":)" + std::to_string(i + 1) + "}");
  }
  const auto entries = Entries();
  EXPECT_EQ(entries.size(), kWorkers);
  for (uint32_t i = 1; i <= kWorkers; ++i) EXPECT_TRUE(entries.count(i)) << i;
}

}  // namespace
}  // namespace qarn::worker
