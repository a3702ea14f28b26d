// A single forward pass over the text with an explicit nesting stack, so
// neither validation nor building can overflow the call stack. The same
// grammar code drives both entry points; the Sink decides whether values are
// built. Syntax errors name the offending byte the way a byte-at-a-time
// scanner would, so positions are the same whatever the fast paths skip.
#include "worker/json/reader.h"

#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "worker/json/quick_validate.h"
#include "worker/json/string_scan.h"
#include "worker/json/structural_index.h"
#include "worker/json/utf8.h"

namespace qarn::json {
namespace {

using internal::AppendUtf8;
using internal::FindStringSpecial;
using internal::ScanLevel;
using internal::kReplacementUtf8;
using internal::Utf8SequenceLength;

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// QuoteChar renders a byte for an error message as a quoted character
// literal: printable characters as themselves, the usual backslash escapes,
// \xNN for other ASCII controls and \u00NN for the Latin-1 controls, with the
// byte taken as the code point U+00NN.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\\': s += "\\\\"; break;
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x7F) {
        s += static_cast<char>(c);
      } else if (c < 0xA0 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c == 0xA0) {
        s += "\\u00a0";
      } else {
        AppendUtf8(s, c);
      }
  }
  s += '\'';
  return s;
}

// ValidateSink discards everything: validation only checks the grammar.
struct ValidateSink {
  static constexpr bool kBuild = false;
  void BeginObject() {}
  void BeginArray() {}
  void EndObject() {}
  void EndArray() {}
  void Key(std::string&&) {}
  void Put(Value&&) {}
};

// BuildSink assembles the document bottom-up. Children of open containers
// wait on two scratch stacks shared by all levels; when a container closes,
// its children are moved into a vector allocated once at the exact size, so
// no container grows by repeated doubling.
class BuildSink {
 public:
  static constexpr bool kBuild = true;

  BuildSink() = default;
  // With a writable text, string values are decoded in place (ParseInPlace).
  explicit BuildSink(unsigned char* inPlaceText) : inPlaceText_(inPlaceText) {}
  unsigned char* inPlaceText() const { return inPlaceText_; }

  void BeginObject() { open_.push_back(Frame{true, members_.size(), {}}); }
  void BeginArray() { open_.push_back(Frame{false, items_.size(), {}}); }
  void EndObject() {
    const size_t start = open_.back().start;
    open_.pop_back();
    std::vector<Value::Member> members(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(start)),
                                       std::make_move_iterator(members_.end()));
    members_.resize(start);
    Put(Value::Object(std::move(members)));
  }
  void EndArray() {
    const size_t start = open_.back().start;
    open_.pop_back();
    std::vector<Value> items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(start)),
                             std::make_move_iterator(items_.end()));
    items_.resize(start);
    Put(Value::Array(std::move(items)));
  }
  void Key(std::string&& k) { open_.back().key = std::move(k); }
  void Put(Value&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = open_.back(); f.object) {
      members_.emplace_back(std::move(f.key), std::move(v));
    } else {
      items_.push_back(std::move(v));
    }
  }
  Value TakeRoot() { return std::move(root_); }

 private:
  struct Frame {
    bool object;
    size_t start;     // first child of this container on its scratch stack
    std::string key;  // objects: the key waiting for its value
  };

  std::vector<Frame> open_;
  std::vector<Value> items_;
  std::vector<Value::Member> members_;
  Value root_;
  unsigned char* inPlaceText_ = nullptr;
};

// CursorOut writes decoded bytes at a cursor inside the text being read.
struct CursorOut {
  unsigned char*& at;
  void push_back(char c) { *at++ = static_cast<unsigned char>(c); }
  void append(const char* s, size_t n) {
    std::memcpy(at, s, n);
    at += n;
  }
};

