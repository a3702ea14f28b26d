/*
 * Turns batches of samples into datagrams and decides where they go. Send asks Resolve for a
 * writer and a mode: in batch mode it calls SendBunch until no samples remain, otherwise each
 * sample becomes a datagram of its own. SendCounter first has MergeCounters fold equal samples
 * together. Records whose write fails are counted, both for the sender and for the process, and
 * not sent again.
 */
#include "services/metrics/sender.h"

#include <set>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include "services/metrics/record.h"
#include "services/metrics/settings.h"
#include "platform/environment.h"
#include "platform/per_thread.h"

namespace qarn::metrics {
namespace {

// Without a value the built-in paths apply. A present but empty list is different: it leaves
// nothing to probe, so GetSocketPath returns the blackhole.
struct CandidateOverride {
  std::shared_mutex mu;
  std::optional<std::vector<std::string>> paths;
};
CandidateOverride& Override() {
  static auto* o = new CandidateOverride();
  return *o;
}

bool IsAgentSidecar() {
  return platform::GetEnv("METRICSERVER2_SIDECAR") == "1";
}

// A record with a string over 65 535 bytes cannot be written with 16-bit
// headers; no agent datagram could carry it anyway.
constexpr size_t kMaxRecord = 65535;

void PrintTooLarge(const MetricEntity& e) {
  PrintDiagnostic("[ERROR] basekit/metrics: " + std::string(TypeName(e.mt)) + " '" + e.prefix + "." + e.name +
                  "' metrics too large");
}

// Returns the calling thread's buffer, emptied but with its capacity kept. Each call wipes what
// the previous one handed out, so a caller must finish writing before it asks again.
std::string& EncodeBuffer() {
  thread_local std::string* const buf = [] {
    std::string* s = platform::NewPerThread<std::string>();
    s->reserve(65536);
    return s;
  }();
  buf->clear();
  return *buf;
}

// The identity under which samples are merged. The views and the tag pointer borrow from the
// samples in the batch, so a key is valid only while those stay in place. Tags compare by pointer,
// not by content.
struct AggregateKey {
  std::string_view prefix;
  std::string_view name;
  const CachedTags* tags;
  int32_t mt;
  bool operator==(const AggregateKey&) const = default;
};
struct AggregateKeyHash {
  size_t operator()(const AggregateKey& k) const {
    size_t h = std::hash<std::string_view>()(k.name);
    h = h * 31 + std::hash<std::string_view>()(k.prefix);
    h = h * 31 + std::hash<const void*>()(k.tags);
    return h * 31 + static_cast<size_t>(k.mt);
  }
};

std::atomic<uint64_t> g_unsent{0};
std::atomic<uint64_t> g_unsent_samples{0};

// Records and samples differ after merging: two failed records that carry 3 samples and 1 sample
// add 2 to the record counts and 4 to the sample counts.
void CountUnsent(UnsentCounts* own, std::span<const MetricEntity> records) {
  uint64_t samples = 0;
  for (const MetricEntity& e : records) samples += e.samples;
  if (own != nullptr) {
    own->records.fetch_add(records.size(), std::memory_order_relaxed);
    own->samples.fetch_add(samples, std::memory_order_relaxed);
  }
  g_unsent.fetch_add(records.size(), std::memory_order_relaxed);
  g_unsent_samples.fetch_add(samples, std::memory_order_relaxed);
}

}  // namespace

uint64_t UnsentRecords() { return g_unsent.load(std::memory_order_relaxed); }
uint64_t UnsentSamples() { return g_unsent_samples.load(std::memory_order_relaxed); }

std::vector<std::string> AgentSocketCandidates() {
  {
    std::shared_lock lock(Override().mu);
    if (Override().paths) return *Override().paths;
  }
  if (IsAgentSidecar()) {
    return {"/sidecar/sock/metric_sdk1_seqpacket.sock", "/sidecar/sock/metric.sock"};
  }
  return {"/opt/tmp/sock/metric_sdk1_seqpacket.sock", "/opt/tmp/sock/metric.sock", "/tmp/metric.sock"};
}

void SetAgentSocketCandidates(std::optional<std::vector<std::string>> paths) {
  std::unique_lock lock(Override().mu);
  Override().paths = std::move(paths);
}

std::string GetSocketPath() {
  for (const std::string& path : AgentSocketCandidates()) {
    // A not-found error moves on to the next path at once; other errors get up to three attempts.
    for (int attempt = 0; attempt < 3; attempt++) {
      auto conn = platform::PacketConn::Dial(TransportFor(path), path);
      if (conn) {
        // The connection only proves that the path accepts one; Resolve obtains the writer for it
        // separately.
        conn->Close();
        if (DebugEnabled()) PrintDiagnostic("[DEBUG] basekit/metrics: using socket path: " + path);
        return path;
      }
      if (conn.error().kind == ErrorKind::kNotFound) {
        break;
      }
    }
  }
  return std::string(kBlackhole);
}

// Works in two passes: the first adds each repeat to the first sample with its key and marks it
// dropped, the second closes the gaps. Samples a=1, b=2, a=3 become a=4, b=2.
void MergeCounters(MetricEntities& batch) {
  thread_local auto* const first_map = platform::NewPerThread<std::unordered_map<AggregateKey, size_t, AggregateKeyHash>>();
  thread_local auto* const dropped_list = platform::NewPerThread<std::vector<bool>>();
  auto& first = *first_map;
  auto& dropped = *dropped_list;
  first.clear();
  first.reserve(kBatchSize);
  dropped.assign(batch.size(), false);
  bool any = false;
  for (size_t i = 0; i < batch.size(); i++) {
    const MetricEntity& e = batch[i];
    auto [it, inserted] = first.try_emplace(AggregateKey{e.prefix, e.name, e.tt.get(), e.mt}, i);
    if (!inserted) {
      // Only the value and the sample count change here, so the keys that point into the batch
      // stay valid during this pass.
      batch[it->second].v += e.v;
      batch[it->second].samples += e.samples;
      dropped[i] = true;
      any = true;
    }
  }
  first.clear();  // its keys point into the batch, which changes now
  if (!any) return;
  size_t j = 0;
  for (size_t i = 0; i < batch.size(); i++) {
    if (dropped[i]) continue;
    // Samples ahead of the first gap are already in place; the test avoids moving one onto itself.
    if (i != j) batch[j] = std::move(batch[i]);
    j++;
  }
  batch.resize(j);
}

size_t SendBunch(Writer& w, std::span<const MetricEntity> samples, UnsentCounts* unsent) {
  // Counting starts with the array header so that the limit covers the whole datagram: of records
  // of 100 bytes, 327 fit (3 + 32700 = 32703) and one more would exceed 32767.
  size_t total = kBatchHeaderSize;
  size_t count = 0;
  while (count < samples.size()) {
    size_t n = MarshalSize(samples[count]);
    if (total + n > kMaxBatchDatagram) break;
    total += n;
    count++;
  }
  if (count == 0) {
    if (!samples.empty()) PrintTooLarge(samples[0]);
    // Returning 1 lets Send step past the oversized sample; with 0 its loop would never end.
    return 1;
  }
  std::string& buf = EncodeBuffer();
  // A record takes at least 25 bytes, so the count stays below 1311 and fits the 16-bit header.
  MsgpackAppendArrayHeader(buf, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; i++) AppendTo(buf, samples[i]);
  if (!w.Write(AsBytes(buf))) CountUnsent(unsent, samples.first(count));
  return count;
}

Sender::Sender(SenderConf conf) : conf_(std::move(conf)) {
  // The fallback address is compared as well because the default may have been replaced after this
  // address was chosen. The result is fixed here; a later change of the default does not affect
  // it.
  probe_ = !conf_.use_udp && (conf_.addr == DefaultMetricsAddress() || conf_.addr == kFallbackAddress);
}

// Resolve picks the writer on first use rather than at construction: the
// probe then runs in whichever thread sends first (a queue worker or a
// flush), never on the start-up path. In blackhole mode every call probes
// again, and the switch to the agent's socket is made under the lock so that
// every thread sees the old writer with the old flag or the new with the new.
Sender::Target Sender::Resolve() {
  std::lock_guard lock(mu_);
  if (!resolved_) {
    std::string a = probe_ ? GetSocketPath() : conf_.addr;
    target_.batch = !conf_.use_udp && a != kBlackhole;
    target_.w = GetOrCreateWriter(a);
    resolved_ = true;
  } else if (target_.w == TheDiscardWriter() && !conf_.use_udp && conf_.addr != kBlackhole) {
    std::string path = GetSocketPath();
    if (path != kBlackhole) target_ = Target{GetOrCreateWriter(path), true};
  }
  return target_;
}

Writer* Sender::CurrentWriter() { return Resolve().w; }
bool Sender::Batching() { return Resolve().batch; }

void Sender::Send(MetricEntities& batch) {
  if (DebugEnabled()) {
    PrintDiagnostic("[DEBUG] basekit/metrics: sending " + std::to_string(batch.size()) + " metrics to server:");
    std::set<std::tuple<int32_t, std::string_view, std::string_view>> seen;
    for (const MetricEntity& e : batch) {
      if (!seen.emplace(e.mt, e.prefix, e.name).second) continue;
      PrintDiagnostic("[DEBUG] " + std::string(TypeName(e.mt)) + " '" + e.prefix + "." + e.name + "'");
    }
  }
  // One copy of the target serves the whole batch, so writer and mode stay paired even if another
  // thread switches the target meanwhile.
  Target t = Resolve();
  if (t.batch) {
    std::span<const MetricEntity> rest(batch);
    while (!rest.empty()) rest = rest.subspan(std::min(rest.size(), SendBunch(*t.w, rest, &unsent_)));
    return;
  }
  for (const MetricEntity& e : batch) {
    // Limiting the whole record also limits every string in it, so no 16-bit length can be cut
    // short.
    if (MarshalSize(e) > kMaxRecord) {
      PrintTooLarge(e);
      continue;
    }
    std::string& buf = EncodeBuffer();
    AppendTo(buf, e);
    if (!t.w->Write(AsBytes(buf))) CountUnsent(&unsent_, std::span<const MetricEntity>(&e, 1));
  }
}

// Alters the caller's batch: after merging it may be shorter, with the sums in the samples that
// remain.
void Sender::SendCounter(MetricEntities& batch) {
  if (batch.empty()) return;
  if (agg_) MergeCounters(batch);
  Send(batch);
}

std::unique_ptr<SenderInterface> NewSender(const SenderConf& conf) { return std::make_unique<Sender>(conf); }

}  // namespace qarn::metrics
