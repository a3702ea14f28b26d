/*
 * Pins down the grammar, error reports and decoded values of the JSON reader. Syntax cases go
 * through ExpectBoth, which runs the validator and the tree-building parser on the same text and
 * applies one check to both results. Other tests walk the parsed tree to check order, number text
 * and unescaping. ParseInPlace is held to the results of Parse, with added checks on where its
 * strings live, since it decodes over the caller's buffer. Nesting and size tests use generated
 * texts to reach the depth limit and long strings.
 */
#include "worker/json/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/json/json_text.h"

namespace qarn::json {
namespace {

using namespace std::string_literals;
using qarn::testing::Nested;

// Both entry points share one grammar, so every case is checked against both.
void ExpectBoth(const std::string& text, const std::function<void(const Status&)>& check) {
  // The trace stays active for both checks and names the input on failure. It is cut to 80 bytes
  // because some generated texts are very long, and PrintToString makes control bytes readable.
  SCOPED_TRACE(::testing::Message() << "input: " << ::testing::PrintToString(text.substr(0, 80)));
  check(validateStrictJSONBytes(text));
  Result<Value> parsed = Parse(text);
  // Drops the parsed value and keeps just success or the error, so the callback written for the
  // validator's Status also fits the parser's result.
  check(parsed ? Status() : Status(tl::unexpected<Error>(parsed.error())));
}

TEST(ReaderTest, AcceptsExactlyOneValue) {
  const std::vector<std::string> valid = {
      "{}", "[]", "\"\"", "0", "-0", "-0.5e+10", "1E-2", "12.75E+0",
      "1e999", "-1e-999", "123456789012345678901234567890123456789",
      "true", "false", "null", " \t\r\n{\"a\":[1,{\"b\":null}]} \n",
      "\"\\u00e9\\ud83d\\ude00\"", "\"\\ud800\"",  // lone surrogates are syntax-valid
      "\"\xff\xfe\"",                             // ill-formed UTF-8 is not rejected
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "[1,2]", "{\"a\":1,\"a\":2}",
      "[[[[[]]]]]", "{\"\":{\"\":[]}}", "\"\x7f\"",
  };
  for (const std::string& text : valid) {
    // The streamed message is evaluated only when the expectation fails, so error() is not read
    // from a successful Status.
    ExpectBoth(text, [](const Status& st) { EXPECT_TRUE(st) << st.error().message; });
  }
}

// One rejected text with the full report expected for it. An empty offset means that the error
// must carry no position, as with input that ends too early.
struct ErrorCase {
  std::string text;
  std::string message;
  ErrorKind kind;
  std::optional<uint64_t> offset;
};

TEST(ReaderTest, ReportsErrorsWithKindAndOffset) {
  const ErrorKind kSyntax = ErrorKind::kSyntax;
  // Text after the first value is read as one more value, and that decides the error: "{} [" is
  // cut short, "{} {}" has extra data, and "{} x" is a syntax error. In "\"a\"\"b\" x" the second
  // value is complete, so the x is not reported. Likewise "01" is 0 followed by a second value,
  // while inside an array the same 1 is a bad character after an element.
  const std::vector<ErrorCase> cases = {
      {"", "EOF", ErrorKind::kEof, std::nullopt},
      {"  \n\t\r ", "EOF", ErrorKind::kEof, std::nullopt},
      // Text that ends inside a value.
      {"[", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"{\"a\":", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"{\"a\"", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"{\"a\":1,", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"[1,2 ", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"\"abc", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"\"ab\\", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"\"\\u12", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"-", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"1.", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"1e", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"1e+", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"fals", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      {"{} [", "unexpected EOF", ErrorKind::kUnexpectedEof, std::nullopt},
      // A second value after the first.
      {"{} {}", "extra trailing data", ErrorKind::kGeneric, std::nullopt},
      {"1 2", "extra trailing data", ErrorKind::kGeneric, std::nullopt},
      {"01", "extra trailing data", ErrorKind::kGeneric, std::nullopt},
      {"nullnull", "extra trailing data", ErrorKind::kGeneric, std::nullopt},
      {"\"a\"\"b\" x", "extra trailing data", ErrorKind::kGeneric, std::nullopt},
      // Trailing text that is not a value fails at its first bad byte.
      {"{} x", "invalid character 'x' looking for beginning of value", kSyntax, 4},
      {"{}}", "invalid character '}' looking for beginning of value", kSyntax, 3},
      {"truex", "invalid character 'x' looking for beginning of value", kSyntax, 5},
      {"1 [x", "invalid character 'x' looking for beginning of value", kSyntax, 4},
      {"[1,2]\0"s, "invalid character '\\x00' looking for beginning of value", kSyntax, 6},
      // The offset counts bytes up to and including the offending one.
      {"[1,\n x", "invalid character 'x' looking for beginning of value", kSyntax, 6},
      {"[1 2]", "invalid character '2' after array element", kSyntax, 4},
      {"[01]", "invalid character '1' after array element", kSyntax, 3},
      {"{\"a\" 1}", "invalid character '1' after object key", kSyntax, 6},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", kSyntax, 8},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", kSyntax, 2},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", kSyntax, 8},
      {"[1,]", "invalid character ']' looking for beginning of value", kSyntax, 4},
      {"+1", "invalid character '+' looking for beginning of value", kSyntax, 1},
      {".5", "invalid character '.' looking for beginning of value", kSyntax, 1},
      {"NaN", "invalid character 'N' looking for beginning of value", kSyntax, 1},
      {"'a'", "invalid character '\\'' looking for beginning of value", kSyntax, 1},
      {"[1.]", "invalid character ']' after decimal point in numeric literal", kSyntax, 4},
      {"[1e]", "invalid character ']' in exponent of numeric literal", kSyntax, 4},
      {"[1e+x]", "invalid character 'x' in exponent of numeric literal", kSyntax, 5},
      {"[-a]", "invalid character 'a' in numeric literal", kSyntax, 3},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')", kSyntax, 5},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", kSyntax, 4},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')", kSyntax, 5},
      {"\"a\x01\"", "invalid character '\\x01' in string literal", kSyntax, 3},
      {"\"a\tb\"", "invalid character '\\t' in string literal", kSyntax, 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", kSyntax, 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", kSyntax, 6},
      {"\"\\ud800\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape", kSyntax, 12},
      // Bytes outside ASCII are shown as the code point of the same number.
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value", kSyntax, 1},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value", kSyntax, 1},
      {"\x80", "invalid character '\\u0080' looking for beginning of value", kSyntax, 1},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value", kSyntax, 1},
  };
  for (const ErrorCase& c : cases) {
    ExpectBoth(c.text, [&c](const Status& st) {
      // ASSERT_FALSE returns from this lambda alone. If the text is wrongly accepted, the lines
      // that read error() are skipped and the remaining cases still run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.message);
      EXPECT_EQ(st.error().kind, c.kind);
      EXPECT_EQ(st.error().offset, c.offset);
    });
  }
}