template <class Sink>
class Scanner {
 public:
  // The scanner starts at byte `start` of `text`; offsets count from the
  // beginning of `text`.
  Scanner(std::string_view text, Sink& sink, size_t start, ScanLevel level)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_ + start),
        end_(begin_ + text.size()),
        sink_(sink),
        level_(level) {}

  // SkipSpace moves past whitespace and reports whether text remains.
  bool SkipSpace() {
    p_ = internal::SkipSpace(p_, end_, level_);
    return p_ < end_;
  }

  size_t position() const { return static_cast<size_t>(p_ - begin_); }

  // ReadValue reads one complete value starting at a non-space byte and
  // leaves the cursor just after it.
  Status ReadValue();

 private:
  tl::unexpected<Error> SyntaxError(const unsigned char* at, std::string_view context) const {
    Error e("invalid character " + QuoteChar(*at) + " " + std::string(context), ErrorKind::kSyntax);
    e.offset = static_cast<uint64_t>(at - begin_) + 1;
    return tl::unexpected<Error>(std::move(e));
  }
  static tl::unexpected<Error> Truncated() { return Fail(UnexpectedEofError()); }

  Status ReadString(const unsigned char*& p, std::string* out);
  Status ReadStringBuilding(const unsigned char*& p, std::string* out);
  Status ReadStringInPlace(const unsigned char*& p, Value* out);
  template <class Out>
  Status ReadEscape(const unsigned char*& p, Out* out);
  Status ReadNumber(const unsigned char*& p);
  Status ReadLiteral(const unsigned char*& p, const char* word, const char* context);

  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  Sink& sink_;
  const ScanLevel level_;
};

// Advances p past whitespace; running out of text inside a value is
// "unexpected EOF".
#define QARN_JSON_SKIP_SPACE_OR_TRUNCATED()   \
  do {                                         \
    p = internal::SkipSpace(p, end, level_);   \
    if (p == end) return Truncated();          \
  } while (0)

// Propagates a failed Status from a helper.
#define QARN_JSON_TRY(expr)          \
  do {                               \
    Status st_ = (expr);             \
    if (!st_) return st_;            \
  } while (0)

template <class Sink>
Status Scanner<Sink>::ReadValue() {
  enum : uint8_t { kArray = 0, kObject = 1 };
  // One byte per open container; kMaxDepth bytes is small enough for the stack.
  uint8_t stack[kMaxDepth];
  int depth = 0;
  const unsigned char* p = p_;
  const unsigned char* const end = end_;

value:  // p < end and *p is not whitespace
  switch (*p) {
    case '{':
      if (depth == kMaxDepth) return SyntaxError(p, "exceeded max depth");
      stack[depth++] = kObject;
      sink_.BeginObject();
      ++p;
      QARN_JSON_SKIP_SPACE_OR_TRUNCATED();
      if (*p == '}') {
        ++p;
        --depth;
        sink_.EndObject();
        goto after_value;
      }
      goto key;
    case '[':
      if (depth == kMaxDepth) return SyntaxError(p, "exceeded max depth");
      stack[depth++] = kArray;
      sink_.BeginArray();
      ++p;
      QARN_JSON_SKIP_SPACE_OR_TRUNCATED();
      if (*p == ']') {
        ++p;
        --depth;
        sink_.EndArray();
        goto after_value;
      }
      goto value;
    case '"': {
      ++p;
      if constexpr (Sink::kBuild) {
        if (sink_.inPlaceText() != nullptr) {
          Value v;
          QARN_JSON_TRY(ReadStringInPlace(p, &v));
          sink_.Put(std::move(v));
        } else {
          std::string s;
          QARN_JSON_TRY(ReadString(p, &s));
          sink_.Put(Value::String(std::move(s)));
        }
      } else {
        QARN_JSON_TRY(ReadString(p, nullptr));
      }
      goto after_value;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const unsigned char* start = p;
      QARN_JSON_TRY(ReadNumber(p));
      if constexpr (Sink::kBuild) {
        sink_.Put(Value::Number(std::string(reinterpret_cast<const char*>(start),
                                            static_cast<size_t>(p - start))));
      }
      goto after_value;
    }
    case 't':
      QARN_JSON_TRY(ReadLiteral(p, "true", "in literal true"));
      if constexpr (Sink::kBuild) sink_.Put(Value::Bool(true));
      goto after_value;
    case 'f':
      QARN_JSON_TRY(ReadLiteral(p, "false", "in literal false"));
      if constexpr (Sink::kBuild) sink_.Put(Value::Bool(false));
      goto after_value;
    case 'n':
      QARN_JSON_TRY(ReadLiteral(p, "null", "in literal null"));
      if constexpr (Sink::kBuild) sink_.Put(Value());
      goto after_value;
    default:
      return SyntaxError(p, "looking for beginning of value");
  }

key:  // p < end and *p is not whitespace
  if (*p != '"') return SyntaxError(p, "looking for beginning of object key string");
  ++p;
  if constexpr (Sink::kBuild) {
    std::string k;
    QARN_JSON_TRY(ReadString(p, &k));
    sink_.Key(std::move(k));
  } else {
    QARN_JSON_TRY(ReadString(p, nullptr));
  }
  QARN_JSON_SKIP_SPACE_OR_TRUNCATED();
  if (*p != ':') return SyntaxError(p, "after object key");
  ++p;
  QARN_JSON_SKIP_SPACE_OR_TRUNCATED();
  goto value;

after_value:
  if (depth == 0) {
    p_ = p;
    return {};
  }
  QARN_JSON_SKIP_SPACE_OR_TRUNCATED();
  if (stack[depth - 1] == kObject) {
    if (*p == ',') {
      ++p;
      QARN_JSON_SKIP_SPACE_OR_TRUNCATED();
      goto key;
    }
    if (*p == '}') {
      ++p;
      --depth;
      sink_.EndObject();
      goto after_value;
    }
    return SyntaxError(p, "after object key:value pair");
  }
  if (*p == ',') {
    ++p;
    QARN_JSON_SKIP_SPACE_OR_TRUNCATED();
    goto value;
  }
  if (*p == ']') {
    ++p;
    --depth;
    sink_.EndArray();
    goto after_value;
  }
  return SyntaxError(p, "after array element");
}

