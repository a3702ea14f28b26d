/*
 * Compiles glob patterns and runs them over single paths and directory trees. The constructor
 * expands braces first, then cuts the results at slashes, then turns the segments into tokens;
 * braces must come first because an alternative may itself contain slashes. Match decodes the
 * path, cuts it at its slashes and looks for one alternative that covers all the segments. The
 * brace and slash scans share skipClass, so a brace, comma or slash inside a class has no special
 * meaning to either. GlobFiles compiles its patterns once and reuses them for the whole walk.
 */
#include "worker/sign/glob.h"

#include <algorithm>
#include <optional>

#include "worker/json/utf8.h"
#include "platform/file.h"

namespace qarn::sign {
namespace {

// Groups multiply: ten two-way groups in a row give exactly 1024 results and pass, an eleventh
// makes the pattern malformed.
constexpr size_t kMaxAlternatives = 1024;

// decodeRune reads one UTF-8 character at s[i]; an invalid byte stands for
// itself (mapped above the Unicode range so it never equals a character).
char32_t decodeRune(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = json::internal::Utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  if (n == 0) {
    ++i;
    // Byte 0xFF becomes 0x1100FF, so an invalid byte equals only the same invalid byte, while `?`
    // still accepts it as one character.
    return char32_t(0x110000) + p[0];
  }
  i += n;
  return json::internal::DecodeUtf8(p, n);
}

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  // Each rune uses up at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(decodeRune(s, i));
  return out;
}

// skipClass returns the index just past the ']' that closes the class
// opening at s[i] == '[', or npos when it is not closed.
size_t skipClass(std::string_view s, size_t i) {
  size_t j = i + 1;
  // Steps over the negation mark only. A ']' straight after it, or after the '[', already closes
  // the class, which is how compileSegment reads it too.
  if (j < s.size() && (s[j] == '!' || s[j] == '^')) ++j;
  for (; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == ']') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// expandBraces appends the brace-free alternatives of `s` to `out`; false for
// unbalanced braces or too many alternatives.
bool expandBraces(const std::string& s, std::vector<std::string>& out) {
  // Finds the first brace that is neither escaped nor inside a class. Whatever stands before it is
  // copied unchanged into each result.
  size_t open = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '[') {
      size_t end = skipClass(s, i);
      if (end == std::string::npos) return false;
      // Lands on the closing ']' so that the loop's own increment moves past the class.
      i = end - 1;
    } else if (s[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) {
    // Checked before the push, so the limit holds across all recursive calls that share `out`.
    if (out.size() >= kMaxAlternatives) return false;
    out.push_back(s);
    return true;
  }
  std::vector<std::string> alts;
  // `depth` counts the groups opened inside this one. Only commas and the closing brace at depth 0
  // belong to this group; in "{a,{b,c}}" the alternatives are "a" and "{b,c}", and the inner group
  // is left for the recursion.
  size_t depth = 0, start = open + 1, close = std::string::npos;
  for (size_t i = open + 1; i < s.size() && close == std::string::npos; ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      size_t end = skipClass(s, i);
      if (end == std::string::npos) return false;
      i = end - 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0) {
        alts.push_back(s.substr(start, i - start));
        close = i;
      } else {
        --depth;
      }
    } else if (c == ',' && depth == 0) {
      alts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (close == std::string::npos) return false;
  const std::string prefix = s.substr(0, open);
  const std::string suffix = s.substr(close + 1);
  // Each call removes one group and rescans the joined string, which picks up nested groups and
  // those in the suffix. "{a,b}{c,d}" becomes "a{c,d}" and "b{c,d}", then ac, ad, bc, bd. On
  // failure `out` may hold part of the results.
  for (const std::string& alt : alts) {
    if (!expandBraces(prefix + alt + suffix, out)) return false;
  }
  return true;
}

// compileSegment turns one brace-free segment pattern into tokens; nullopt
// when it is malformed.
std::optional<GlobPattern::Segment> compileSegment(std::string_view seg) {
  using Token = GlobPattern::Token;
  GlobPattern::Segment out;
  size_t i = 0;
  // Reads one character, dropping a backslash in front of it, so an escaped character is always a
  // literal. Fails at the end of the segment, including after a trailing backslash.
  auto readChar = [&](char32_t* r) {
    if (i >= seg.size()) return false;
    if (seg[i] == '\\') {
      if (++i >= seg.size()) return false;
    }
    *r = decodeRune(seg, i);
    return true;
  };
  while (i < seg.size()) {
    char c = seg[i];
    Token t;
    if (c == '*') {
      ++i;
      t.kind = Token::Kind::kStar;
      // A run of stars collapses into one token, so "a**b" means "a*b". Only a segment that is
      // exactly "**" crosses slashes, and the constructor handles that before calling here.
      if (!out.empty() && out.back().kind == Token::Kind::kStar) continue;
    } else if (c == '?') {
      ++i;
      t.kind = Token::Kind::kAny;
    } else if (c == '[') {
      ++i;
      t.kind = Token::Kind::kClass;
      if (i < seg.size() && (seg[i] == '!' || seg[i] == '^')) {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i >= seg.size()) return std::nullopt;
        if (seg[i] == ']') {
          ++i;
          break;
        }
        char32_t lo, hi;
        if (!readChar(&lo)) return std::nullopt;
        hi = lo;
        // A '-' makes a range only when something other than ']' follows. "[a-z]" yields the pair
        // (a, z), whereas "[a-]" yields the two single characters 'a' and '-'.
        if (i + 1 < seg.size() && seg[i] == '-' && seg[i + 1] != ']') {
          ++i;
          if (!readChar(&hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      // Rejects "[]" and "[!]", which name no character.
      if (t.ranges.empty()) return std::nullopt;
    } else {
      if (!readChar(&t.ch)) return std::nullopt;
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool matchToken(const GlobPattern::Token& t, char32_t r) {
  using Kind = GlobPattern::Token::Kind;
  switch (t.kind) {
    case Kind::kLiteral: return t.ch == r;
    case Kind::kAny: return true;
    // matchSegment handles stars before it asks about a token, so a star never consumes a
    // character here.
    case Kind::kStar: return false;
    case Kind::kClass: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if (lo <= r && r <= hi) {
          in = true;
          break;
        }
      }
      // Flips the result for a negated class: for "[!a-c]", 'b' is in the range and fails, 'd' is
      // outside and matches.
      return in != t.negated;
    }
  }
  return false;
}

// matchSegment matches one path segment; a star backtracks to the latest
// star only, which is enough because a star cannot cross a segment.
bool matchSegment(const GlobPattern::Segment& p, std::u32string_view s) {
  using Kind = GlobPattern::Token::Kind;
  // `star` is the latest star's index in the pattern, and `star_si` is where the text after that
  // star's run is currently assumed to begin.
  size_t pi = 0, si = 0, star = std::string::npos, star_si = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi].kind == Kind::kStar) {
      star = pi++;
      star_si = si;
    } else if (pi < p.size() && matchToken(p[pi], s[si])) {
      ++pi;
      ++si;
    } else if (star != std::string::npos) {
      // Lets the star take one more character and retries behind it. With "a*b" on "axbb" the run
      // grows from "" to "x" to "xb", and the last 'b' then matches.
      pi = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == Kind::kStar) ++pi;
  return pi == p.size();
}

bool matchAlternative(const GlobPattern::Alternative& alt, const std::vector<std::u32string_view>& segs) {
  const size_t np = alt.segments.size(), ns = segs.size();
  // reach[j]: the pattern prefix matched so far can end just before path
  // segment j. A `**` segment extends reach to every later position.
  std::vector<char> reach(ns + 1, 0);
  reach[0] = 1;
  for (size_t k = 0; k < np; ++k) {
    std::vector<char> next(ns + 1, 0);
    if (alt.globstar[k]) {
      bool any = false;
      for (size_t j = 0; j <= ns; ++j) {
        any = any || reach[j];
        next[j] = any;
      }
    } else {
      for (size_t j = 0; j < ns; ++j) {
        if (reach[j] && matchSegment(alt.segments[k], segs[j])) next[j + 1] = 1;
      }
    }
    reach.swap(next);
  }
  return reach[ns] != 0;
}

// splitSegments splits at unescaped slashes outside classes.
std::vector<std::string> splitSegments(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '[') {
      size_t end = skipClass(s, i);
      // The constructor passes only strings in which expandBraces found each class closed.
      if (end != std::string::npos) i = end - 1;
    } else if (s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so a string without slashes gives one segment and a
  // trailing slash gives an extra empty one.
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

// One malformed alternative spoils the whole pattern. `valid_` is set last, so an early return
// leaves it false even if some alternatives were already stored.
GlobPattern::GlobPattern(std::string_view pattern) {
  std::vector<std::string> expanded;
  if (!expandBraces(std::string(pattern), expanded)) return;
  for (const std::string& p : expanded) {
    Alternative alt;
    for (const std::string& seg : splitSegments(p)) {
      if (seg == "**") {
        // An empty placeholder keeps `segments` and `globstar` at equal length, since
        // matchAlternative reads both with one index.
        alt.segments.emplace_back();
        alt.globstar.push_back(true);
        continue;
      }
      auto tokens = compileSegment(seg);
      if (!tokens) return;
      alt.segments.push_back(std::move(*tokens));
      alt.globstar.push_back(false);
    }
    alternatives_.push_back(std::move(alt));
  }
  valid_ = true;
}

bool GlobPattern::Match(std::string_view path) const {
  if (!valid_) return false;
  const std::u32string runes = toRunes(path);
  std::vector<std::u32string_view> segs;
  std::u32string_view rest(runes);
  for (;;) {
    size_t slash = rest.find(U'/');
    // With no slash left, substr(0, npos) takes the whole remainder as the last segment. An empty
    // path therefore has one empty segment, and "/a" starts with one. The views point into
    // `runes`, which must outlive them.
    segs.push_back(rest.substr(0, slash));
    if (slash == std::u32string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const Alternative& alt : alternatives_) {
    if (matchAlternative(alt, segs)) return true;
  }
  return false;
}

bool GlobMatch(std::string_view pattern, std::string_view path) { return GlobPattern(pattern).Match(path); }

Result<std::vector<std::string>> GlobFiles(const std::string& root, const std::string& pattern,
                                           const std::vector<std::string>& ignore) {
  // A malformed pattern doesn't stop the walk: it selects nothing, and walk errors are still
  // returned. A malformed ignore pattern excludes nothing.
  const GlobPattern match(pattern);
  std::vector<GlobPattern> ignored;
  ignored.reserve(ignore.size());
  for (const std::string& p : ignore) ignored.emplace_back(p);
  // Patterns separate elements with '/' on every system; paths from the
  // walk carry the system's separator.
  auto slashed = [](std::string path) {
    if (platform::kSeparator != '/') std::replace(path.begin(), path.end(), platform::kSeparator, '/');
    return path;
  };
  auto isIgnored = [&](const std::string& path) {
    const std::string p = slashed(path);
    for (const GlobPattern& g : ignored) {
      if (g.Match(p)) return true;
    }
    return false;
  };

  auto root_is_dir = platform::IsDirNoFollow(root);
  if (!root_is_dir) return Fail(root_is_dir.error());

  // An explicit stack keeps deep trees off the call stack; children are
  // pushed in reverse so they come off in lexical order.
  struct Pending {
    std::string path;
    bool is_dir;
  };
  std::vector<Pending> stack{{root, *root_is_dir}};
  std::vector<std::string> out;
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    // Tested before the directory check, so an ignored directory is never listed. This applies to
    // the root as well.
    if (isIgnored(cur.path)) continue;
    if (!cur.is_dir) {
      // The pattern sees the path with the root in front, so it has to cover that part too. The
      // path returned keeps the system's separator.
      if (match.Match(slashed(cur.path))) out.push_back(std::move(cur.path));
      continue;
    }
    auto entries = platform::ListDir(cur.path);
    if (!entries) return Fail(entries.error());
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      stack.push_back({platform::Join(cur.path, it->name), it->is_dir});
    }
  }
  return out;
}

}  // namespace qarn::sign
