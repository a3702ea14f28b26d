#include "worker/process/early_data.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "common/base64.h"

namespace qarn::worker {
namespace {

// The Base64 is decoded this much at a time.
constexpr size_t kPiece = 256 * 1024;
// "data" is looked for this far into the body, and values before it are
// skipped to this depth; past either the thread gives up.
constexpr size_t kMaxLead = 1 << 20;
constexpr int kMaxDepth = 64;
// The members after "data" are taken to need less than this when the data
// is judged by its first four bytes, before its end is known.
constexpr size_t kMaxTail = 1 << 20;
// The decoder stores up to this many bytes past its output.
constexpr size_t kDecodeSlack = 32;

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

EarlyData::EarlyData(const BodyArrival& body, size_t room)
    : body_(body), room_(room), task_([this] { Run(); }) {}

EarlyData::~EarlyData() {
  stop_.store(true, std::memory_order_relaxed);
  task_.Join();
}

void EarlyData::Settle() { task_.Join(); }

int EarlyData::ByteAt(size_t i) {
  if (i >= have_) {
    if (stop_.load(std::memory_order_relaxed)) return -1;
    have_ = body_.WaitFor(i + 1);
    if (i >= have_) return -1;
  }
  return body_.data()[i];
}

// Locate leaves `pos` at the first character of the "data" member's string
// value, skipping the members before it.
bool EarlyData::Locate(size_t& pos) {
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

// Decode decodes the string text from body[from] to its closing quote into
// out_ (from byte 4 on), a piece at a time as the body arrives, telling the
// hasher how far it is.
bool EarlyData::Decode(size_t from) {
  const uint8_t* const body = body_.data();
  const size_t size = body_.size();
  uint8_t* const out = out_.data() + 4;
  auto text = [body](size_t begin, size_t end) {
    return std::string_view(reinterpret_cast<const char*>(body) + begin, end - begin);
  };
  for (size_t p = from;;) {
    if (stop_.load(std::memory_order_relaxed)) return false;
    if (have_ < std::min(p + kPiece, size)) have_ = body_.WaitFor(p + kPiece);
    const size_t q = std::min(p + kPiece, have_);
    if (q <= p) return false;  // the body ended before the text did
    // A piece of whole quanta that decodes to three bytes for every four
    // characters is all alphabet (padding, a line break, the closing quote
    // or any other byte would give fewer, or fail), so the quote is looked
    // for only in a piece that does not.
    const size_t whole = p + (q - p) / 4 * 4;
    if (whole > p) {
      auto n = DecodeBase64Into(text(p, whole), out + decoded_);
      if (n && *n == (whole - p) / 4 * 3) {
        decoded_ += *n;
        p = whole;
        hasher_->Publish(decoded_);
        continue;
      }
    }
    // The last piece ends at the closing quote.
    const void* quote = std::memchr(body + p, '"', q - p);
    if (quote == nullptr) return false;
    const size_t end = static_cast<size_t>(static_cast<const uint8_t*>(quote) - body);
    auto n = DecodeBase64Into(text(p, end), out + decoded_);
    if (!n) return false;
    decoded_ += *n;
    textBegin_ = from;
    textEnd_ = end;
    hasher_->Finish(decoded_);
    return true;
  }
}

void EarlyData::Run() {
  size_t pos = 0;
  if (!Locate(pos)) return;
  const size_t size = body_.size();
  try {
    out_ = platform::LargeBuffer(4 + size / 4 * 3 + room_ + kDecodeSlack);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The most the text can decode to: the body's rest less the closing quote
  // and brace. Data whose first four bytes are within reach of it (its
  // length is not known yet) is hashed as data that carries its own length;
  // the signer checks the guess.
  const size_t most = size - pos >= 2 ? (size - pos - 2) / 4 * 3 : 0;
  hasher_ = std::make_unique<sign::FollowingHasher>(out_.data() + 4, most - std::min(most, kMaxTail), most);
  done_ = Decode(pos);
  if (!done_) hasher_->Abandon();
}

std::optional<std::span<uint8_t>> EarlyData::Claim(size_t offset, size_t size, size_t* decodedSize) {
  if (!done_ || offset != textBegin_ || size != textEnd_ - textBegin_) {
    if (hasher_) hasher_->Abandon();
    return std::nullopt;
  }
  done_ = false;  // claimed once
  *decodedSize = decoded_;
  return out_.span().first(4 + decoded_ + room_);
}

sign::PrehashSource EarlyData::Source() { return hasher_->Source(); }

}  // namespace qarn::worker