// ReadString reads a string body; p is just after the opening quote and ends
// just after the closing one. `out` (building only) receives the contents.
template <class Sink>
Status Scanner<Sink>::ReadString(const unsigned char*& p, std::string* out) {
  if constexpr (Sink::kBuild) {
    return ReadStringBuilding(p, out);
  } else {
    const unsigned char* const end = end_;
    for (;;) {
      p = FindStringSpecial<false>(p, end, level_);
      if (p == end) return Truncated();
      const unsigned char c = *p;
      if (c == '"') {
        ++p;
        return {};
      }
      if (c != '\\') return SyntaxError(p, "in string literal");
      if (level_ != ScanLevel::kScalar && end - p >= 2 && internal::SimpleEscape(p[1]) != 0) {
        p += 2;
        continue;
      }
      QARN_JSON_TRY(ReadEscape<std::string>(p, nullptr));
    }
  }
}

// ReadStringBuilding copies plain runs in bulk and switches to appending only
// when an escape or an ill-formed UTF-8 byte needs rewriting.
template <class Sink>
Status Scanner<Sink>::ReadStringBuilding(const unsigned char*& p, std::string* out) {
  const unsigned char* const end = end_;
  const unsigned char* run = p;
  bool rewriting = false;
  auto start_rewriting = [&]() {
    rewriting = true;
    // Reserve up to the closing quote (the first quote not escaped by a
    // backslash); the contents can only be shorter except for replaced
    // bytes, which grow the buffer normally.
    const unsigned char* q = p;
    while (q < end) {
      const void* hit = std::memchr(q, '"', static_cast<size_t>(end - q));
      if (hit == nullptr) break;
      const unsigned char* quote = static_cast<const unsigned char*>(hit);
      const unsigned char* b = quote;
      while (b > run && b[-1] == '\\') --b;
      if (((quote - b) & 1) == 0) {
        out->reserve(static_cast<size_t>(quote - run));
        break;
      }
      q = quote + 1;
    }
  };
  auto append_run = [&]() {
    out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };
  for (;;) {
    p = FindStringSpecial<true>(p, end, level_);
    if (p == end) return Truncated();
    const unsigned char c = *p;
    if (c == '"') {
      if (rewriting) {
        append_run();
      } else {
        out->assign(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      }
      ++p;
      return {};
    }
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      if (!rewriting) start_rewriting();
      append_run();
      out->append(kReplacementUtf8, 3);
      ++p;
      run = p;
      continue;
    }
    if (c != '\\') return SyntaxError(p, "in string literal");
    if (!rewriting) start_rewriting();
    append_run();
    QARN_JSON_TRY(ReadEscape(p, out));
    run = p;
  }
}

