// The grammar of reader.cc without its error reporting: every helper returns
// the position after what it matched, or nullptr for anything it does not
// plainly accept (including every error), and the caller gives up at once.
#include "worker/json/quick_validate.h"

#include <cstdint>
#include <cstring>

#include "worker/json/reader.h"
#include "worker/json/token_scan.h"

namespace qarn::json::internal {
namespace {

// SkipString: p is just after the opening quote.
__attribute__((always_inline)) inline const unsigned char* SkipString(const unsigned char* p, const unsigned char* end,
                                                                     ScanLevel level) {
  // Each round jumps to the next byte that needs a decision. Escapes are stepped over whole, so
  // the quote in \" never ends the string.
  for (;;) {
    p = FindStringSpecial<false>(p, end, level);
    // Any stop other than a backslash settles the result: a closing quote gives the position after
    // it, while the end of the text or a byte not allowed in a string gives nullptr.
    if (p == end || *p != '\\') return p != end && *p == '"' ? p + 1 : nullptr;
    if (end - p < 2) return nullptr;
    if (SimpleEscape(p[1]) != 0) {
      p += 2;
    } else if (p[1] == 'u' && HasHex4(p + 2, end)) {
      // Six bytes are the backslash, the u and four hex digits. Surrogates are not paired here,
      // since only the syntax counts.
      p += 6;
    } else {
      return nullptr;
    }
  }
}

}  // namespace

bool QuickValidate(std::string_view text, ScanLevel level) {
  enum : uint8_t { kArray = 0, kObject = 1 };
  // Left uninitialised: only entries below depth are read, and each is written when its container
  // opens.
  uint8_t stack[kMaxDepth];
  int depth = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();

// Failing at the end of the text is what lets the code after each use read *p without a bounds
// check.
#define QARN_QUICK_SPACE()              \
  do {                                  \
    p = SkipSpace(p, end, level);       \
    if (p == end) return false;         \
  } while (0)
#define QARN_QUICK_TAKE(expr)  \
  do {                         \
    p = (expr);                \
    if (p == nullptr) return false; \
  } while (0)

  QARN_QUICK_SPACE();
value:  // p < end, not whitespace
  switch (*p) {
    case '{':
      // Testing before the push keeps the index below kMaxDepth.
      if (depth == kMaxDepth) return false;
      stack[depth++] = kObject;
      ++p;
      QARN_QUICK_SPACE();
      if (*p == '}') {
        ++p;
        --depth;
        goto after_value;
      }
      goto key;
    case '[':
      if (depth == kMaxDepth) return false;
      stack[depth++] = kArray;
      ++p;
      QARN_QUICK_SPACE();
      if (*p == ']') {
        ++p;
        --depth;
        goto after_value;
      }
      // The byte is not consumed, so value judges it afresh.
      goto value;
    case '"':
      QARN_QUICK_TAKE(SkipString(p + 1, end, level));
      goto after_value;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      QARN_QUICK_TAKE(SkipNumber(p, end));
      goto after_value;
    case 't':
      if (!HasWord(p, end, "true", 4)) return false;
      p += 4;
      goto after_value;
    case 'f':
      if (!HasWord(p, end, "false", 5)) return false;
      p += 5;
      goto after_value;
    case 'n':
      if (!HasWord(p, end, "null", 4)) return false;
      p += 4;
      goto after_value;
    default:
      return false;
  }

key:  // p < end, not whitespace
  if (*p != '"') return false;
  QARN_QUICK_TAKE(SkipString(p + 1, end, level));
  QARN_QUICK_SPACE();
  if (*p != ':') return false;
  ++p;
  QARN_QUICK_SPACE();
  goto value;

after_value:
  // Outside all containers only whitespace may remain, so "1 2" gives false.
  if (depth == 0) return SkipSpace(p, end, level) == end;
  QARN_QUICK_SPACE();
  if (*p == ',') {
    ++p;
    QARN_QUICK_SPACE();
    // After a comma a closer is no longer accepted: "[1,]" fails at value and {"a":1,} fails at
    // key.
    if (stack[depth - 1] == kObject) goto key;
    goto value;
  }
  // The closer must fit the innermost container. In "[{}]" the brace drops depth from 2 to 1, then
  // the bracket matches kArray and drops it to 0; "[1}" is refused.
  if (*p == (stack[depth - 1] == kObject ? '}' : ']')) {
    ++p;
    --depth;
    goto after_value;
  }
  return false;

#undef QARN_QUICK_SPACE
#undef QARN_QUICK_TAKE
}

}  // namespace qarn::json::internal
