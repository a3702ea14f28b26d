// Differential: validateStrictJSONBytes and Parse against RapidJSON, an
// independent parser, on the same bytes. Both must accept and reject the same
// texts, and accepted valid UTF-8 documents must yield the same tokens.
//
// Deliberate differences that are not compared:
//   - a lone surrogate escape (\ud800) is accepted here and becomes U+FFFD;
//     RapidJSON rejects a lone high surrogate and passes a lone low one
//     through as its three-byte (invalid) UTF-8 form;
//   - numbers are syntax-checked text here, so 1e999 is fine; RapidJSON
//     rejects exponents beyond the double range even when keeping the text;
//   - nesting deeper than kMaxDepth is rejected here; RapidJSON's iterative
//     parser has no depth limit;
//   - invalid UTF-8 inside strings is accepted by both but replaced by U+FFFD
//     here and passed through by RapidJSON, so such values are not compared.
// RapidJSON is run with kParseStopWhenDoneFlag and the rest of the input is
// checked for whitespace only, so a NUL byte after the value counts as
// trailing content (RapidJSON on its own would stop at it).
#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "fuzz_check.h"
#include "worker/json/reader.h"
#include "support/json/rapidjson_tokens.h"

namespace {

constexpr unsigned kRapidFlags =
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;

// WellFormedUtf8 is a plain validator, independent of the reader's own helpers.
bool WellFormedUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

bool HasEncodedSurrogate(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  const std::string_view text = fuzz::Text(data, size);

  qarn::testing::RapidJsonTokens theirs;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(reinterpret_cast<const char*>(data), size);
  const rapidjson::ParseResult r = reader.Parse<kRapidFlags>(stream, theirs);
  if (r.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid ||
      r.Code() == rapidjson::kParseErrorNumberTooBig) {
    return 0;
  }
  bool theirsOk = !r.IsError();
  if (theirsOk) {
    for (size_t i = stream.Tell(); i < size; ++i) {
      if (!IsJsonSpace(text[i])) {
        theirsOk = false;
        break;
      }
    }
  }

  const Status ours = json::validateStrictJSONBytes(text);
  if (!ours && ours.error().message.find("depth") != std::string::npos) return 0;
  FUZZ_CHECK(bool(ours) == theirsOk, "ours: %s, rapidjson: %s (code %d at %zu)",
             ours ? "ok" : ours.error().message.c_str(), theirsOk ? "ok" : "rejected", int(r.Code()), r.Offset());

  const Result<json::Value> parsed = json::Parse(text);
  FUZZ_CHECK(bool(parsed) == bool(ours));
  if (!parsed || !WellFormedUtf8(data, size) || HasEncodedSurrogate(theirs.out)) return 0;
  qarn::testing::RapidJsonTokens mine;
  qarn::testing::RenderTokens(*parsed, mine);
  FUZZ_CHECK(mine.out == theirs.out, "ours:   %s\ntheirs: %s", mine.out.c_str(), theirs.out.c_str());
  return 0;
}