// ReadEscape reads one escape sequence at p (the backslash). When `out` is
// set it appends the unescaped text: \u escapes that are not part of a valid
// surrogate pair become U+FFFD.
// ReadStringInPlace decodes a string value over its own source bytes: the
// contents start where the token's contents start, and a NUL byte follows
// them, written at the latest over the closing quote; the value is a view of
// the text. Decoding never makes text longer than what it was decoded from,
// except that an ill-formed UTF-8 byte becomes the three bytes of U+FFFD;
// when that would overtake the read position the string continues in owned
// storage instead.
template <class Sink>
Status Scanner<Sink>::ReadStringInPlace(const unsigned char*& p, Value* out) {
  const unsigned char* const end = end_;
  auto writable = [this](const unsigned char* at) { return sink_.inPlaceText() + (at - begin_); };
  unsigned char* const first = writable(p);
  unsigned char* w = first;  // decoded contents end here; never past p
  const unsigned char* run = p;
  std::string spill;  // used once the contents no longer fit in place
  bool spilled = false;
  auto place_run = [&]() {
    const size_t n = static_cast<size_t>(p - run);
    if (spilled) {
      spill.append(reinterpret_cast<const char*>(run), n);
    } else {
      if (w != writable(run)) std::memmove(w, run, n);
      w += n;
    }
  };
  for (;;) {
    if (!spilled && level_ != ScanLevel::kScalar) {
      // Plain bytes and two-byte escapes in bulk; what stops it is judged
      // below as if it had been reached byte by byte.
      place_run();
      const internal::UnescapeStep step = internal::UnescapeInPlace(writable(p), end, w, level_);
      p = begin_ + (step.read - sink_.inPlaceText());
      w = step.write;
      run = p;
    }
    p = FindStringSpecial<true>(p, end, level_);
    if (p == end) return Truncated();
    const unsigned char c = *p;
    if (c == '"') {
      place_run();
      ++p;
      if (spilled) {
        *out = Value::String(std::move(spill));
      } else {
        *w = '\0';
        *out = Value::BorrowedString(std::string_view(reinterpret_cast<const char*>(first), static_cast<size_t>(w - first)));
      }
      return {};
    }
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      place_run();
      if (!spilled && w + 3 > writable(p + 1)) {
        spill.assign(reinterpret_cast<const char*>(first), static_cast<size_t>(w - first));
        spilled = true;
      }
      if (spilled) {
        spill.append(kReplacementUtf8, 3);
      } else {
        CursorOut cursor{w};
        cursor.append(kReplacementUtf8, 3);
      }
      ++p;
      run = p;
      continue;
    }
    if (c != '\\') return SyntaxError(p, "in string literal");
    place_run();
    // An escape decodes to fewer bytes than it spans, and its bytes are read
    // before any is written, so the cursor stays behind the read position.
    if (spilled) {
      QARN_JSON_TRY(ReadEscape(p, &spill));
    } else {
      CursorOut cursor{w};
      QARN_JSON_TRY(ReadEscape(p, &cursor));
    }
    run = p;
  }
}

template <class Sink>
template <class Out>
Status Scanner<Sink>::ReadEscape(const unsigned char*& p, Out* out) {
  const unsigned char* const end = end_;
  ++p;
  if (p == end) return Truncated();
  char simple = 0;
  switch (*p) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return SyntaxError(p, "in string escape code");
  }
  if (simple != 0) {
    if (out != nullptr) out->push_back(simple);
    ++p;
    return {};
  }
  ++p;
  uint32_t cp = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    if (p == end) return Truncated();
    const int h = HexValue(*p);
    if (h < 0) return SyntaxError(p, "in \\u hexadecimal character escape");
    cp = cp << 4 | static_cast<uint32_t>(h);
  }
  if (out == nullptr) return {};
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // A high surrogate joins a directly following \u low surrogate; anything
    // else is left for the next round and this half becomes U+FFFD.
    if (cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      uint32_t lo = 0;
      bool hex = true;
      for (int i = 2; i < 6 && hex; ++i) {
        const int h = HexValue(p[i]);
        hex = h >= 0;
        lo = lo << 4 | static_cast<uint32_t>(h);
      }
      if (hex && lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(*out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
        p += 6;
        return {};
      }
    }
    out->append(kReplacementUtf8, 3);
    return {};
  }
  AppendUtf8(*out, cp);
  return {};
}

