// Context carries cancellation into long operations. Operations check Err()
// between units of work (for example between chunk records) and return the
// context's error as is.
#pragma once

#include <atomic>
#include <optional>

#include "common/error.h"

namespace qarn {

class Context {
 public:
  virtual ~Context() = default;
  virtual std::optional<Error> Err() const { return std::nullopt; }
};

// Background is a context that is never cancelled.
inline const Context& Background() {
  static const Context kBackground;
  return kBackground;
}

// CancelContext reports "context canceled" once Cancel has been called.
class CancelContext : public Context {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  std::optional<Error> Err() const override {
    if (cancelled_.load(std::memory_order_relaxed)) return Error("context canceled");
    return std::nullopt;
  }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace qarn
