/*
 * Collects metrics samples into running totals and serves them over HTTP as a Prometheus text
 * page. AddSample and AddCodecMessage reduce each value to a Fold kind and pass it to Store::Fold,
 * which keeps one series per name and label set. A request for /metrics goes through OnRequest to
 * Text, which copies the store and serialises the copy. The store's mutex lets samples arrive
 * meanwhile. The server finds its page through one process-wide pointer, so the page must outlive
 * the server.
 */
#include "tool/cli/prometheus_page.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/client_metric.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <set>
#include <utility>

#include "tool/cli/output.h"
#include "platform/packet_socket.h"

namespace qarn::cli {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;  // sanitised names, sorted

// What a value does to its series.
enum class Fold { kAdd, kSet, kObserve, kAddSum, kAddCount };

// The three kinds that fall to the default share one type, so a timer's observations, sums and
// counts can all land in the same summary family.
prometheus::MetricType TypeOf(Fold f) {
  switch (f) {
    case Fold::kAdd: return prometheus::MetricType::Counter;
    case Fold::kSet: return prometheus::MetricType::Gauge;
    default: return prometheus::MetricType::Summary;
  }
}

std::string_view TypeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    default: return "summary";
  }
}

// The size test comes first: for a shorter s the unsigned subtraction would wrap and substr would
// throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The result is sorted because it serves as a map key: tags a=1, b=2 and b=2, a=1 must find the
// same series.
Labels LabelsOf(const std::vector<std::pair<std::string, std::string>>& tags) {
  Labels out;
  std::set<std::string> seen;
  for (const auto& [k, v] : tags) {
    std::string name = PrometheusName(k, true);
    // Names beginning with "__" are the server's own.
    if (name.rfind("__", 0) == 0) name = "tag" + name;
    // Names are compared after sanitising, so "a-b" and "a.b" clash as "a_b"; one label set must
    // not hold a name twice.
    if (!seen.insert(name).second) continue;  // the first of two tags that map to one name wins
    out.emplace_back(std::move(name), v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "a=1|b=2" as the first-generation client encodes tags.
std::vector<std::pair<std::string, std::string>> SplitTags(std::string_view tb) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!tb.empty()) {
    size_t bar = tb.find('|');
    std::string_view one = tb.substr(0, bar);
    size_t eq = one.find('=');
    // The first '=' splits, so "k=a=b" gives the value "a=b". A part without '=' is skipped.
    if (eq != std::string_view::npos) out.emplace_back(one.substr(0, eq), one.substr(eq + 1));
    if (bar == std::string_view::npos) break;
    tb.remove_prefix(bar + 1);
  }
  return out;
}

}  // namespace

// Replaces each byte not allowed in a name with '_' and puts one before a leading digit:
// "9.lat-ms" becomes "_9_lat_ms", and an empty name becomes "_". A colon is kept in metric names
// but not in labels.
std::string PrometheusName(std::string_view name, bool label) {
  std::string out;
  out.reserve(name.size() + 1);
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) out += '_';
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    (c == ':' && !label);
    out += ok ? c : '_';
  }
  return out;
}

struct MetricsPage::Store {
  // Counters and gauges use value; summaries use count and sum.
  struct Series {
    double value = 0;
    uint64_t count = 0;
    double sum = 0;
  };
  struct Family {
    prometheus::MetricType type;
    std::string help;
    std::map<Labels, Series> series;
  };

  // Guards families and refused; mutable so that the const Collect can lock it.
  mutable std::mutex mu;
  std::map<std::string, Family> families;
  std::set<std::string> refused;  // names already reported as of two kinds

  void Fold(std::string_view raw, Fold f, const std::vector<std::pair<std::string, std::string>>& tags, double v) {
    // One NaN or infinity would spoil a running total for good. A gauge may take it, since the
    // next sample replaces it.
    if (f != Fold::kSet && !std::isfinite(v)) return;
    std::string name = PrometheusName(raw);
    // The suffix is added before the lookup, so a counter "req" is kept as "req_total" and does
    // not clash with a gauge "req".
    if (f == Fold::kAdd && !EndsWith(name, "_total")) name += "_total";
    const prometheus::MetricType type = TypeOf(f);
    std::lock_guard lock(mu);
    auto [it, fresh] = families.try_emplace(name, Family{type, {}, {}});
    Family& fam = it->second;
    if (fresh) fam.help = std::string(raw) + " as received (" + std::string(TypeName(type)) + ")";
    // The first sample of a name fixes its type. Later samples of another type are dropped, and
    // refused limits the message to one per name.
    if (fam.type != type) {
      if (refused.insert(name).second) {
        PrintError("agent: " + std::string(raw) + " arrived as a " + std::string(TypeName(type)) + " after a " +
                   std::string(TypeName(fam.type)) + "; left off the page");
      }
      return;
    }
    Series& s = fam.series[LabelsOf(tags)];
    switch (f) {
      case Fold::kAdd: s.value += v; break;
      case Fold::kSet: s.value = v; break;
      case Fold::kObserve:
        s.count++;
        s.sum += v;
        break;
      case Fold::kAddSum: s.sum += v; break;
      // The fraction is cut off, so 2.7 adds 2. Zero and negative values add nothing, as a
      // negative double such as -1 has no defined conversion to uint64_t.
      case Fold::kAddCount: s.count += v > 0 ? uint64_t(v) : 0; break;
    }
  }