// Long string bodies are skipped in blocks; a bad byte must be found at the
// same place wherever it falls relative to a block.
TEST(ReaderTest, FindsControlBytesAtEveryPositionInLongStrings) {
  // Lengths 0 to 69 move the end of the body across the 16, 32 and 64 byte marks, so both block
  // skipping and the leftover bytes are exercised.
  for (size_t len = 0; len < 70; ++len) {
    const std::string body(len, 'a');
    ExpectBoth("\"" + body + "\"", [](const Status& st) { EXPECT_TRUE(st); });
    ExpectBoth("\"" + body + "\x1f\"", [len](const Status& st) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "invalid character '\\x1f' in string literal");
      // The opening quote is byte 1 and the body takes len bytes, so the control byte is number
      // len + 2. With an empty body that is 2.
      EXPECT_EQ(st.error().offset, len + 2);
    });
    ExpectBoth("\"" + body + "\\q\"", [len](const Status& st) {
      ASSERT_FALSE(st);
      // The backslash is byte len + 2, but the error belongs to the character after it, which
      // makes the escape invalid.
      EXPECT_EQ(st.error().offset, len + 3);
    });
    // Without the closing quote the scan must stop at the end of the text and report truncation,
    // whatever the length.
    ExpectBoth("\"" + body, [](const Status& st) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind, ErrorKind::kUnexpectedEof);
    });
  }
}

