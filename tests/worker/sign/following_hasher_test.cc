// FollowingHasher against a real in-place decode on its own thread: the
// state it hands over is the hash of the bytes it says it covers, whichever
// start it guessed, and it hands nothing over for another range, after a
// failed decode, or twice.
#include "worker/sign/following_hasher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "worker/sign/signer_factory.h"
#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::sign {
namespace {

using qarn::testing::Hex;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return b;
}

// insertLineBreaks puts CR LF after every 76 characters.
std::string insertLineBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

// hashFollowingDecode decodes `text` in place with a hasher following, as
// sign_data does, and asks for the range the signer would hash.
struct Followed {
  Result<size_t> decoded;
  std::optional<PrehashedPayload> taken;
  std::string buffer;
};
Followed hashFollowingDecode(std::string text, size_t expectedSize, bool ownPrefix) {
  Followed f{0, std::nullopt, std::move(text)};
  auto* out = reinterpret_cast<const uint8_t*>(f.buffer.data());
  FollowingHasher hasher(out, expectedSize);
  f.decoded = DecodeBase64InPlace(f.buffer, 4096, [&](size_t n) { hasher.Publish(n); });
  if (!f.decoded) {
    hasher.Abandon();
    f.taken = hasher.Take(ByteView(out, 0));
    return f;
  }
  hasher.Finish(*f.decoded);
  const size_t start = ownPrefix ? 4 : 0;
  f.taken = hasher.Take(ByteView(out + start, *f.decoded - start));
  EXPECT_FALSE(hasher.Take(ByteView(out + start, *f.decoded - start))) << "handed over twice";
  return f;
}

TEST(FollowingHasherTest, HashesWhatTheDecoderMadeFromTheGuessedStart) {
  constexpr size_t kSize = 300 * 1024 + 2;
  Bytes prefixed = pattern(kSize);
  StoreU32Le(prefixed.data(), static_cast<uint32_t>(kSize));
  struct Case {
    const char* name;
    Bytes data;
    bool lineBreaks;
    bool ownPrefix;  // the range the signer asks for
    bool handedOver;
  } cases[] = {
      {"plain data", pattern(kSize), false, false, true},
      {"data with its own length", prefixed, false, true, true},
      {"plain data with line breaks", pattern(kSize), true, false, true},
      // The text is longer than its data, so the length is not recognised
      // and the hash starts at the first byte, not where the signer starts.
      {"own length behind line breaks", prefixed, true, true, false},
      {"a tiny output", pattern(2), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = EncodeBase64(c.data);
    if (c.lineBreaks) text = insertLineBreaks(text);
    const size_t expected = text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0);
    Followed f = hashFollowingDecode(text, expected, c.ownPrefix);
    ASSERT_TRUE(f.decoded);
    ASSERT_EQ(*f.decoded, c.data.size());
    ASSERT_EQ(f.taken.has_value(), c.handedOver);
    if (!f.taken) continue;
    const size_t start = c.ownPrefix ? 4 : 0;
    EXPECT_EQ(f.taken->begin, reinterpret_cast<const uint8_t*>(f.buffer.data()) + start);
    EXPECT_EQ(f.taken->size, c.data.size() - start);
    const crypto::Digest got = f.taken->state.Finish();
    EXPECT_EQ(Hex(got), Hex(testing::Sha256Of(ByteView(c.data).subspan(start))));
  }
}

TEST(FollowingHasherTest, HandsNothingOverAfterAFailedDecode) {
  std::string text = EncodeBase64(pattern(200 * 1024));
  text[text.size() - 10] = '*';
  Followed f = hashFollowingDecode(text, text.size() / 4 * 3, false);
  ASSERT_FALSE(f.decoded);
  EXPECT_FALSE(f.taken);
}

TEST(FollowingHasherTest, StopsWhenDroppedBeforeTheDecodeEnds) {
  // Half the output published, then the hasher goes away: its thread must
  // end although the output never completes.
  std::string text = EncodeBase64(pattern(64 * 1024));
  auto* out = reinterpret_cast<const uint8_t*>(text.data());
  FollowingHasher hasher(out, 64 * 1024);
  hasher.Publish(32 * 1024);
}

// The signer with a hasher following the decode of its data, as sign_data
// runs it: the same bytes as SignData, for fresh data and for data whose old
// block is overwritten in the bytes the hasher was reading.
TEST(FollowingHasherTest, SignerGivesTheBytesOfSignDataWithTheHasherFollowing) {
  std::vector<SignerOption> opts{WithSignerAlgorithm(SignAlgorithmRSAPKCS1v15SHA256),
                                 WithSignerPrivateKey(testing::RsaKey()), WithSigningKeyID(7)};
  auto signer = NewSigner(opts);
  ASSERT_TRUE(signer);
  auto signedOnce = (*signer)->SignData(Background(), pattern(200 * 1024));
  ASSERT_TRUE(signedOnce);
  const std::vector<SignOption> none, overwrite{WithOverwriteSignature()};
  const struct {
    const char* name;
    Bytes data;
    const std::vector<SignOption>& options;
  } cases[] = {
      {"fresh data", pattern(200 * 1024), none},
      {"an old block overwritten", *signedOnce, overwrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = (*signer)->SignData(Background(), c.data, c.options);
    ASSERT_TRUE(want);
    const std::string text = EncodeBase64(c.data);
    std::string buffer = std::string(9, '{') + text + std::string(4096, ' ');
    auto* out = reinterpret_cast<uint8_t*>(buffer.data()) + 9;
    FollowingHasher hasher(out, c.data.size());
    auto n = DecodeBase64InPlace(std::span<char>(buffer.data() + 9, text.size()), 1024,
                                 [&](size_t done) { hasher.Publish(done); });
    ASSERT_TRUE(n);
    hasher.Finish(*n);
    std::vector<SignOption> options = c.options;
    options.push_back(WithPrehashedPayload(hasher.Source()));
    auto got = (*signer)->SignDataInBuffer(Background(), std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()),
                                           9, *n, options);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Hex(got->bytes()), Hex(*want));
  }
}

}  // namespace
}  // namespace qarn::sign
