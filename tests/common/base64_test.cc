#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qarn {
namespace {

TEST(Base64Test, EncodesRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(EncodeBase64(AsBytes(plain)), encoded);
    Result<Bytes> back = DecodeBase64(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(AsChars(*back), plain);
  }
  const Bytes high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(EncodeBase64(high), "+/+/");
}

TEST(Base64Test, DecodesWithLineBreaksAnywhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QU\nJD", "ABC"},
      {"QUJD\r\n", "ABC"},
      {"\r\nQ\rU\nI\r=\n", "AB"},
      {"QQ=\n=", "A"},
      {"QQ==\r\n\r\n", "A"},
      {"\n\n", ""},
      {"QR==", "A"},  // unused low bits need not be zero
      {"QUJ=", "AB"},
  };
  for (const auto& [text, want] : cases) {
    Result<Bytes> got = DecodeBase64(text);
    ASSERT_TRUE(got) << ::testing::PrintToString(text) << ": " << got.error().message;
    EXPECT_EQ(AsChars(*got), want);
  }
}

TEST(Base64Test, RejectsMalformedTextAtTheOffendingByte) {
  const std::string long_prefix(400, 'A');
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"QQ", 0},          // missing padding: the start of the quantum
      {"QUJDQ", 4},
      {"QU\nJ", 1},       // the start is counted back over alphabet characters
      {"QQ=", 3},         // second '=' missing at the end
      {"QQ=\n", 4},
      {"QQ=A", 2},
      {"=", 0},
      {"QUJD=", 4},
      {"QUJD\n=", 5},
      {"Q===", 1},
      {"QUJ==", 4},       // data after padding
      {"QQ==QQ==", 4},
      {"QQ== ", 4},
      {"QU JD", 2},       // spaces are not skipped
      {"QUJ\tD", 3},
      {"QUJ-", 3},        // URL-safe alphabet is not accepted
      {"QUJ_", 3},
      {"\xffQQQ", 0},
      {long_prefix + "QU*D", 402},
      {long_prefix + "\nQQ=", 404},
  };
  for (const auto& [text, offset] : cases) {
    Result<Bytes> got = DecodeBase64(text);
    ASSERT_FALSE(got) << ::testing::PrintToString(text);
    EXPECT_EQ(got.error().message, "illegal base64 data at input byte " + std::to_string(offset))
        << ::testing::PrintToString(text);
  }
}

TEST(Base64Test, RoundTripsEveryLengthWithAndWithoutLineBreaks) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 200; ++len) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string text = EncodeBase64(data);
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    Result<Bytes> back = DecodeBase64(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);

    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += 7) wrapped += text.substr(i, 7) + "\r\n";
    back = DecodeBase64(wrapped);
    ASSERT_TRUE(back) << wrapped;
    EXPECT_EQ(*back, data);
  }
}

// The AVX2 runs against the scalar reference, and decoding in place against
// decoding into a new buffer: every byte value at every position of a text
// long enough for two wide steps, and texts long enough to cross the
// decoder's internal block, must decode (or fail) alike.
TEST(Base64Test, WideRunsAgreeWithTheScalarReference) {
  struct LevelReset {
    ~LevelReset() { internal::SetBase64Level(internal::Base64Level::kAvx2); }
  } reset;
  auto both = [](const std::string& text) {
    internal::SetBase64Level(internal::Base64Level::kScalar);
    Result<Bytes> ref = DecodeBase64(text);
    internal::SetBase64Level(internal::Base64Level::kAvx2);
    Result<Bytes> got = DecodeBase64(text);
    ASSERT_EQ(ref.has_value(), got.has_value()) << text;
    std::string inPlace = text;
    Result<size_t> n = DecodeBase64InPlace(inPlace);
    ASSERT_EQ(ref.has_value(), n.has_value()) << text;
    if (ref) {
      EXPECT_EQ(*ref, *got) << text;
      EXPECT_EQ(*ref, Bytes(inPlace.begin(), inPlace.begin() + static_cast<std::ptrdiff_t>(*n))) << text;
    } else {
      EXPECT_EQ(ref.error().message, got.error().message) << text;
      EXPECT_EQ(ref.error().message, n.error().message) << text;
    }
  };
  Bytes data(48);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  const std::string text = EncodeBase64(data);  // 64 characters, no padding
  for (size_t pos = 0; pos < text.size(); ++pos) {
    for (int c = 0; c < 256; ++c) {
      std::string t = text;
      t[pos] = static_cast<char>(c);
      both(t);
    }
    both(text.substr(0, pos) + "\r\n" + text.substr(pos));
  }
  Bytes big(40000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  const std::string bigText = EncodeBase64(big);
  both(bigText);
  both(bigText.substr(0, bigText.size() - 4) + "A===");
  std::string wrapped;
  for (size_t i = 0; i < bigText.size(); i += 76) wrapped += bigText.substr(i, 76) + "\r\n";
  both(wrapped);
}

// The progress form against the plain in-place decode, at both levels: the
// same bytes or error, growing reports about `step` apart, and every byte a
// report calls final already holds its final value then.
TEST(Base64Test, InPlaceProgressReportsOnlyFinalBytes) {
  struct LevelReset {
    ~LevelReset() { internal::SetBase64Level(internal::Base64Level::kAvx2); }
  } reset;
  Bytes big(20000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  const std::string text = EncodeBase64(big);
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  std::string badLate = text;
  badLate[text.size() - 40] = '.';
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"whole quanta", text},
      {"padded", EncodeBase64(ByteView(big).first(19999))},
      {"line breaks", wrapped},
      {"a bad byte near the end", badLate},
      {"short", "QUJD"},
      {"empty", ""},
  };
  for (const auto level : {internal::Base64Level::kScalar, internal::Base64Level::kAvx2}) {
    internal::SetBase64Level(level);
    for (const auto& t : texts) {
      for (const size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(std::string(t.name) + ", step " + std::to_string(step));
        std::string ref = t.text;
        const Result<size_t> want = DecodeBase64InPlace(ref);
        std::string work = t.text;
        std::vector<size_t> reports;
        Bytes seen;  // the bytes each report added, as they were then
        const Result<size_t> got = DecodeBase64InPlace(work, step, [&](size_t n) {
          const size_t from = reports.empty() ? 0 : reports.back();
          seen.insert(seen.end(), work.begin() + static_cast<std::ptrdiff_t>(from),
                      work.begin() + static_cast<std::ptrdiff_t>(n));
          reports.push_back(n);
        });
        ASSERT_EQ(want.has_value(), got.has_value());
        if (!want) {
          EXPECT_EQ(want.error().message, got.error().message);
        } else {
          ASSERT_EQ(*want, *got);
          EXPECT_EQ(ref.substr(0, *want), work.substr(0, *got));
        }
        size_t last = 0;
        for (const size_t n : reports) {
          EXPECT_GE(n, last + step);
          EXPECT_LE(n, last + step + 24);  // a wide step adds 24 bytes at once
          last = n;
        }
        if (want && !reports.empty()) {
          EXPECT_LT(last, *want);  // the whole result is not reported
        }
        EXPECT_EQ(AsChars(seen), ref.substr(0, seen.size()));
      }
    }
  }
}

}  // namespace
}  // namespace qarn