TEST(ReaderTest, NestingIsLimitedWithoutExhaustingTheStack) {
  struct Shape {
    std::string open, innermost, close;
  };
  // Arrays and objects are both tried, since each adds a level. The object shape needs a key
  // before each nested value, so its opening text is five bytes long, not one.
  for (const Shape& shape : {Shape{"[", "[]", "]"}, Shape{"{\"a\":", "{}", "}"}}) {
    const std::string& width = shape.open;
    // `innermost` is the deepest container itself.
    ExpectBoth(Nested(kMaxDepth - 1, shape.open, shape.close, shape.innermost), [](const Status& st) {
      EXPECT_TRUE(st) << st.error().message;
    });
    // One more wrapper than the accepted text above, which brings the innermost container to level
    // kMaxDepth + 1.
    const std::string too_deep = Nested(kMaxDepth, shape.open, shape.close, shape.innermost);
    ExpectBoth(too_deep, [&](const Status& st) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "invalid character '" + width.substr(0, 1) + "' exceeded max depth");
      // kMaxDepth copies of the opening text come before the offending bracket, so it is the next
      // byte: kMaxDepth + 1 for arrays and 5 * kMaxDepth + 1 for objects.
      EXPECT_EQ(st.error().offset, uint64_t(kMaxDepth) * width.size() + 1);
    });
  }
  // Only opening brackets: the depth error comes before the end of the text.
  const std::string opens(1000000, '[');
  // The text has no closing brackets, so a reader that went on to the end would report truncation.
  // The offset shows that it stops at the first bracket beyond the limit.
  EXPECT_EQ(validateStrictJSONBytes(opens).error().offset, uint64_t(kMaxDepth) + 1);
}

TEST(ReaderTest, ParsedDeepDocumentIsFreedSafely) {
  Result<Value> v = Parse(Nested(kMaxDepth - 1, "[", "]", "[]"));
  ASSERT_TRUE(v);
  const Value* cur = &*v;
  int depth = 0;
  // Walks down with a loop, so the test itself uses no stack per level. It counts steps between
  // arrays, not arrays: kMaxDepth nested arrays give kMaxDepth - 1 steps, and the empty innermost
  // one ends the loop.
  while (!cur->items().empty()) {
    cur = &cur->items()[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth - 1);
  Value copy = *v;  // copies and destruction of both stay within the stack
  EXPECT_EQ(copy.type(), Value::Type::kArray);
}

TEST(ReaderTest, ParseBuildsValuesInDocumentOrder) {
  Result<Value> v = Parse(R"( {"a":[1,"x",true,null,{"b":-0.5e3}],"a":{},"c":false} )");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_object());
  // This reference and items below point into the tree owned by v, so v must stay alive and
  // unchanged while they are used.
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "a");
  EXPECT_EQ(m[1].first, "a");  // duplicates are kept for the decoder to resolve
  EXPECT_EQ(m[2].first, "c");
  const auto& items = m[0].second.items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].type(), Value::Type::kNumber);
  EXPECT_EQ(items[0].text(), "1");
  EXPECT_EQ(items[1].text(), "x");
  EXPECT_TRUE(items[2].boolean());
  EXPECT_TRUE(items[3].is_null());
  EXPECT_EQ(items[4].members()[0].second.text(), "-0.5e3");  // numbers keep their text
  EXPECT_TRUE(m[1].second.is_object());
  EXPECT_TRUE(m[1].second.members().empty());
  EXPECT_EQ(m[2].second.type(), Value::Type::kBool);
  EXPECT_FALSE(m[2].second.boolean());

  // The number is too large for a double. Parsing still succeeds and returns the exact text, which
  // leaves range checks to whoever converts it.
  Result<Value> big = Parse("1e999");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->text(), "1e999");
}

