// What `qarn agent --prometheus` serves: the samples and codec messages that
// arrived, as a Prometheus page. Counter kinds are summed per series, store
// kinds are gauges holding the last value, timers and histograms are
// summaries (their count and sum).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "services/metrics/agent_packet.h"
#include "services/metrics_codec/decoder.h"

namespace qarn::cli {

// PrometheusName turns a metric or label name into one the text format
// accepts: every character outside [a-zA-Z0-9_:] (for labels also ':')
// becomes '_', and a leading digit gets a '_' in front.
std::string PrometheusName(std::string_view name, bool label = false);

class MetricsPage {
 public:
  MetricsPage();
  ~MetricsPage();

  // Add* fold what arrived into the page. A name that arrives as another
  // kind than it first did is reported (once per name) and its samples are
  // left out: one name has one type on a page.
  void AddSample(const metrics::AgentSample& s);
  void AddCodecMessage(const metrics_codec::decoded::Message& m);

  // Text is the page in the text exposition format (what GET /metrics
  // answers).
  std::string Text() const;

  struct Store;

 private:
  std::shared_ptr<Store> store_;
  friend class PageServer;
};

// PageServer answers GET /metrics at a "HOST:PORT" with the page.
class PageServer {
 public:
  // Fails with "cannot serve http://HOST:PORT/metrics: ..." when the address
  // cannot be bound (in use, not this host's, not HOST:PORT).
  static Result<std::unique_ptr<PageServer>> Start(std::string_view host_port, const MetricsPage& page);
  virtual ~PageServer() = default;
  // Url is the page's address, with the port actually bound.
  virtual std::string Url() const = 0;
};

}  // namespace qarn::cli
