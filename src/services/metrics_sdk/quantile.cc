#include "services/metrics_sdk/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qarn::metrics_sdk {

namespace {
constexpr size_t kBufferSize = 512;
}

QuantileSummary::QuantileSummary(std::vector<QuantileTarget> targets) : targets_(std::move(targets)) {
  buffer_.reserve(kBufferSize);
}

std::vector<QuantileTarget> QuantileSummary::DefaultTargets() {
  return {{0.5, 0.05}, {0.9, 0.01}, {0.95, 0.005}, {0.99, 0.001}, {0.999, 0.0001}};
}

// The allowed rank uncertainty at rank r of n samples: the tightest target.
double QuantileSummary::Invariant(double r) const {
  const double n = double(n_);
  double m = std::numeric_limits<double>::max();
  for (const auto& t : targets_) {
    double f;
    if (t.quantile * n <= r) {
      f = 2 * t.epsilon * r / t.quantile;
    } else {
      f = 2 * t.epsilon * (n - r) / (1 - t.quantile);
    }
    m = std::min(m, f);
  }
  return m;
}

void QuantileSummary::Insert(double v) {
  if (std::isnan(v)) return;
  buffer_.push_back(v);
  if (buffer_.size() >= kBufferSize) Flush();
}

// Merges the sorted buffer into the samples: a new sample between two
// existing ones gets the uncertainty the invariant allows there.
void QuantileSummary::Flush() {
  if (buffer_.empty()) return;
  std::sort(buffer_.begin(), buffer_.end());
  merged_.clear();
  merged_.reserve(samples_.size() + buffer_.size());
  size_t i = 0;
  double r = 0;
  for (double v : buffer_) {
    while (i < samples_.size() && samples_[i].value <= v) {
      r += samples_[i].g;
      merged_.push_back(samples_[i++]);
    }
    double delta = 0;
    if (!merged_.empty() && i < samples_.size()) delta = std::floor(Invariant(r)) - 1;
    if (delta < 0) delta = 0;
    merged_.push_back({v, 1, delta});
    ++n_;
    r += 1;
  }
  while (i < samples_.size()) merged_.push_back(samples_[i++]);
  samples_.swap(merged_);
  buffer_.clear();
  Compress();
}

void QuantileSummary::Compress() {
  if (samples_.size() < 3) return;
  // Walk from the end: fold a sample into its successor while the pair's
  // uncertainty stays within the invariant at that rank.
  double r = double(n_) - samples_.back().g;
  merged_.clear();
  merged_.push_back(samples_.back());
  for (size_t k = samples_.size() - 1; k-- > 0;) {
    Sample cur = samples_[k];
    Sample& next = merged_.back();
    r -= cur.g;
    if (k > 0 && cur.g + next.g + next.delta <= Invariant(r)) {
      next.g += cur.g;
    } else {
      merged_.push_back(cur);
    }
  }
  std::reverse(merged_.begin(), merged_.end());
  samples_.swap(merged_);
}

double QuantileSummary::Query(double q) {
  Flush();
  if (samples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double t = std::ceil(q * double(n_));
  const double bound = t + Invariant(t) / 2;
  double r = 0;
  for (size_t i = 1; i < samples_.size(); ++i) {
    r += samples_[i - 1].g;
    if (r + samples_[i].g + samples_[i].delta > bound) return samples_[i - 1].value;
  }
  return samples_.back().value;
}

void QuantileSummary::Reset() {
  buffer_.clear();
  samples_.clear();
  n_ = 0;
}

}  // namespace qarn::metrics_sdk
