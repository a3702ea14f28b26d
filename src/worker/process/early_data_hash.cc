#include "worker/process/early_data_hash.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "common/base64.h"

namespace qarn::worker {
namespace {

// The Base64 is decoded and hashed this much at a time.
constexpr size_t kPiece = 64 * 1024;
// "data" is looked for this far into the body, and values before it are
// skipped to this depth; past either the thread gives up.
constexpr size_t kMaxLead = 1 << 20;
constexpr int kMaxDepth = 64;
// The members after "data" are taken to need less than this, when the data
// is judged by its first four bytes before its end is known.
constexpr size_t kMaxTail = 1 << 20;

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

EarlyDataHash::EarlyDataHash(const BodyArrival& body)
    : body_(body), piece_(new uint8_t[kPiece]), task_([this] { Run(); }) {}

EarlyDataHash::~EarlyDataHash() { Stop(); }

int EarlyDataHash::ByteAt(size_t i) {
  if (i >= have_) {
    if (stop_.load(std::memory_order_relaxed)) return -1;
    have_ = body_.WaitFor(i + 1);
    if (i >= have_) return -1;
  }
  return body_.data()[i];
}

// Locate leaves `pos` at the first character of the "data" member's string
// value, skipping the members before it.
bool EarlyDataHash::Locate(size_t& pos) {
  auto skipSpace = [&] {
    while (IsSpace(ByteAt(pos))) ++pos;
  };
  // A string from its opening quote; its text when it has no escape.
  auto readString = [&](std::string_view* text) {
    const size_t open = pos++;
    for (int c; (c = ByteAt(pos)) >= 0; ++pos) {
      if (c == '"') {
        if (text != nullptr) *text = std::string_view(reinterpret_cast<const char*>(body_.data()) + open + 1, pos - open - 1);
        ++pos;
        return true;
      }
      if (c == '\\') {
        if (text != nullptr) return false;
        ++pos;
      }
    }
    return false;
  };
  auto skipValue = [&] {
    int c = ByteAt(pos);
    if (c == '"') return readString(nullptr);
    if (c != '{' && c != '[') {
      const size_t from = pos;
      while ((c = ByteAt(pos)) > ' ' && c != ',' && c != '}' && c != ']') ++pos;
      return pos > from;
    }
    int depth = 0;
    while ((c = ByteAt(pos)) >= 0 && pos < kMaxLead) {
      if (c == '"') {
        if (!readString(nullptr)) return false;
        continue;
      }
      ++pos;
      if (c == '{' || c == '[') {
        if (++depth > kMaxDepth) return false;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  };

  skipSpace();
  if (ByteAt(pos) != '{') return false;
  ++pos;
  while (pos < kMaxLead) {
    skipSpace();
    std::string_view key;
    if (ByteAt(pos) != '"' || !readString(&key)) return false;
    skipSpace();
    if (ByteAt(pos) != ':') return false;
    ++pos;
    skipSpace();
    if (key == "data" && ByteAt(pos) == '"') {
      ++pos;
      return true;
    }
    if (!skipValue()) return false;
    skipSpace();
    if (ByteAt(pos) != ',') return false;
    ++pos;
  }
  return false;
}

// HashText decodes and hashes the string text from body[from] on, a piece
// at a time as the body arrives, until Stop, its closing quote or anything
// that is not Base64.
void EarlyDataHash::HashText(size_t from) {
  const uint8_t* const body = body_.data();
  const size_t size = body_.size();
  // The most the text can decode to: the body's rest less the closing quote
  // and brace.
  const size_t most = size - from >= 2 ? (size - from - 2) / 4 * 3 : 0;
  for (size_t p = from;;) {
    if (stop_.load(std::memory_order_relaxed)) return;
    if (have_ < std::min(p + kPiece, size)) have_ = body_.WaitFor(p + kPiece);
    // Whole quanta only; the piece with the closing quote is left to the
    // decode in place, since the parser rewrites that quote.
    const size_t end = p + (std::min(p + kPiece, have_) - p) / 4 * 4;
    if (end == p || std::memchr(body + p, '"', end - p) != nullptr) return;
    std::memcpy(piece_.get(), body + p, end - p);
    auto n = DecodeBase64InPlace(std::span<char>(reinterpret_cast<char*>(piece_.get()), end - p));
    if (!n || *n != (end - p) / 4 * 3) {
      failed_ = true;
      return;
    }
    size_t skip = 0;
    if (decoded_ == 0) {
      // Data that starts with its own length is signed from its fifth byte.
      // Its length is not known yet; a first word within reach of the most
      // the text can hold counts as one, and Seed checks the guess.
      lead_ = LoadU32Le(piece_.get());
      if (lead_ <= most && lead_ + std::min(most, kMaxTail) >= most) start_ = skip = 4;
    }
    hash_.Update(ByteView(piece_.get() + skip, *n - skip));
    decoded_ += *n;
    p = end;
  }
}

void EarlyDataHash::Run() {
  size_t pos = 0;
  if (!Locate(pos)) return;
  textBegin_ = pos;
  located_ = true;
  HashText(pos);
}

void EarlyDataHash::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  task_.Join();
}

std::optional<sign::HashSeed> EarlyDataHash::Seed(size_t offset, size_t expectedSize) {
  const size_t start = decoded_ >= 4 && lead_ == expectedSize ? 4 : 0;
  if (!located_ || failed_ || decoded_ == 0 || offset != textBegin_ || start != start_) return std::nullopt;
  sign::HashSeed seed{std::move(hash_), start_, decoded_};
  decoded_ = 0;  // handed over once
  return seed;
}

}  // namespace qarn::worker
