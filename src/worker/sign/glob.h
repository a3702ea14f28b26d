// Glob matching over slash-separated paths, and the directory walk that
// selects files by it.
//
// Pattern syntax: `*` matches any run of characters other than '/', `?` one
// such character, `[...]` one character of a class (ranges a-z, negation with
// a leading '!' or '^'), `{a,b}` any of the alternatives (nested braces
// allowed, alternatives may contain '/'), `\x` the character x, and a path
// segment that is exactly `**` any number of whole segments, none included.
// A pattern is matched against the whole path. A malformed pattern (an
// unclosed class or brace, an empty class, a trailing backslash, or more than
// 1024 brace alternatives) matches nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qarn::sign {

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);

  bool Match(std::string_view path) const;
  bool valid() const { return valid_; }

  // One element of a segment pattern: a literal character, `?`, `*` or a
  // class of characters (inclusive ranges; single characters are lo == hi).
  struct Token {
    enum class Kind : uint8_t { kLiteral, kAny, kStar, kClass } kind = Kind::kLiteral;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  using Segment = std::vector<Token>;
  // A brace-free alternative: its segments, each either "**" or tokens.
  struct Alternative {
    std::vector<Segment> segments;
    std::vector<bool> globstar;
  };

 private:
  bool valid_ = false;
  std::vector<Alternative> alternatives_;
};

// GlobMatch is a one-off GlobPattern(pattern).Match(path).
bool GlobMatch(std::string_view pattern, std::string_view path);

// GlobFiles walks the tree under `root` depth first, the root first and each
// directory's entries in lexical order, without following symbolic links, and
// returns the paths (root joined with the relative path) of the entries that
// are not directories and match `pattern`. An entry matching one of `ignore`
// is left out, a directory together with everything beneath it. A walk error
// (a vanished root, an unreadable directory) ends the walk and is returned.
// Nothing matching is not an error.
Result<std::vector<std::string>> GlobFiles(const std::string& root, const std::string& pattern,
                                           const std::vector<std::string>& ignore);

}  // namespace qarn::sign
