// Streaming summary for targeted quantiles (Cormode, Korn, Muthukrishnan,
// Srivastava: "Effective computation of biased quantiles over data streams",
// 2005). Memory grows with the logarithm of the sample count instead of
// linearly; a quantile q with error target e is answered with a sample whose
// rank lies within e*n of q*n.
#pragma once

#include <cstdint>
#include <vector>

namespace qarn::metrics_sdk {

struct QuantileTarget {
  double quantile;
  double epsilon;
};

class QuantileSummary {
 public:
  explicit QuantileSummary(std::vector<QuantileTarget> targets);

  void Insert(double v);
  // NaN when nothing was inserted.
  double Query(double q);
  uint64_t Count() const { return n_ + buffer_.size(); }
  void Reset();

  // Timers' targets: 0.5, 0.9, 0.95, 0.99, 0.999.
  static std::vector<QuantileTarget> DefaultTargets();

 private:
  struct Sample {
    double value;
    double g;      // rank gap to the previous sample
    double delta;  // rank uncertainty
  };
  double Invariant(double r) const;
  void Flush();
  void Compress();

  std::vector<QuantileTarget> targets_;
  std::vector<double> buffer_;
  std::vector<Sample> samples_;
  std::vector<Sample> merged_;
  uint64_t n_ = 0;
};

}  // namespace qarn::metrics_sdk