  // Copies everything under the lock, so the slower serialising in Text runs without holding up
  // new samples.
  std::vector<prometheus::MetricFamily> Collect() const {
    std::lock_guard lock(mu);
    std::vector<prometheus::MetricFamily> out;
    for (const auto& [name, fam] : families) {
      prometheus::MetricFamily mf;
      mf.name = name;
      mf.help = fam.help;
      mf.type = fam.type;
      for (const auto& [labels, s] : fam.series) {
        prometheus::ClientMetric m;
        for (const auto& [k, v] : labels) m.label.push_back({k, v});
        // All three are filled without looking at the type; the serialiser reads the one that
        // mf.type selects.
        m.counter.value = s.value;
        m.gauge.value = s.value;
        m.summary.sample_count = s.count;
        m.summary.sample_sum = s.sum;
        mf.metric.push_back(std::move(m));
      }
      out.push_back(std::move(mf));
    }
    return out;
  }
};

MetricsPage::MetricsPage() : store_(std::make_shared<Store>()) {}
MetricsPage::~MetricsPage() = default;

void MetricsPage::AddSample(const metrics::AgentSample& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.value.data(), s.value.data() + s.value.size(), v);
  // The whole text must be a number: "12ms" stops at the "m" and the sample is dropped.
  if (ec != std::errc() || end != s.value.data() + s.value.size()) return;
  const auto tags = SplitTags(s.tags);
  if (s.type == "counter" || s.type == "rate_counter" || s.type == "meter") {
    store_->Fold(s.name, Fold::kAdd, tags, v);
  } else if (s.type == "store" || s.type == "ts_store") {
    store_->Fold(s.name, Fold::kSet, tags, v);
  } else if (s.type == "timer") {
    store_->Fold(s.name, Fold::kObserve, tags, v);
  }
}

// Codec messages carry the metrics SDK's kinds: 1 store, 2 rate counter,
// 3 counter, 4 meter, 5 timer, 6 histogram, 7 several fields (each field's
// value type is its kind), 8 delta counter. Timers and histograms report
// the statistics of an interval; their "sum" and "count" ("counter") fields
// add up to a summary's.
void MetricsPage::AddCodecMessage(const metrics_codec::decoded::Message& m) {
  for (const auto& block : m.blocks) {
    for (const auto& meas : block.measurements) {
      for (size_t i = 0; i < meas.values.size(); i++) {
        const double v = meas.values[i];
        // Without explicit indexes a value's position is its field; with indexes 2, 0 the first
        // value belongs to field 2.
        size_t field = meas.field_indexes.empty() ? i : size_t(meas.field_indexes[i]);
        int kind = block.type;
        std::string base = block.name;
        std::string stat;  // the field's statistic for timers and histograms
        if (!block.fields.empty()) {
          if (field >= block.fields.size()) continue;
          const auto& decl = block.fields[field];
          // Each field is a metric of its own here. In block "rpc", a field "hist:lat:sum" of
          // value type 5 loses its prefix, then splits at the last colon into base "rpc.lat" and
          // stat "sum", which ends as kAddSum.
          if (block.type == 7) {
            kind = decl.value_type;
            std::string_view col = decl.name;
            if (col.rfind("hist:", 0) == 0) col.remove_prefix(5);
            size_t colon = col.rfind(':');
            if (kind == 5 || kind == 6 || kind == 8) {
              // Without a statistic in the name there is no telling what the number measures, so
              // it is skipped.
              if (colon == std::string_view::npos) continue;
              stat = std::string(col.substr(colon + 1));
              col = col.substr(0, colon);
            }
            base += "." + std::string(col);
          } else {
            stat = decl.name;
            if (stat.rfind("hist:", 0) == 0) stat.erase(0, 5);
          }
        } else if (meas.values.size() != 1) {
          // With no fields declared, several values could not be told apart.
          continue;
        }
        switch (kind) {
          case 1: store_->Fold(base, Fold::kSet, meas.tags, v); break;
          case 2:
          case 3:
          case 4: store_->Fold(base, Fold::kAdd, meas.tags, v); break;
          case 5:
          case 6:
            // Statistics other than these, such as a maximum, cannot be added up and are ignored.
            // A lone value without a statistic counts as one observation.
            if (stat == "sum") store_->Fold(base, Fold::kAddSum, meas.tags, v);
            if (stat == "count" || stat == "counter") store_->Fold(base, Fold::kAddCount, meas.tags, v);
            if (stat.empty()) store_->Fold(base, Fold::kObserve, meas.tags, v);
            break;
          case 8:
            if (stat == "delta") store_->Fold(base, Fold::kAdd, meas.tags, v);
            if (stat.empty()) store_->Fold(base, Fold::kAdd, meas.tags, v);
            break;
          default: break;
        }
      }
    }
  }
}

