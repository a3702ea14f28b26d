/*
 * Pins the exact bytes the JSON writer produces and checks some of that output against the reader.
 * The escaping cases compare single strings with literals, and a round trip then parses quoted
 * text back to show that nothing is lost. The later tests chain builder calls into a nested object
 * and encode a sorted string map, so they rest on the same quoting rules.
 */
#include "worker/json/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json/json_text.h"
#include "worker/json/reader.h"

namespace qarn::json {
namespace {

using namespace std::string_literals;
using qarn::testing::Quoted;

TEST(WriterTest, EscapesStringsByteForByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text / with slash", R"("plain text / with slash")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f"s + '\0', R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      // Each byte that does not start a well-formed sequence is replaced.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Quoted(in), want) << ::testing::PrintToString(in);
  }
}

TEST(WriterTest, QuotedOutputReadsBackAsTheSameText) {
  std::string all;
  // Starting at 0 puts a NUL first, so any step that treated the text as a C string would lose
  // everything after it.
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  // Only well-formed sequences fit here, since a replaced byte would read back as U+FFFD.
  all += "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80";
  Result<Value> v = Parse(Quoted(all));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), all);
}

TEST(WriterTest, WritesCompactStructures) {
  Writer w;
  // The minimum 64-bit value is written as a subtraction because 9223372036854775808 alone does
  // not fit a signed literal.
  w.BeginObject()
      .Key("proto").String("stdio-ipc")
      .Key("proto_version").Int(1)
      .Key("n").Int(-9223372036854775807LL - 1)
      .Key("u").Uint(18446744073709551615ULL)
      .Key("list").BeginArray().Bool(true).Null().BeginObject().EndObject().BeginArray().EndArray().EndArray()
      .Key("error").BeginObject().Key("code").String("X.Y").Key("message").String("a<b").EndObject()
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"proto":"stdio-ipc","proto_version":1,"n":-9223372036854775808,)"
            R"("u":18446744073709551615,"list":[true,null,{},[]],)"
            R"("error":{"code":"X.Y","message":"a\u003cb"}})");
  EXPECT_TRUE(validateStrictJSONBytes(w.str()));
}

TEST(WriterTest, EncodesStringMapsWithSortedKeys) {
  EXPECT_EQ(EncodeStringMap({}), "{}");
  // "a\nb" sorts before "alpha" because the raw newline (0x0A) is compared, not its escaped form.
  const std::map<std::string, std::string> m = {
      {"zeta", "1"}, {"Alpha", "2"}, {"alpha", "<&>"}, {"\xc3\xa9", "\xff"}, {"a\nb", ""}};
  // std::map orders keys by bytes: upper case before lower case, UTF-8 last.
  EXPECT_EQ(EncodeStringMap(m),
            R"({"Alpha":"2","a\nb":"","alpha":"\u003c\u0026\u003e","zeta":"1",)"
            "\"\xc3\xa9\":\"\\ufffd\"}");
}

}  // namespace
}  // namespace qarn::json