// ReadNumber checks the number grammar; p is at '-' or a digit and ends just
// after the number. What follows is judged by the caller.
template <class Sink>
Status Scanner<Sink>::ReadNumber(const unsigned char*& p) {
  const unsigned char* const end = end_;
  if (*p == '-') {
    ++p;
    if (p == end) return Truncated();
    if (!IsDigit(*p)) return SyntaxError(p, "in numeric literal");
  }
  if (*p == '0') {
    ++p;
  } else {
    ++p;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end) return Truncated();
    if (!IsDigit(*p)) return SyntaxError(p, "after decimal point in numeric literal");
    ++p;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p == end) return Truncated();
    if (*p == '+' || *p == '-') {
      ++p;
      if (p == end) return Truncated();
    }
    if (!IsDigit(*p)) return SyntaxError(p, "in exponent of numeric literal");
    ++p;
    while (p < end && IsDigit(*p)) ++p;
  }
  return {};
}

// ReadLiteral matches true, false or null; p is at its first letter.
template <class Sink>
Status Scanner<Sink>::ReadLiteral(const unsigned char*& p, const char* word, const char* context) {
  const unsigned char* const end = end_;
  if (level_ != ScanLevel::kScalar) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end - p) >= n && std::memcmp(p, word, n) == 0) {
      p += n;
      return {};
    }
  }
  ++p;
  for (const char* w = word + 1; *w != '\0'; ++w, ++p) {
    if (p == end) return Truncated();
    if (*p != static_cast<unsigned char>(*w)) {
      return SyntaxError(p, std::string(context) + " (expecting '" + *w + "')");
    }
  }
  return {};
}

#undef QARN_JSON_SKIP_SPACE_OR_TRUNCATED
#undef QARN_JSON_TRY

// ReadDocument reads exactly one value. After it, only whitespace may follow;
// trailing text is read as a second value (never built) so that its first bad
// byte is reported, and a second complete value is "extra trailing data".
template <class Sink>
Status ReadDocument(std::string_view text, Sink& sink, ScanLevel level) {
  Scanner<Sink> scanner(text, sink, 0, level);
  if (!scanner.SkipSpace()) return Fail(EofError());
  if (Status st = scanner.ReadValue(); !st) return st;
  if (!scanner.SkipSpace()) return {};
  ValidateSink discard;
  Scanner<ValidateSink> rest(text, discard, scanner.position(), level);
  if (Status st = rest.ReadValue(); !st) return st;
  return Fail("extra trailing data");
}

// Below one block of the index, its set-up costs more than the quick pass.
constexpr size_t kStructuralIndexMinBytes = 64;

}  // namespace

// The bulk routines only skip what needs no decision, so their errors are
// the reference's by construction (the differential fuzz target holds them
// to it); where the text is still intact, a failed fast read is repeated at
// the scalar level anyway and that error reported. ParseInPlace has already
// rewritten its text by then and reports its own.
Status validateStrictJSONBytes(std::string_view text) {
  ValidateSink sink;
  const ScanLevel level = internal::CurrentScanLevel();
  // A valid text is done in one pass that reports nothing; anything else is
  // read again to find out what the reader says. The structural index is
  // the faster pass at the AVX2 level from a block of text up; at the SSE2
  // level it is not faster across documents (slower on compact text), so
  // the token-at-a-time pass stays there (docs/design.md, "Structural
  // index").
  if (level == ScanLevel::kAvx2 && text.size() >= kStructuralIndexMinBytes) {
    if (internal::StructuralValidate(text, level)) return {};
  } else if (level != ScanLevel::kScalar && internal::QuickValidate(text, level)) {
    return {};
  }
  Status st = ReadDocument(text, sink, level);
  if (st || level == ScanLevel::kScalar) return st;
  ValidateSink again;
  return ReadDocument(text, again, ScanLevel::kScalar);
}

Result<Value> Parse(std::string_view text) {
  BuildSink sink;
  const ScanLevel level = internal::CurrentScanLevel();
  if (Status st = ReadDocument(text, sink, level); !st) {
    if (level == ScanLevel::kScalar) return tl::unexpected<Error>(std::move(st.error()));
    ValidateSink again;
    Status ref = ReadDocument(text, again, ScanLevel::kScalar);
    return tl::unexpected<Error>(ref ? std::move(st.error()) : std::move(ref.error()));
  }
  return sink.TakeRoot();
}

Result<Value> ParseInPlace(std::span<char> text) {
  BuildSink sink(reinterpret_cast<unsigned char*>(text.data()));
  const std::string_view view(text.data(), text.size());
  if (Status st = ReadDocument(view, sink, internal::CurrentScanLevel()); !st) {
    return tl::unexpected<Error>(std::move(st.error()));
  }
  return sink.TakeRoot();
}

}  // namespace qarn::json