TEST(ReaderTest, ParseUnescapesStringsAndReplacesIllFormedText) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4e2D")", "\xc3\xa9\xe4\xb8\xad"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00\ud800x")", fffd + fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {"\"h\xc3\xa9llo \xf0\x9f\x98\x80\"", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"\"a\xff" "b\"", "a" + fffd + "b"},
      {"\"\xe2\x82\"", fffd + fffd},              // truncated sequence: one per byte
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},   // encoded surrogate
      {"\"\xc0\xaf\"", fffd + fffd},              // overlong
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"" + std::string(40, 'a') + "\\n" + std::string(40, 'b') + "\xff\"",
       std::string(40, 'a') + "\n" + std::string(40, 'b') + fffd},
      // An escape leaves room for a later replacement character in place.
      {"\"\\u00e9\xff\"", "\xc3\xa9" + fffd},
  };
  for (const auto& [text, want] : cases) {
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->type(), Value::Type::kString);
    EXPECT_EQ(v->text(), want) << text;
    // In place: the same contents, as a NUL-terminated view of the text or,
    // when replacement characters outgrow the bytes they replace, owned.
    std::string buffer = text;
    // Parses a copy because the call overwrites its input and text is needed again below. The
    // buffer must outlive inPlace, whose string may point into it.
    Result<Value> inPlace = ParseInPlace(buffer);
    ASSERT_TRUE(inPlace) << text;
    EXPECT_EQ(inPlace->text(), want) << text;
    if (inPlace->borrowed()) {
      const std::string_view t = inPlace->text();
      // Decoded text starts where the raw body did, just after the opening quote. The terminator
      // fits because the closing quote, at the latest, is free to be overwritten.
      EXPECT_EQ(t.data(), buffer.data() + 1) << text;
      EXPECT_EQ(t.data()[t.size()], '\0') << text;
    } else {
      EXPECT_NE(want.find(fffd), std::string::npos) << text;
    }
    // Keys are unescaped the same way.
    Result<Value> obj = Parse("{" + text + ":0}");
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->members()[0].first, want);
  }
}

TEST(ReaderTest, ParseInPlaceDecodesStringsOverTheText) {
  std::string text = R"({"a":"plain","b":["x\"y",1.5e3,true,null],"c\u0041":"\ud83d\ude00"})";
  // Copied before the call, because ParseInPlace writes decoded strings over text.
  const std::string original = text;
  Result<Value> v = ParseInPlace(text);
  ASSERT_TRUE(v);
  Result<Value> want = Parse(original);
  ASSERT_TRUE(want);
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].second.text(), "plain");
  EXPECT_EQ(m[1].second.items()[0].text(), "x\"y");
  EXPECT_EQ(m[1].second.items()[1].text(), "1.5e3");
  EXPECT_EQ(m[2].first, "cA");
  EXPECT_EQ(m[2].second.text(), "\xf0\x9f\x98\x80");
  // Covers a plain string, one with a short escape and one with a surrogate pair. None of them
  // grows when decoded, so all three must be views whose start lies inside text.
  for (const Value* s : {&m[0].second, &m[1].second.items()[0], &m[2].second}) {
    EXPECT_TRUE(s->borrowed());
    EXPECT_GE(s->text().data(), text.data());
    EXPECT_LT(s->text().data(), text.data() + text.size());
  }
}

TEST(ReaderTest, ParseInPlaceReportsTheSameErrorsAsParse) {
  // The inputs fail at different stages: no value, a cut-off container or string, a bad escape, a
  // bad element, a second value and deep nesting. Some fail after earlier bytes may have been
  // decoded in place, and the reported offset must still refer to the original text.
  const std::string cases[] = {"", " ", "{", R"({"a":"x\q"})", R"(["abc)", "[1,]", R"("a" "b")", "\"\xff",
                               std::string(10001, '[')};
  for (const std::string& text : cases) {
    Result<Value> want = Parse(text);
    ASSERT_FALSE(want) << text;
    // Parse has already run on the untouched text, so its message and offset are the reference for
    // the call that may change the buffer.
    std::string buffer = text;
    Result<Value> got = ParseInPlace(buffer);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, want.error().message) << text;
    EXPECT_EQ(got.error().offset, want.error().offset) << text;
  }
}

TEST(ReaderTest, ParseHandlesALargeEscapedString) {
  std::string body;
  std::string want;
  for (int i = 0; i < 100000; ++i) {
    // Each round adds four escapes that shrink from 12 bytes to 5. For i = 0 that is 18 bytes of
    // JSON for 11 of output, so over 100000 rounds the decoded text falls 700000 bytes behind the
    // source. A slip in copying the plain runs between escapes would show in the final comparison.
    body += "line \\\"" + std::to_string(i) + "\\\"\\n\\u00e9";
    want += "line \"" + std::to_string(i) + "\"\n\xc3\xa9";
  }
  Result<Value> v = Parse("{\"input_json\":\"" + body + "\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members()[0].second.text(), want);
}

}  // namespace
}  // namespace qarn::json
