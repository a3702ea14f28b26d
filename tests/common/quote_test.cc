#include "common/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace qarn {
namespace {

// Quoted values in notices (metric names in "[WARN] Flush ..." lines, the
// SDK's vendor tags): nothing inside may end the quotes or the line, and
// text that is not UTF-8 shows byte by byte.
TEST(QuotedTextTest, EscapesWhatWouldBreakTheLineAndKeepsUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"req", "\"req\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nnext", "\"line\\nnext\""},
      {"\t\r\a\b\f\v", "\"\\t\\r\\a\\b\\f\\v\""},
      {std::string("nul\0", 4) + "\x1f\x7f", "\"nul\\x00\\x1f\\x7f\""},
      // Well-formed UTF-8 of two, three and four bytes stays as it is; the
      // C1 controls (NEL among them) are escaped as characters.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xc2\x85\xc2\x9f\xc2\xa0", "\"\\u0085\\u009f\xc2\xa0\""},
      // Not UTF-8: stray and cut-off bytes, overlong forms, surrogates and
      // values past U+10FFFF go byte by byte.
      {"\xff\x80", "\"\\xff\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xc0\xaf\xe0\x80\xaf", "\"\\xc0\\xaf\\xe0\\x80\\xaf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace qarn
