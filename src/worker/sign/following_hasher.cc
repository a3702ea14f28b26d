/*
 * Hashes a buffer on a second thread while a decoder is still filling it. The decoder publishes
 * growing counts of final bytes, then finishes or abandons; Follow hashes up to the latest count,
 * and Take joins the thread before handing the state over. Bytes below a published count must not
 * change afterwards.
 */
#include "worker/sign/following_hasher.h"

#include <algorithm>
#include <utility>

#include "common/bytes.h"

namespace qarn::sign {
namespace {

// The hasher takes at most this much per update, so a stop is seen soon.
constexpr size_t kMaxUpdate = 1 << 20;

}  // namespace

FollowingHasher::FollowingHasher(const uint8_t* out, size_t leadMin, size_t leadMax)
    : out_(out), leadMin_(leadMin), leadMax_(leadMax), task_([this] { Follow(); }) {}

// With both bounds at 1000, leading bytes E8 03 00 00 read as 1000 and count as a length prefix.
bool FollowingHasher::LeadIsLength(size_t ready) const {
  if (ready < 4) return false;
  const uint32_t lead = LoadU32Le(out_);
  return lead >= leadMin_ && lead <= leadMax_;
}

FollowingHasher::~FollowingHasher() { Stop(); }

void FollowingHasher::Stop() {
  // Or sets the stop bit and leaves the count intact.
  progress_.Or(kStopped);
  task_.Join();
}

void FollowingHasher::Signal(uint64_t value) {
  progress_.Store(value);
}

// Publish(10) stores 40 and Finish(10) stores 41. Each store replaces the flags, so nothing may be
// published after Finish or Abandon.
void FollowingHasher::Publish(size_t n) { Signal(uint64_t(n) << 2); }

void FollowingHasher::Finish(size_t n) { Signal(uint64_t(n) << 2 | kComplete); }

void FollowingHasher::Abandon() {
  progress_.Or(kStopped);
}

void FollowingHasher::Follow() {
  bool started = false;
  uint64_t seen = progress_.Load();
  for (;;) {
    if ((seen & kStopped) != 0) return;
    const size_t ready = static_cast<size_t>(seen >> 2);
    const bool complete = (seen & kComplete) != 0;
    // The start depends on the first four bytes, so hashing waits for them or for a shorter output
    // to be complete.
    if (!started && (ready >= 4 || complete)) {
      start_ = LeadIsLength(ready) ? 4 : 0;
      hashed_ = start_;
      started = true;
    }
    if (started && ready > hashed_) {
      const size_t n = std::min(ready - hashed_, kMaxUpdate);
      hasher_.Update(ByteView(out_ + hashed_, n));
      hashed_ += n;
      seen = progress_.Load();
      continue;
    }
    // Reached only once all the ready bytes are hashed, because the branch above loops back.
    if (complete) {
      complete_ = true;
      return;
    }
    seen = progress_.Wait(seen);
  }
}

std::optional<PrehashedPayload> FollowingHasher::Take(ByteView payload) {
  const uint64_t at = progress_.Load();
  const size_t size = static_cast<size_t>(at >> 2);
  // The thread's choice of start, made again from the same final bytes.
  const size_t start = LeadIsLength(size) ? 4 : 0;
  if ((at & kStopped) != 0 || (at & kComplete) == 0 || payload.data() != out_ + start ||
      payload.size() != size - start) {
    Stop();
    return std::nullopt;
  }
  // The join must precede reading complete_, hashed_ and hasher_, which the thread writes without
  // a lock.
  task_.Join();
  if (!complete_) return std::nullopt;
  complete_ = false;  // handed over once
  PrehashedPayload p;
  p.begin = out_ + start_;
  p.size = hashed_ - start_;
  p.state = std::move(hasher_);
  return p;
}

PrehashSource FollowingHasher::Source() {
  return [this](ByteView payload) { return Take(payload); };
}

}  // namespace qarn::sign
