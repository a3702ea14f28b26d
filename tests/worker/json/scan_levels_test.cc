// The reader at its SSE2 and AVX2 levels against the scalar reference, on
// texts built to put every kind of stop at every position of a 16- and
// 32-byte block, after every amount of in-place shrinkage (the number of
// escapes before it decides how far behind the read position the decoded
// bytes are written, which picks the copy path).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/json/quick_validate.h"
#include "worker/json/reader.h"
#include "worker/json/string_scan.h"
#include "worker/json/structural_index.h"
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
      ASSERT_EQ(ref[0].ok, internal::QuickValidate(text, level)) << "quick, level " << int(level) << " text " << text;
      ASSERT_EQ(ref[0].ok, internal::StructuralValidate(text, level)) << "index, level " << int(level) << " text " << text;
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

TEST_F(ScanLevelsTest, BackslashRunsAndDenseEscapesAtEveryPositionOfABlock) {
  // A run of n backslashes before a letter escapes the letter when n is odd;
  // when n is even the letter is plain (or a quote that ends the string).
  // Each run lands at every offset of a block, after a first escape (so the
  // decoded text is behind the read position from the start), and the
  // block-wide decoder has to split, stop or go on exactly where the reader
  // would.
  const std::vector<std::string> letters = {"\"", "n", "\\", "/", "u00e9", "q", "\x01", "\xc3\xa9", "\xff", "a"};
  for (size_t offset = 0; offset <= 66; ++offset) {
    for (int run = 1; run <= 5; ++run) {
      for (const std::string& letter : letters) {
        const std::string body =
            "\\t" + std::string(offset, 'a') + std::string(size_t(run), '\\') + letter + std::string(40, 'c') + "\"";
        ExpectSameAtEveryLevel("[\"" + body + "]");
        ExpectSameAtEveryLevel("[\"" + body.substr(0, body.size() - 20));  // ends inside the string
      }
    }
  }
  // Escapes every `gap` bytes, several to a block, with UTF-8 and the end
  // of the string at every position.
  const std::vector<std::string> escapes = {"\\\"", "\\\\", "\\n", "\\/", "\\b", "\\f", "\\r", "\\t"};
  for (size_t gap = 0; gap <= 33; ++gap) {
    std::string body;
    for (size_t i = 0; body.size() < 150; ++i) body += std::string(gap, 'x') + escapes[i % escapes.size()];
    for (size_t cut = 0; cut <= 70; ++cut) {
      const std::string head = body.substr(0, body.size() - cut);
      for (const char* stop : {"\"", "\xe4\xb8\xad\"", "\xe4\xb8\"", "\\u0041\"", "\\"}) {
        ExpectSameAtEveryLevel("[\"" + head + stop + "]");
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

TEST_F(ScanLevelsTest, QuickAndIndexedValidationAcceptExactlyWhatTheReaderAccepts) {
  // Each case once as the whole text and once inside a document, so both
  // the top level and the after-value paths see it.
  const std::vector<std::string> cases = {
      "", " \t\r\n", "0", "-0", "01", "-", "-x", "1.", "1.5", "1.x", ".5", "1e", "1e+", "1E-7", "1e+5x", "-0.0e+780",
      "1ee", "+1", "true", "tru", "truex", "false", "fals", "null", "nul", "nulL", "\"\"", "\"a", "\"\\\"",
      "\"\\u00e9\"", "\"\\u00g9\"", "\"\\u12\"", "\"\\x\"", "\"\\\\\"", "\"\t\"", "\"\x7f\xff\xc3\"",
      "[]", "[,]", "[1,]", "[1 2]", "{}", "{\"k\":1}", "{\"k\" 1}", "{\"k\":}", "{k:1}", "{\"k\":1,}", "{\"a\":[1,{}]]",
      "[1]]", "[1] [2]", "[1] x", "{\"a\":1}\v", "[\"x\"\x01]",
      // Tokens side by side, and bytes the index must not take for tokens.
      "[1\"x\"]", "\"a\"\"b\"", "{\"a\"1}", "[\\\"]", "\\\"\"", "[tru\\e]", "[\x0c]", "[\x1a]", "[1\x0c]",
      "{\"a\":1\x1a}", "[\"\x0c\"]", "[\"a\",\"\\\\\"]",
  };
  for (ScanLevel level : {ScanLevel::kScalar, ScanLevel::kSse2, ScanLevel::kAvx2}) {
    if (internal::SetScanLevel(level) != level) continue;
    for (const std::string& c : cases) {
      for (const std::string& text : {c, "[" + c + "]", "{\"k\": " + c + " }"}) {
        internal::SetScanLevel(ScanLevel::kScalar);
        const bool valid = validateStrictJSONBytes(text).has_value();
        EXPECT_EQ(internal::QuickValidate(text, level), valid) << "level " << int(level) << " text " << text;
        EXPECT_EQ(internal::StructuralValidate(text, level), valid) << "index, level " << int(level) << " text " << text;
      }
    }
  }
}

TEST_F(ScanLevelsTest, NumbersOfEveryLengthAroundTheEightByteSteps) {
  for (size_t digits = 1; digits <= 20; ++digits) {
    const std::string run(digits, '7');
    for (const std::string& text :
         {"[" + run + "]", "[" + run + ".", "[" + run + "." + run + "e" + run + "]", "[-" + run + "x]",
          "[" + run + "e-" + run + " ]", "[1" + run + "/]", "[0" + run + "]", run, run + "\n", run + "a"}) {
      ExpectSameAtEveryLevel(text);
    }
  }
}

TEST_F(ScanLevelsTest, QuickAndIndexedValidationHoldTheDepthLimit) {
  for (int depth : {kMaxDepth, kMaxDepth + 1}) {
    const std::string arrays = std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(size_t(depth), '}');
    // Spaced out too, so the brackets cross many blocks of the index.
    std::string spaced;
    for (int i = 0; i < depth; ++i) spaced += "[ ";
    for (int i = 0; i < depth; ++i) spaced += "]\n";
    for (ScanLevel level : FastLevels()) {
      EXPECT_EQ(internal::QuickValidate(arrays, level), depth <= kMaxDepth) << depth;
      EXPECT_EQ(internal::QuickValidate(objects, level), depth <= kMaxDepth) << depth;
      EXPECT_EQ(internal::StructuralValidate(arrays, level), depth <= kMaxDepth) << depth;
      EXPECT_EQ(internal::StructuralValidate(objects, level), depth <= kMaxDepth) << depth;
      EXPECT_EQ(internal::StructuralValidate(spaced, level), depth <= kMaxDepth) << depth;
    }
  }
}

// The index classifies 64-byte blocks, 32 of them to a chunk: whatever
// crosses either edge (a string, a backslash run, an escape and its hex
// digits, a number, a literal) and a text ending anywhere in a block must be
// judged as the reader judges it.
TEST_F(ScanLevelsTest, IndexedValidationAcrossBlockAndChunkEdges) {
  std::vector<std::string> probes = {
      "\"" + std::string(70, 'x') + "\"", "\"a\\\"b\"", "\"\\u00e9\"", "\"\\uD83D\\ude00\"", "\"\\u00g9\"",
      "\"\\u12\"", "\"\\x\"", "\"a\\", "\"a\x01\"", "\"\x7f\xff\xc3\"", "\"open",
      "-12.5e+30", "0.000001", "12345678901234567890", "1.", "-", "1e", "01", "1x", "-0", "7E-7",
      "true", "false", "null", "truex", "nul", "\\", "]", ":",
      "{\"k\":[1,{\"a\":null}]}", "{\"k\" 1}", "{\"k\":1,}", "[1 2]", "[]", "{}",
  };
  // A run of n backslashes, then a quote: escaped when n is odd (the string
  // goes on to the next quote), closing the string when n is even.
  for (size_t n = 1; n <= 6; ++n) probes.push_back("\"" + std::string(n, '\\') + "\"x\"");
  std::vector<size_t> offsets;
  for (size_t k = 4; k <= 132; ++k) offsets.push_back(k);
  for (size_t k = 1980; k <= 2052; ++k) offsets.push_back(k);
  const std::vector<ScanLevel> levels = FastLevels();
  for (const std::string& probe : probes) {
    for (size_t k : offsets) {
      // The probe starts at byte k: after spaces, after a string running up
      // to it, at the end of the text, and in a text cut off after it.
      for (const std::string& text : {"[" + std::string(k - 1, ' ') + probe + "]",
                                      "[\"" + std::string(k - 4, 'x') + "\"," + probe + "]",
                                      std::string(k, ' ') + probe, "[" + std::string(k - 1, '\n') + probe}) {
        internal::SetScanLevel(ScanLevel::kScalar);
        const bool valid = validateStrictJSONBytes(text).has_value();
        for (ScanLevel level : levels) {
          ASSERT_EQ(internal::StructuralValidate(text, level), valid)
              << "level " << int(level) << " probe " << probe << " at " << k << " text " << text;
        }
      }
    }
  }
}

// A document of several chunks with every kind of value, and the same with
// one byte changed or removed at every fifth position.
TEST_F(ScanLevelsTest, IndexedValidationOfADocumentWithEachByteChanged) {
  std::string doc = "{\"records\": [\n";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) doc += ",\n";
    doc += "  {\"id\": " + std::to_string(1000 + i) + ", \"ok\": " + (i % 2 ? "true" : "false") +
           ", \"none\": null, \"x\": -" + std::to_string(i) + ".25e+" + std::to_string(i % 7) +
           ", \"text\": \"caf\xc3\xa9 \\\"q\\\" \\\\ \\u00e9 " + std::string(size_t(i % 9), '\\') +
           std::string(size_t(i % 9), '\\') + "\", \"list\": [[], {}, [0, 1e9], \"\"]}";
  }
  doc += "\n]}\n";
  ASSERT_GT(doc.size(), 4096u);
  const std::vector<ScanLevel> levels = FastLevels();
  for (ScanLevel level : levels) EXPECT_TRUE(internal::StructuralValidate(doc, level)) << int(level);
  const std::string replacements = std::string("\"\\ x\x01],0:{u") + '\0';
  for (size_t pos = 0; pos < doc.size(); pos += 5) {
    std::vector<std::string> texts = {doc.substr(0, pos) + doc.substr(pos + 1), doc.substr(0, pos)};
    for (char c : replacements) {
      texts.push_back(doc);
      texts.back()[pos] = c;
    }
    for (const std::string& text : texts) {
      internal::SetScanLevel(ScanLevel::kScalar);
      const bool valid = validateStrictJSONBytes(text).has_value();
      for (ScanLevel level : levels) {
        ASSERT_EQ(internal::StructuralValidate(text, level), valid) << "level " << int(level) << " at " << pos;
      }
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
