/*
 * Turns arbitrary bytes into double-quoted, escaped text in one pass. ASCII is handled byte by
 * byte; a higher byte is tried as the lead of a UTF-8 sequence, whose length n falls back to 0
 * when a check fails. A rejected lead consumes just one byte, so the bytes after it are examined
 * afresh.
 */
#include "common/quote.h"

#include <cstdint>

namespace qarn {

void AppendQuotedText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    size_t n = 0;
    uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so these
    // leads, like stray continuation bytes, leave n at 0.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    }
    // Must come before the loop, which reads s[i + k] without a bounds check.
    if (n == 0 || i + n > s.size()) n = 0;
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        n = 0;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) n = 0;
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) n = 0;
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (cp < 0xA0) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string QuotedText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedText(out, s);
  return out;
}

}  // namespace qarn
