// Cross-checks the reader against RapidJSON, an independent parser, on
// randomly mutated documents: both must accept and reject the same texts and
// build the same values.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "worker/json/reader.h"
#include "support/json/rapidjson_tokens.h"

namespace qarn::json {
namespace {

constexpr unsigned kRapidFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

bool HasEncodedSurrogate(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

const std::vector<std::string> kSeeds = {
    R"({"proto":"stdio-ipc","proto_version":1,"type":"request","id":"r-1","method":"encode"})",
    R"([1, -2.5, 3e10, 0.0001E-3, true, false, null, "", "a\"b\\c\/d\u00e9\n"])",
    R"({"a":{"b":{"c":[[],[{}],{"d":[1,[2,[3]]]}]}},"e":"\ud83d\ude00"})",
    "  {\n  \"k\" : [ 1 , 2 ] ,\r\n  \"s\" : \"x y\\tz\"\n}\n",
    R"("just a string with \"escapes\" and more text than sixteen bytes")",
    "-0.0e+0",
};

std::string Mutate(std::string s, std::mt19937& rng) {
  static const std::string kAlphabet = "{}[]\",:0123456789-+.eE \t\n\\/bfnrtuaslx\x01";
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    const char c = kAlphabet[rng() % kAlphabet.size()];
    switch (rng() % 4) {
      case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
      case 1: if (pos < s.size()) s.erase(pos, 1); break;
      case 2: if (pos < s.size()) s[pos] = c; break;
      default: s = s.substr(0, pos); break;  // truncation
    }
  }
  return s;
}

TEST(DifferentialTest, AgreesWithRapidJsonOnMutatedDocuments) {
  std::mt19937 rng(20240611);
  int accepted = 0, rejected = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string text = i < static_cast<int>(kSeeds.size()) ? kSeeds[static_cast<size_t>(i)]
                                                                 : Mutate(kSeeds[rng() % kSeeds.size()], rng);
    testing::RapidJsonTokens theirs;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    const rapidjson::ParseResult r = reader.Parse<kRapidFlags>(stream, theirs);
    // RapidJSON stops at an embedded NUL, rejects lone surrogate escapes and
    // exponents beyond the double range even when numbers are kept as text;
    // all three are accepted here by design, so such texts are not compared.
    if (text.find('\0') != std::string::npos ||
        r.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid ||
        r.Code() == rapidjson::kParseErrorNumberTooBig) {
      continue;
    }
    const Status ours = validateStrictJSONBytes(text);
    ASSERT_EQ(bool(ours), !r.IsError())
        << "input: " << ::testing::PrintToString(text) << "\nours: "
        << (ours ? "ok" : ours.error().message) << "\ntheirs: " << rapidjson::GetParseError_En(r.Code());

    const Result<Value> parsed = Parse(text);
    ASSERT_EQ(bool(parsed), bool(ours));
    if (!ours) {
      EXPECT_EQ(parsed.error().message, ours.error().message);
      EXPECT_EQ(parsed.error().offset, ours.error().offset);
      ++rejected;
      continue;
    }
    // RapidJSON passes a lone low surrogate through as its three-byte form;
    // here it becomes U+FFFD, so such values are not compared.
    if (HasEncodedSurrogate(theirs.out)) {
      ++accepted;
      continue;
    }
    testing::RapidJsonTokens mine;
    testing::RenderTokens(*parsed, mine);
    ASSERT_EQ(mine.out, theirs.out) << "input: " << ::testing::PrintToString(text);
    ++accepted;
  }
  // The mutations must exercise both outcomes to mean anything.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(rejected, 1000);
}

}  // namespace
}  // namespace qarn::json