std::string MetricsPage::Text() const { return prometheus::TextSerializer().Serialize(store_->Collect()); }

namespace {

// The page being served; one per process.
std::atomic<const MetricsPage*> g_page{nullptr};

// Answers GET /metrics with the page itself: the library's own handler
// labels it "text/plain; charset=utf-8", while the text format names its
// version in the type.
int OnRequest(mg_connection* conn) {
  const mg_request_info* req = mg_get_request_info(conn);
  // Loaded once, so the pointer tested below is the one used.
  const MetricsPage* page = g_page.load();
  if (req == nullptr || page == nullptr || req->local_uri == nullptr || std::string_view(req->local_uri) != "/metrics") {
    return 0;  // the server answers 404
  }
  const std::string_view method = req->request_method ? req->request_method : "";
  if (method != "GET" && method != "HEAD") return 0;
  // The body is built before the headers because Content-Length needs its size; HEAD gets that
  // same length without the body.
  const std::string body = page->Text();
  mg_printf(conn,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: %zu\r\n"
            "Connection: close\r\n\r\n",
            body.size());
  if (method == "GET") mg_write(conn, body.data(), body.size());
  return 200;
}

class CivetPageServer : public PageServer {
 public:
  CivetPageServer(std::unique_ptr<prometheus::Exposer> e, std::string host, bool v6)
      : exposer_(std::move(e)), host_(std::move(host)), v6_(v6) {}
  ~CivetPageServer() override {
    // The order matters: destroying the exposer stops the server's threads, so no request can
    // still be using the page when the pointer is cleared.
    exposer_.reset();
    g_page.store(nullptr);
  }
  std::string Url() const override {
    // Asks the running server for its port, which also covers a port chosen by the system.
    auto ports = exposer_->GetListeningPorts();
    std::string port = ports.empty() ? "?" : std::to_string(ports[0]);
    return "http://" + (v6_ ? "[" + host_ + "]" : host_) + ":" + port + "/metrics";
  }

 private:
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::string host_;
  bool v6_;
};

}  // namespace

Result<std::unique_ptr<PageServer>> PageServer::Start(std::string_view host_port, const MetricsPage& page) {
  const std::string what = "cannot serve http://" + std::string(host_port) + "/metrics";
  auto addr = platform::ParseUdpAddress(host_port);
  if (!addr) return Fail(what + ": " + addr.error().message);
  // An IPv6 host needs its brackets here, or its colons would run into the port: "::1" and 9100
  // give "[::1]:9100".
  const std::string bind = (addr->ipv6 ? "[" + addr->host + "]" : addr->host) + ":" + std::to_string(addr->port);
  static CivetCallbacks callbacks = [] {
    CivetCallbacks c{};
    c.begin_request = OnRequest;
    c.log_message = [](const mg_connection*, const char*) { return 1; };  // errors come back as the exception
    return c;
  }();
  // Set before the server exists, because a request can arrive as soon as it listens.
  g_page.store(&page);
  try {
    auto e = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", bind, "num_threads", "2"}, &callbacks);
    return std::unique_ptr<PageServer>(new CivetPageServer(std::move(e), addr->host, addr->ipv6));
  } catch (const std::exception& ex) {
    // No server came up to clear the pointer later, and the caller may now destroy the page.
    g_page.store(nullptr);
    std::string cause = ex.what();
    if (cause.empty()) cause = "cannot bind";
    return Fail(what + ": " + cause);
  }
}

}  // namespace qarn::cli
