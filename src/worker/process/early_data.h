// EarlyData: a sign_data request's "data", decoded and hashed while the
// request body is still arriving.
//
// The digest a sign block signs covers the data from its first byte (from
// its fifth when the data starts with its own length), so it can be taken as
// the data's Base64 comes in, before the body is whole and parsed. One thread
// finds the "data" member at the top of the body and decodes its Base64 a
// piece at a time, as the body arrives, into a buffer of its own with room
// around it for the length prefix and the sign block; a sign::FollowingHasher
// hashes the decoded bytes behind it. The request is parsed as always, and
// the decoded data is used (instead of decoding the text again in place)
// only when the member the parser took is exactly the text the thread
// decoded. Anything it does not expect (an escape or any other byte outside
// the alphabet in the text, a key it cannot read as it stands, a body that
// ends early) makes it give up, and the request takes the ordinary path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/large_buffer.h"
#include "platform/side_task.h"
#include "worker/process/frame.h"
#include "worker/sign/following_hasher.h"

namespace qarn::worker {

class EarlyData {
 public:
  // Starts the thread over `body`, which must outlive this object and whose
  // read must have ended (whole or with End) before Settle or the
  // destructor. `room` is what the data needs after it (the sign block).
  EarlyData(const BodyArrival& body, size_t room);
  ~EarlyData();
  EarlyData(const EarlyData&) = delete;
  EarlyData& operator=(const EarlyData&) = delete;

  // Settle waits for the decoding thread to end; after it, the body may be
  // written (the parser rewrites it).
  void Settle();

  // Claim returns, for the text the parser found at body[offset, offset +
  // size), the buffer holding its decoded bytes at [4, 4 + *decodedSize),
  // with `room` after them: when the thread decoded exactly that text.
  // Otherwise nothing, and the hash stops. After Settle; once.
  std::optional<std::span<uint8_t>> Claim(size_t offset, size_t size, size_t* decodedSize);

  // Source offers the claimed data's hash to the signer.
  sign::PrehashSource Source();

 private:
  void Run();
  bool Locate(size_t& pos);
  bool Decode(size_t from);
  int ByteAt(size_t i);

  const BodyArrival& body_;
  const size_t room_;
  size_t have_ = 0;  // bytes known to be in
  std::atomic<bool> stop_{false};
  // Written by the thread, read after Settle.
  bool done_ = false;
  size_t textBegin_ = 0;
  size_t textEnd_ = 0;
  size_t decoded_ = 0;
  platform::LargeBuffer out_;
  std::unique_ptr<sign::FollowingHasher> hasher_;
  platform::SideTask task_;  // last: starts once everything above is set
};

}  // namespace qarn::worker
