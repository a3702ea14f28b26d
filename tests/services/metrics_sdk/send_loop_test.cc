// The sending schedule on a simulated clock: aligned send times whatever
// the ticker's phase, skipped intervals after a slow pass, the last send on
// close, the end when the tenant turns inactive.
#include "services/metrics_sdk/send_loop.h"

#include <chrono>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace qarn::metrics_sdk {
namespace {

using namespace std::chrono_literals;
using TP = SendLoopDeps::TimePoint;

const TP kNoon(std::chrono::hours(24 * 20000 + 12));

struct Sim {
  explicit Sim(TP start) : now(start) {}
  TP now;
  std::stop_source stop;
  SendLoopDeps deps() {
    SendLoopDeps d;
    d.now = [this] { return now; };
    d.sleep_until = [this](std::stop_token token, TP t) {
      if (token.stop_requested()) return false;
      if (t > now) now = t;
      return true;
    };
    return d;
  }
};

TEST(SendLoop, SendsAtAlignedInstantsAndOnceMoreOnClose) {
  Sim sim(kNoon + 10s);
  std::vector<TP> sends;
  RunSendLoop(sim.stop.get_token(), 30, sim.deps(), [&](TP t) {
    EXPECT_EQ(sim.now >= t || sends.size() == 3, true);
    sends.push_back(t);
    if (sends.size() == 3) sim.stop.request_stop();
    return true;
  });
  // The last send carries the send time that was due, as the client closes.
  EXPECT_EQ(sends, (std::vector<TP>{kNoon + 30s, kNoon + 60s, kNoon + 90s, kNoon + 120s}));
}

TEST(SendLoop, SlowPassReportsSkippedIntervals) {
  Sim sim(kNoon + 10s);
  std::vector<TP> sends;
  std::vector<std::tuple<int64_t, TP, TP>> skipped;
  RunSendLoop(
      sim.stop.get_token(), 30, sim.deps(),
      [&](TP t) {
        sends.push_back(t);
        if (sends.size() == 2) sim.now += 75s;  // a pass that takes 75 s
        return sends.size() < 4;
      },
      [&](int64_t n, TP send, TP actual) { skipped.emplace_back(n, send, actual); });
  // Second pass at 12:01:00 ends at 12:02:15; the pending tick fires at once.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0], std::make_tuple(int64_t(1), kNoon + 90s, kNoon + 135s));
  EXPECT_EQ(sends, (std::vector<TP>{kNoon + 30s, kNoon + 60s, kNoon + 150s, kNoon + 180s}));
}

TEST(SendLoop, AlignedStartSendsAtOnce) {
  Sim sim(kNoon + 60s);
  std::vector<TP> sends;
  RunSendLoop(sim.stop.get_token(), 60, sim.deps(), [&](TP t) {
    sends.push_back(t);
    return false;  // the tenant became inactive
  });
  EXPECT_EQ(sends, (std::vector<TP>{kNoon + 60s}));
}

}  // namespace
}  // namespace qarn::metrics_sdk
