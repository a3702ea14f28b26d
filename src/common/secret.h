// SecretBytes holds key material and wipes it when it goes away.
#pragma once

#include <openssl/crypto.h>

#include "common/bytes.h"

namespace qarn {

inline void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}
inline void Wipe(Bytes& b) { Wipe(b.data(), b.size()); }
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

// A byte vector whose contents are cleansed on destruction and reassignment.
// Moves transfer the buffer, so only one owner ever wipes it; copies are
// explicit.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  explicit SecretBytes(ByteView v) : b_(v.begin(), v.end()) {}
  // No implicit copies: every copy of key material is one more buffer to
  // wipe, so a caller that needs one writes SecretBytes(other.view()).
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Wipe(b_);
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { Wipe(b_); }

  ByteView view() const { return b_; }
  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

 private:
  Bytes b_;
};

}  // namespace qarn
