/*
 * Checks which texts pass as metric names and tag values, first against hand-picked strings with
 * known verdicts, then by trying byte values one after another. The public checks and the table
 * versions must both give the listed verdicts, which pins the tables down. The vector versions are
 * then compared with the tables, so they rest on those earlier tests for their correctness.
 */
#include "services/metrics_codec/chars.h"

#include <string>

#include <gtest/gtest.h>

namespace qarn::metrics_codec {
namespace {

struct Case {
  std::string text;
  bool name;
  bool tag_value;
};

TEST(Chars, NamesAndTagValues) {
  // A text of 255 bytes passes and one of 256 fails, as does the empty string. A space is accepted
  // inside a tag value but not at either end of it.
  const Case cases[] = {
      {"", false, false},
      {"a", true, true},
      {"cpu.usage_pct", true, true},
      {"disk:/var%-x", true, true},
      {std::string(255, 'a'), true, true},
      {std::string(256, 'a'), false, false},
      {"a b", false, true},
      {" x", false, false},
      {"x ", false, false},
      {" ", false, false},
      {"x!#$&'+;=?@[\\]^`~", false, true},
      {"a\"b", false, false},
      {"a,b", false, false},
      {"a*b", false, false},
      {"a(b)", false, false},
      {"a<b>", false, false},
      {"a{b}", false, false},
      {"a|b", false, false},
      {"a\x7f", false, false},
      {"caf\xc3\xa9", false, false},
      {std::string("a\0b", 3), false, false},
      // Long enough for the vector path, with the fault in the overlapping tail.
      {"abcdefghijklmnopq", true, true},
      {"abcdefghijklmnop,", false, false},
      {"abcdefghijklmnop ", false, false},
      {"abcdefghijklmn op", false, true},
      {"@abcdefghijklmnop", false, true},
      {"[abcdefghijklmnop", false, true},
      {std::string(40, '_') + "{", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidName(c.text), c.name);
    EXPECT_EQ(IsValidTagValue(c.text), c.tag_value);
    EXPECT_EQ(detail::IsValidNameTable(c.text), c.name);
    EXPECT_EQ(detail::IsValidTagValueTable(c.text), c.tag_value);
  }
}

TEST(Chars, TagValueAllowsExactlyItsPunctuation) {
  const std::string allowed = " !#$%&'+-./:;=?@[\\]^_`~";
  int punct = 0;
  for (int c = 0; c < 256; ++c) {
    // Depending on the locale, isalnum may accept bytes above 0x7f, so the second test keeps the
    // expectation to ASCII.
    const bool alnum = std::isalnum(c) && c < 0x80;
    // The byte sits between two letters because a space at either end would be refused for its
    // position.
    const std::string s = std::string("a") + char(c) + "a";
    const bool want = alnum || allowed.find(char(c)) != std::string::npos;
    EXPECT_EQ(detail::IsValidTagValueTable(s), want) << c;
    if (want && !alnum) ++punct;
  }
  EXPECT_EQ(punct, 23);
}

// Every byte value at every position of strings long enough for the vector
// path, including the tail block that overlaps the one before it.
TEST(Chars, VectorPathAgreesWithTables) {
  // The lengths lie at or next to multiples of 16, and 255 is the longest valid text. They add up
  // to 431 positions, so 256 byte values give 110,336 strings for each pair of functions.
  for (size_t len : {16u, 17u, 31u, 32u, 33u, 47u, 255u}) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (int c = 0; c < 256; ++c) {
        std::string s(len, 'k');
        s[pos] = char(c);
        ASSERT_EQ(detail::IsValidNameSimd(s), detail::IsValidNameTable(s)) << len << " " << pos << " " << c;
        ASSERT_EQ(detail::IsValidTagValueSimd(s), detail::IsValidTagValueTable(s))
            << len << " " << pos << " " << c;
      }
    }
  }
}

}  // namespace
}  // namespace qarn::metrics_codec
