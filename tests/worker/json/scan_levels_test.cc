// The reader at its SSE2 and AVX2 levels against the scalar reference, on
// texts built to put every kind of stop at every position of a 16- and
// 32-byte block, after every amount of in-place shrinkage (the number of
// escapes before it decides how far behind the read position the decoded
// bytes are written, which picks the copy path).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/json/reader.h"
#include "worker/json/string_scan.h"
#include "worker/json/writer.h"

namespace qarn::json {
namespace {

using internal::ScanLevel;

struct Read {
  bool ok;
  std::string result;  // the value written back, or the error and its offset
};

Read Render(const Result<Value>& v) {
  if (!v) return {false, v.error().message + " @" + std::to_string(v.error().offset.value_or(0))};
  std::string out;
  // Strings are what these texts hold; arrays of them at most.
  if (v->type() == Value::Type::kArray) {
    for (const Value& item : v->items()) AppendQuoted(out, item.text());
  } else if (v->type() == Value::Type::kString) {
    AppendQuoted(out, v->text());
  } else {
    out = "other";
  }
  return {true, out};
}

std::vector<Read> ReadAll(const std::string& text) {
  std::vector<Read> r;
  const Status valid = validateStrictJSONBytes(text);
  r.push_back({valid.has_value(), valid ? "" : valid.error().message + " @" + std::to_string(valid.error().offset.value_or(0))});
  r.push_back(Render(Parse(text)));
  std::string copy = text;
  r.push_back(Render(ParseInPlace(copy)));
  return r;
}

class ScanLevelsTest : public ::testing::Test {
 protected:
  void TearDown() override { internal::SetScanLevel(ScanLevel::kAvx2); }

  static std::vector<ScanLevel> FastLevels() {
    std::vector<ScanLevel> levels;
    for (ScanLevel l : {ScanLevel::kSse2, ScanLevel::kAvx2}) {
      if (internal::SetScanLevel(l) == l) levels.push_back(l);
    }
    return levels;
  }

  static void ExpectSameAtEveryLevel(const std::string& text) {
    internal::SetScanLevel(ScanLevel::kScalar);
    const std::vector<Read> ref = ReadAll(text);
    for (ScanLevel level : FastLevels()) {
      internal::SetScanLevel(level);
      const std::vector<Read> got = ReadAll(text);
      for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(ref[i].ok, got[i].ok) << "entry " << i << " level " << int(level) << " text " << text;
        ASSERT_EQ(ref[i].result, got[i].result) << "entry " << i << " level " << int(level) << " text " << text;
      }
    }
  }
};

TEST_F(ScanLevelsTest, EveryStopAtEveryPositionAfterEveryShrinkage) {
  // What ends the plain run, and what follows it; the last ones are errors
  // or stops the bulk code leaves to the reader.
  const std::vector<std::string> stops = {
      "\"",          "\\\"",       "\\n",        "\\/",         "\\u00e9",     "\\ud83d\\ude00", "\\ud800",
      "\xc3\xa9",    "\xe4\xb8\xad", "\xff",     "\x01",        "\\q",         "\\u12g4",        "\\",
  };
  for (int escapes : {0, 1, 15, 16, 17, 31, 32, 33, 48}) {
    std::string head;
    for (int i = 0; i < escapes; ++i) head += (i % 2 != 0) ? "\\\\" : "\\t";
    for (size_t plain = 0; plain <= 70; ++plain) {
      for (const std::string& stop : stops) {
        const std::string body = head + std::string(plain, 'a') + stop + "tail" + std::string(plain % 37, 'b');
        ExpectSameAtEveryLevel("[\"" + body + "\"]");
        ExpectSameAtEveryLevel("[\"" + body);  // truncated: the text ends in the string
      }
    }
  }
}

TEST_F(ScanLevelsTest, WhitespaceRunsOfEveryLengthAroundValuesAndErrors) {
  for (size_t n = 0; n <= 70; ++n) {
    const std::string ws = std::string(n, ' ') + (n % 3 == 0 ? "\n\t" : "\r");
    for (const std::string& text : {"[" + ws + "1" + ws + "," + ws + "\"x\"" + ws + "]" + ws,
                                    ws + "{" + ws + "\"k\"" + ws + ":" + ws + "null" + ws + "}" + ws + "x",
                                    "[" + ws + "\v]", ws, ws + "[1]" + ws + "[2]", "[" + ws}) {
      ExpectSameAtEveryLevel(text);
    }
  }
}

TEST_F(ScanLevelsTest, EscapedDocumentDecodesInPlaceToItsText) {
  // The shape of an encode body: a whole document carried as one escaped
  // string, decoded where it lies.
  std::string doc = "[\n";
  for (int i = 0; i < 200; ++i) {
    doc += "    {\"id\": " + std::to_string(i) + ", \"note\": \"caf\xc3\xa9 \\\"q\\\" " + std::string(i % 50, 'w') +
           "\", \"tags\": [\"a\", \"b\"]},\n";
  }
  doc += "    null\n]\n";
  std::string body = "{\"input_json\":";
  AppendQuoted(body, doc);
  body += "}";
  for (ScanLevel level : {ScanLevel::kScalar, ScanLevel::kSse2, ScanLevel::kAvx2}) {
    internal::SetScanLevel(level);
    std::string copy = body;
    auto v = ParseInPlace(copy);
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->members().size(), 1u);
    const Value& inner = v->members()[0].second;
    EXPECT_EQ(inner.text(), doc) << "level " << int(level);
    EXPECT_TRUE(validateStrictJSONBytes(inner.text()));
  }
}

}  // namespace
}  // namespace qarn::json
