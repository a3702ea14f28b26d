// EarlyDataHash: the hash of a sign_data request's "data", begun while the
// request body is still arriving.
//
// The digest a sign block signs covers the data from its first byte (from
// its fifth when the data starts with its own length), so it can be taken as
// the data's Base64 comes in, before the body is whole and parsed. A thread
// finds the "data" member at the top of the body, decodes its Base64 a piece
// at a time into a buffer of its own and hashes it, until the body is in and
// the parser is about to rewrite it (Stop). The hash goes on from there
// beside the in-place decode (sign::FollowingHasher, seeded with it).
// Nothing the thread finds is trusted: the request is parsed and decoded as
// always, and its hash is used only when the member the parser took starts
// where the thread's did and the signer is about to hash exactly the bytes it
// covers. Anything it does not expect (an escape or any other byte outside
// the alphabet in the text, a key it cannot read as it stands, a body that
// ends early) makes it give up, and the request takes the ordinary path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/side_task.h"
#include "worker/crypto/sha256.h"
#include "worker/process/frame.h"
#include "worker/sign/following_hasher.h"

namespace qarn::worker {

class EarlyDataHash {
 public:
  // Starts the thread over `body`, which must outlive this object and whose
  // read must have ended (whole or with End) before Stop or the destructor.
  explicit EarlyDataHash(const BodyArrival& body);
  ~EarlyDataHash();
  EarlyDataHash(const EarlyDataHash&) = delete;
  EarlyDataHash& operator=(const EarlyDataHash&) = delete;

  // Stop ends the thread's work at the piece it is on and waits for it;
  // then the body may be written.
  void Stop();

  // Seed hands over, once, after Stop, what was hashed of the data whose
  // Base64 text starts at body[offset]: nothing when the thread followed
  // another text, gave up, or took the data's start otherwise than the
  // signer will (`expectedSize` is the size the whole text decodes to; data
  // whose first four bytes hold it starts at its fifth byte).
  std::optional<sign::HashSeed> Seed(size_t offset, size_t expectedSize);

 private:
  void Run();
  bool Locate(size_t& pos);
  void HashText(size_t from);
  int ByteAt(size_t i);

  const BodyArrival& body_;
  size_t have_ = 0;  // bytes known to be in
  std::atomic<bool> stop_{false};
  // Written by the thread, read after Stop.
  bool located_ = false;
  bool failed_ = false;
  size_t textBegin_ = 0;
  size_t decoded_ = 0;
  uint32_t lead_ = 0;  // the data's first four bytes, once decoded_ >= 4
  size_t start_ = 0;   // 4 when the data was taken to carry its own length
  crypto::Sha256Hasher hash_;
  std::unique_ptr<uint8_t[]> piece_;
  platform::SideTask task_;  // last: starts once everything above is set
};

}  // namespace qarn::worker
