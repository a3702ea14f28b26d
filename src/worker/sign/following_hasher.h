// FollowingHasher: SHA-256 of data being decoded into a buffer, taken on a
// second thread that follows the decoder, so that the hash of tens of
// megabytes is done about when their decoding is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/side_task.h"
#include "platform/watched_word.h"
#include "worker/crypto/sha256.h"
#include "worker/sign/signer.h"

namespace qarn::sign {

class FollowingHasher {
 public:
  // The decoder writes its output from `out` on. `expectedSize` is the size
  // the output will have if nothing in the text changes it (no line breaks):
  // data whose first four bytes hold that size little-endian is taken to
  // carry its own length prefix, and is hashed from its fifth byte, as the
  // signer would; other data from its first. Either guess is checked when
  // the state is used (PrehashedPayload says which bytes it covers).
  FollowingHasher(const uint8_t* out, size_t expectedSize) : FollowingHasher(out, expectedSize, expectedSize) {}
  // For output whose size is not known yet: data whose first four bytes
  // hold a value in [leadMin, leadMax] is taken to carry its own length.
  FollowingHasher(const uint8_t* out, size_t leadMin, size_t leadMax);

  // The destructor stops the hash where it is and waits for the thread.
  ~FollowingHasher();
  FollowingHasher(const FollowingHasher&) = delete;
  FollowingHasher& operator=(const FollowingHasher&) = delete;

  // Decoder side: the first `n` bytes of the output are final (growing
  // counts); the output is complete at `n` bytes; or there is no output
  // (the decode failed).
  void Publish(size_t n);
  void Finish(size_t n);
  void Abandon();

  // Take hands over the hash of the complete output, once, when `payload`
  // is the range it covers (waiting for it to be done); for any other range,
  // after Abandon or when taken already it stops the hash and returns
  // nothing. Called after Finish or Abandon, on the decoder's thread.
  std::optional<PrehashedPayload> Take(ByteView payload);

  // Source is Take as a signer's PrehashSource; the hasher must outlive it.
  PrehashSource Source();

 private:
  // progress_ holds the count of final bytes shifted left by two, with the
  // low bits telling that the output is complete or abandoned.
  static constexpr uint64_t kComplete = 1;
  static constexpr uint64_t kStopped = 2;

  void Follow();
  void Signal(uint64_t value);
  void Stop();

  const uint8_t* const out_;
  bool LeadIsLength(size_t ready) const;

  const size_t leadMin_;
  const size_t leadMax_;
  platform::WatchedWord progress_;
  // Owned by the thread until it is joined.
  crypto::Sha256Hasher hasher_;
  size_t start_ = 0;
  size_t hashed_ = 0;
  bool complete_ = false;
  platform::SideTask task_;  // last: starts once everything above is set
};

}  // namespace qarn::sign
