/*
 * Checks the metrics clients from the emitting call to the bytes an agent receives, and their
 * inner parts separately. Client tests emit, flush and compare the records that an AgentServer
 * decoded from a real socket. Cache and registered-metric tests put RecordingSender in place of
 * the socket and run no queue workers, so the test decides when a queued task runs. Clients are
 * shared by address, prefix and flag, so a test that wants fresh ones needs an address or prefix
 * of its own. The last tests cover tag validation and the cache of encoded tag sets, which reports
 * through a replaceable diagnostic printer.
 */
#include "services/metrics/client.h"
#include "services/metrics/client_v2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <tuple>

#include "agent_reader.h"
#include "services/metrics/registry.h"
#include "services/metrics/settings.h"
#include "support/testutil.h"

namespace qarn::metrics {
namespace {

using namespace std::chrono_literals;
using platform::PacketTransport;
using qarn::testing::TempDir;
using testing::AgentServer;
using testing::Record;

// RecordingSender keeps what it was asked to send.
class RecordingSender : public SenderInterface {
 public:
  // Holds a copy of the batch, because the sender is only lent a reference and the caller may
  // reuse the batch after the call. The flag tells which of the two send methods was used.
  struct Call {
    bool counter;
    MetricEntities batch;
  };
  void Send(MetricEntities& b) override { Add(false, b); }
  void SendCounter(MetricEntities& b) override { Add(true, b); }
  // Returns a copy made under the lock, so a test can walk it without holding the mutex.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(bool counter, MetricEntities& b) {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{counter, b});
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Each call allocates its own CachedTags, so two templates have equal tag text but different
// pointers. A test that needs one shared set has to copy tt from one entity to the other.
MetricEntity Template(int32_t mt, std::string name) {
  MetricEntity e;
  e.mt = mt;
  e.prefix = "svc";
  e.name = std::move(name);
  e.tt = std::make_shared<CachedTags>(CachedTags{"k=v"});
  return e;
}

// Every test gets its own agent socket, hence its own clients.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : agent_(PacketTransport::kUnixDatagram, dir_.File("agent.sock")) {}
  // The skip comes after the constructor has already built agent_; on Windows that server stays
  // unbound without reporting a failure, so the test can still be skipped here.
  void SetUp() override { QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS(); }
  void TearDown() override { SetDiagnosticPrinter(nullptr); }
  // Declared before agent_ because the socket path lies inside it: the directory must exist when
  // the server binds, and it is destroyed only after the server has stopped.
  TempDir dir_;
  AgentServer agent_;
};

// New returns references, so comparing addresses shows whether two calls gave the same client.
// Changing just the flag or just the prefix must give another one.
TEST_F(ClientTest, ClientsAreSharedPerAddressPrefixAndFlag) {
  auto& a = MetricsClientV2::New(agent_.address(), "svc", false);
  EXPECT_EQ(&a, &MetricsClientV2::New(agent_.address(), "svc", false));
  EXPECT_NE(&a, &MetricsClientV2::New(agent_.address(), "svc", true));
  EXPECT_NE(&a, &MetricsClientV2::New(agent_.address(), "other", false));
  auto& b = MetricsClient::New(agent_.address(), "svc", false);
  EXPECT_EQ(&b, &MetricsClient::New(agent_.address(), "svc", false));
  EXPECT_NE(&b, &MetricsClient::New(agent_.address(), "svc", true));
}

// Only the host-and-port form turns use_udp on, and only for the newer client. Nothing is emitted
// here, so no agent has to listen at the first address.
TEST_F(ClientTest, AddressDecidesUdpForTheNewerClientOnly) {
  struct Case {
    std::string addr;
    bool v2_udp;
  } cases[] = {
      {"10.0.0.5:9123", true},
      {std::string(kFallbackAddress), false},
      {DefaultMetricsAddress(), false},
      {agent_.address(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetricsClientV2::New(c.addr, "udp-check", true).conf().use_udp, c.v2_udp) << c.addr;
    EXPECT_FALSE(MetricsClient::New(c.addr, "udp-check", true).conf().use_udp) << c.addr;
  }
}

// Port 0 lets the system pick a free port, and LocalAddress then supplies the real one. The older
// client reaches a UDP agent as well; the difference lies in the packing: two samples make two
// datagrams from the newer client and one from the older, three in total.
TEST(ClientUdpTest, NewerClientSendsRecordsOlderClientSendsBatchesOverUdp) {
  AgentServer agent(PacketTransport::kUdp, "127.0.0.1:0");
  auto& v2 = MetricsClientV2::New(agent.address(), "udp", true);
  auto& v1 = MetricsClient::New(agent.address(), "udp", true);
  ASSERT_TRUE(v2.EmitStore("a", 1));
  ASSERT_TRUE(v2.EmitStore("b", 2));
  v2.Flush();
  // Waiting for the newer client's records before the older one emits fixes the order of arrival.
  // The checks on datagrams[2] and recs[3] below depend on it.
  auto recs = agent.WaitRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  ASSERT_EQ(agent.Datagrams().size(), 2u) << "one datagram per sample";
  ASSERT_TRUE(v1.EmitStore("c", 3));
  ASSERT_TRUE(v1.EmitStore("d", 4));
  v1.Flush();
  recs = agent.WaitRecords(4);
  ASSERT_EQ(recs.size(), 4u);
  auto datagrams = agent.Datagrams();
  ASSERT_EQ(datagrams.size(), 3u) << "both samples in one batch datagram";
  EXPECT_EQ(testing::Records(datagrams[2]).size(), 2u);
  EXPECT_EQ(recs[3], (Record{"emit", "store", "udp.d", "4", "", ""}));
}

TEST_F(ClientTest, DeclarationsAndEmissionChecks) {
  auto& c = MetricsClientV2::New(agent_.address(), "svc", false);
  EXPECT_EQ(c.EmitCounter("req", 1).error().message, "emit undefined metrics");
  ASSERT_TRUE(c.DefineCounter("req"));
  ASSERT_TRUE(c.DefineStore("mem"));
  ASSERT_TRUE(c.DefineTimer("lat"));
  // Declaring a name again with the same type succeeds; only a different type is a duplicate.
  EXPECT_TRUE(c.DefineTimer("lat"));
  EXPECT_EQ(c.DefineStore("lat").error().message, "duplicated metrics name");

  const std::string long_name(256, 'n');
  // Declaring does not check the name: these three are accepted here and refused when a sample is
  // emitted under them.
  ASSERT_TRUE(c.DefineCounter(long_name));
  ASSERT_TRUE(c.DefineCounter(""));
  ASSERT_TRUE(c.DefineCounter("caf\xc3\xa9"));
  // The emissions run while the table is being initialised, in row order, and the loop below only
  // inspects the stored results. Moving a row therefore changes the order in which samples enter
  // the batches.
  struct Case {
    const char* what;
    Status st;
    const char* err;  // nullptr: succeeds
  } cases[] = {
      {"store as ts_store", c.EmitStoreWithTime("mem", 5, std::chrono::system_clock::from_time_t(1700000000)), nullptr},
      {"store as counter", c.EmitCounter("mem", 1), "emit bad metrics type"},
      {"counter as timer", c.EmitTimer("req", 1), "emit bad metrics type"},
      {"NaN", c.EmitCounter("req", std::nan("")), "Unkown metrics value"},
      {"infinity", c.EmitCounter("req", std::numeric_limits<float>::infinity()), "Unkown metrics value"},
      {"256-byte name", c.EmitCounter(long_name, 1), "metrics name err"},
      {"empty name", c.EmitCounter("", 1), "metrics name err"},
      {"non-ASCII name", c.EmitCounter("caf\xc3\xa9", 1), "metrics name err"},
      {"uint8", c.EmitCounter("req", uint8_t(200)), nullptr},
      {"duration", c.EmitTimer("lat", 1500us), nullptr},
  };
  for (const auto& k : cases) {
    if (k.err == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(k.st) << k.what << ": " << k.st.error().message;
    } else {
      ASSERT_FALSE(k.st) << k.what;
      EXPECT_EQ(k.st.error().message, k.err) << k.what;
    }
  }
  // With the flag set, undeclared names are accepted, but the check of the name itself still
  // applies. The accepted sample sits in a different client and so is not among the three records
  // that c flushes.
  auto& free = MetricsClientV2::New(agent_.address(), "svc", true);
  EXPECT_TRUE(free.EmitMeter("anything", 1));
  EXPECT_EQ(free.EmitMeter(long_name, 1).error().message, "metrics name err");

  c.Flush();
  auto recs = agent_.WaitRecords(3);
  ASSERT_EQ(recs.size(), 3u);  // counters first, then the rest
  // The store was emitted before the counter, yet the counter comes out first. The refused
  // emissions leave nothing behind: only the 200 counts for "req". A store with a time goes out as
  // ts_store, and 1500us is converted to 1500000 nanoseconds.
  EXPECT_EQ(recs[0], (Record{"emit", "counter", "svc.req", "200", "", ""}));
  EXPECT_EQ(recs[1], (Record{"emit", "ts_store", "svc.mem", "5", "", "1700000000"}));
  EXPECT_EQ(recs[2], (Record{"emit", "timer", "svc.lat", "1500000", "", ""}));
}

// A declaration belongs to a prefix and a name together, so "hits" can be a counter under "ns" and
// a timer under "other". Leaving the prefix out means the client's own, which is why 1 and 2 end
// up in one record with the value 3.
TEST_F(ClientTest, OlderClientDeclaresPerPrefix) {
  auto& c = MetricsClient::New(agent_.address(), "ns", false);
  ASSERT_TRUE(c.DefineCounter("hits"));
  ASSERT_TRUE(c.DefineTimer("hits", "other"));
  EXPECT_EQ(c.DefineStore("hits").error().message, "duplicated metrics name");
  EXPECT_TRUE(c.EmitCounter("hits", 1));
  EXPECT_TRUE(c.EmitCounter("hits", 2, "ns"));
  EXPECT_TRUE(c.EmitTimer("hits", 3, "other"));
  EXPECT_EQ(c.EmitCounter("hits", 1, "other").error().message, "emit bad metrics type");
  EXPECT_EQ(c.EmitCounter("hits", 1, "missing").error().message, "emit undefined metrics");
  EXPECT_EQ(c.EmitCounter("nope", 1).error().message, "emit undefined metrics");
  c.Flush();
  auto recs = agent_.WaitRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (Record{"emit", "counter", "ns.hits", "3", "", ""}));
  EXPECT_EQ(recs[1], (Record{"emit", "timer", "other.hits", "3", "", ""}));
}

// An invalid tag is left out while the sample and its other tags still go through: a 256-byte
// value is one byte too long, and bytes from 0x80 up are not ASCII. The newer client keeps the
// order of the vector, whereas the older one takes a map and so writes sorted keys. With an empty
// prefix the name has no leading dot.
TEST_F(ClientTest, TagOrderAndInvalidTags) {
  auto& v2 = MetricsClientV2::New(agent_.address(), "", true);
  auto& v1 = MetricsClient::New(agent_.address(), "", true);
  std::vector<T> tags = {{"b", "2"}, {"a", "1"}, {"bad", std::string(256, 'x')}, {"c", "\x80"}};
  ASSERT_TRUE(v2.EmitStore("s2", 1, tags));
  ASSERT_TRUE(v1.EmitStore("s1", 1, "", TagMap{{"b", "2"}, {"a", "1"}, {"c", "\xff"}}));
  v2.Flush();
  v1.Flush();
  auto recs = agent_.WaitRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  // The two clients flush separately, so records are looked up by name (field 2) for their tags
  // (field 4) instead of by position.
  std::map<std::string, std::string> by_name;
  for (const auto& r : recs) by_name[r[2]] = r[4];
  EXPECT_EQ(by_name["s2"], "b=2|a=1");
  EXPECT_EQ(by_name["s1"], "a=1|b=2");
}

// An emission that looks like an earlier one (the same vector, the same
// name) is taken for it only when every byte matches: tags changed in place
// make a new tag set, and the value is still checked.
TEST_F(ClientTest, AnEmissionMatchesAnEarlierOneOnlyByteForByte) {
  auto& c = MetricsClientV2::New(agent_.address(), "same", false);
  ASSERT_TRUE(c.DefineCounter("n"));
  ASSERT_TRUE(c.DefineCounter("m"));
  std::vector<T> tags = {{"k", "a"}, {"long-tag-name", "long-tag-value"}};
  ASSERT_TRUE(c.EmitCounter("n", 1, tags));
  ASSERT_TRUE(c.EmitCounter("n", 1, tags));
  // Everything but the value matches the two emissions before it. It must be refused and leave
  // their sum at 2, as the first record below shows.
  EXPECT_EQ(c.EmitCounter("n", std::nan(""), tags).error().message, "Unkown metrics value");
  tags[0].Value = "b";
  ASSERT_TRUE(c.EmitCounter("n", 1, tags));
  // Only the last byte of the last value changes, at the same length and in the same vector, so a
  // comparison that looked at addresses, sizes or leading bytes would add this sample to the wrong
  // record.
  tags[1].Value = "long-tag-valuf";
  ASSERT_TRUE(c.EmitCounter("n", 1, tags));
  std::string name = "m";
  ASSERT_TRUE(c.EmitCounter(name, 1, tags));
  name = "x";  // the same address, undeclared now
  EXPECT_EQ(c.EmitCounter(name, 1, tags).error().message, "emit undefined metrics");
  c.Flush();
  auto recs = agent_.WaitRecords(4);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], (Record{"emit", "counter", "same.n", "2", "k=a|long-tag-name=long-tag-value", ""}));
  EXPECT_EQ(recs[1], (Record{"emit", "counter", "same.n", "1", "k=b|long-tag-name=long-tag-value", ""}));
  EXPECT_EQ(recs[2], (Record{"emit", "counter", "same.n", "1", "k=b|long-tag-name=long-tag-valuf", ""}));
  EXPECT_EQ(recs[3], (Record{"emit", "counter", "same.m", "1", "k=b|long-tag-name=long-tag-valuf", ""}));
}

TEST_F(ClientTest, TheThousandthSampleIsSentBeforeTheCallReturnsWhenBlocking) {
  auto& c = MetricsClientV2::New(agent_.address(), "blk", true);
  c.SetBlock(true);
  // The limit counts samples, not records: all of these are summed into one record, and the batch
  // still leaves at the thousandth.
  for (int i = 0; i < 999; i++) ASSERT_TRUE(c.EmitCounter("n", 1));
  // Gives a datagram sent too early the time to arrive; without the pause the emptiness check
  // could pass before the agent had seen it.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(agent_.Datagrams().empty()) << "a partial batch waits for a flush";
  ASSERT_TRUE(c.EmitCounter("n", 1));
  // No flush runs in this program: the batch went out in the emitting call.
  auto recs = agent_.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Record{"emit", "counter", "blk.n", "1000", "", ""}));
}

TEST(MetricCacheTest, AFullQueueDropsTheBatchWithAnError) {
  RecordingSender sender;
  AsyncQueue queue(2);  // no workers: tasks stay
  MetricCache cache(&sender, &queue);
  auto emit_batch = [&] {
    Status st;
    // The loop stops at the first failure, so the error is returned and not overwritten by a later
    // success.
    for (size_t i = 0; i < kBatchSize && st; i++) st = cache.Send(Template(kTimer, "t"));
    return st;
  };
  EXPECT_TRUE(emit_batch());
  EXPECT_TRUE(emit_batch());
  // Two full batches already occupy the queue's two places, so the third is refused when its last
  // sample completes it. Nothing has reached the sender, since the queued tasks wait for a worker.
  auto st = emit_batch();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "emit buffer full");
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_TRUE(sender.Calls().empty());

  // A worker's turn: the first sample's class picks the call.
  AsyncTask task;
  // A default stop token can never request a stop, and a task is already waiting, so Pop returns
  // at once.
  ASSERT_TRUE(queue.Pop(std::stop_token(), &task));
  AsyncQueue::RunTask(task);
  ASSERT_EQ(sender.Calls().size(), 1u);
  EXPECT_FALSE(sender.Calls()[0].counter);
  EXPECT_EQ(sender.Calls()[0].batch.size(), kBatchSize);
}

// A thread's counter samples of one identity are summed into one record
// while it stays in the batch: after a flush, or beside another identity,
// a later sample must never land in a record that has left.
TEST(MetricCacheTest, RepeatedCountersAreSummedUntilTheirRecordLeavesTheBatch) {
  RecordingSender sender;
  AsyncQueue queue(1);  // no workers: tasks stay
  MetricCache cache(&sender, &queue);
  const MetricEntity a = Template(kCounter, "a");
  MetricEntity b = Template(kCounter, "b");
  b.tt = a.tt;  // the same tag set, another name
  // Each identity has its own slot, which Add uses to find the record that took the previous
  // sample. The slots outlive the flush on purpose, so that they go stale.
  SampleSlot sa, sb;
  auto add = [&](const MetricEntity& e, SampleSlot& slot, double v) {
    return cache.Add(e.mt, e.prefix, e.name, v, 0, e.tt, slot);
  };
  ASSERT_TRUE(add(a, sa, 1));
  ASSERT_TRUE(add(a, sa, 1));
  ASSERT_TRUE(add(b, sb, 2));
  ASSERT_TRUE(add(a, sa, 0.5));
  // Flush hands the batch to the sender on this thread. Had it gone through the queue, it would
  // stay there, as no worker runs.
  cache.Flush();
  // B first now: A's note points at the slot B took.
  ASSERT_TRUE(add(b, sb, 1));
  ASSERT_TRUE(add(a, sa, 1));
  ASSERT_TRUE(add(a, sa, 1));
  cache.Flush();
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 2u);
  auto summary = [](const MetricEntities& batch) {
    std::vector<std::tuple<std::string, double, uint32_t>> out;
    for (const MetricEntity& e : batch) out.emplace_back(e.name, e.v, e.samples);
    return out;
  };
  using Rows = std::vector<std::tuple<std::string, double, uint32_t>>;
  // For "a" the samples 1, 1 and 0.5 add up to 2.5 over three samples, although one for "b" came
  // between them. After the flush both sums start again from nothing.
  EXPECT_EQ(summary(calls[0].batch), (Rows{{"a", 2.5, 3}, {"b", 2, 1}}));
  EXPECT_EQ(summary(calls[1].batch), (Rows{{"b", 1, 1}, {"a", 2, 2}}));

  // The thousandth sample detaches the batch, one record for all of them;
  // a refused batch counts every sample it held as dropped.
  for (size_t i = 0; i < kBatchSize; i++) ASSERT_TRUE(add(a, sa, 1));
  ASSERT_EQ(queue.size(), 1u);
  Status st;
  // The queue's only place is taken by the batch above, so the one completed here is refused. It
  // held a single summed record, but dropped() goes up by the number of samples.
  for (size_t i = 0; i < kBatchSize && st; i++) st = add(a, sa, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "emit buffer full");
  EXPECT_EQ(cache.dropped(), kBatchSize);
  AsyncTask task;
  ASSERT_TRUE(queue.Pop(std::stop_token(), &task));
  EXPECT_EQ(summary(*task.entities), (Rows{{"a", double(kBatchSize), uint32_t(kBatchSize)}}));
  // This task is inspected and never run, so the test takes the batch out of it and passes it to
  // PutBatch itself.
  PutBatch(std::move(task.entities));
}

// The timer goes in first to show that the order of sending depends on the class and not on
// arrival. Rate counters and meters travel with the counters, hence two entities in the first
// call. The second Flush finds nothing and makes no call, and the queue is never used.
TEST(MetricCacheTest, FlushSendsCountersThenOthersAndKeepsNothing) {
  RecordingSender sender;
  AsyncQueue queue;
  MetricCache cache(&sender, &queue);
  ASSERT_TRUE(cache.Send(Template(kTimer, "t")));
  ASSERT_TRUE(cache.Send(Template(kRateCounter, "r")));
  ASSERT_TRUE(cache.Send(Template(kMeter, "m")));
  cache.Flush();
  cache.Flush();
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].counter);
  EXPECT_EQ(calls[0].batch.size(), 2u);
  EXPECT_FALSE(calls[1].counter);
  EXPECT_EQ(calls[1].batch[0].name, "t");
  EXPECT_EQ(queue.size(), 0u);
}

// Incr returns the running total, while Flush passes on only what was added since the last one: 8
// the first time, then nothing. After Incr(-1) the total is 7, below what was already sent, and no
// sample is made. Count keeps the total throughout.
TEST(RegisteredTest, CounterSendsTheIncreaseSinceTheLastFlush) {
  RecordingSender sender;
  AsyncQueue queue;
  MetricCache cache(&sender, &queue);
  CounterImpl c(Template(kCounter, "req"), &cache);
  EXPECT_EQ(c.Incr(5), 5);
  EXPECT_EQ(c.Incr(3), 8);
  ASSERT_TRUE(c.Flush());
  cache.Flush();
  ASSERT_TRUE(c.Flush());
  cache.Flush();
  EXPECT_EQ(c.Incr(-1), 7);
  ASSERT_TRUE(c.Flush());
  cache.Flush();
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].batch.size(), 1u);
  EXPECT_EQ(calls[0].batch[0].v, 8);
  EXPECT_EQ(c.Count(), 7);
}

TEST(RegisteredTest, TimerValuesBecomeSamplesBatchedOrOneByOne) {
  struct Case {
    int values;
    size_t sends_before_cache_flush;  // batches handed over by the timer itself
    size_t samples;
  } cases[] = {
      {999, 1, 999},
      {50, 0, 50},
      {0, 0, 0},
  };
  for (const auto& k : cases) {
    RecordingSender sender;
    AsyncQueue queue;
    MetricCache cache(&sender, &queue);
    // Blocking mode makes a full batch go to the sender within the call; with no workers here, a
    // queued one would never show up in Calls.
    cache.SetBlock(true);
    TimerImpl t(Template(kTimer, "lat"), &cache);
    for (int i = 0; i < k.values; i++) t.Add(i);
    EXPECT_EQ(t.Count(), k.values);
    ASSERT_TRUE(t.Flush());
    // The 999 values leave as one batch straight from the timer, whereas the 50 are put into the
    // cache and appear only after cache.Flush.
    EXPECT_EQ(sender.Calls().size(), k.sends_before_cache_flush) << k.values;
    cache.Flush();
    size_t total = 0;
    double sum = 0;
    for (const auto& call : sender.Calls()) {
      total += call.batch.size();
      for (const auto& e : call.batch) sum += e.v;
    }
    EXPECT_EQ(total, k.samples) << k.values;
    // The values are 0 to n-1, so their sum is n(n-1)/2: 498501 for 999 and 1225 for 50. Together
    // with the count, this catches a value lost or sent twice.
    EXPECT_EQ(sum, k.values * (k.values - 1) / 2.0) << k.values;
  }
}

TEST(RegisteredTest, AFullShardIsSentByTheAddThatFilledIt) {
  RecordingSender sender;
  AsyncQueue queue;
  MetricCache cache(&sender, &queue);
  cache.SetBlock(true);
  TimerImpl t(Template(kTimer, "lat"), &cache);
  // Neither the timer nor the cache is flushed in this test, so all 16 batches must come from the
  // adds themselves. Each 2ms is stored as 2e6 nanoseconds.
  for (int i = 0; i < 16 * 1000; i++) t.AddDuration(2ms);
  auto calls = sender.Calls();
  ASSERT_EQ(calls.size(), 16u);
  EXPECT_EQ(calls[0].batch.size(), 1000u);
  EXPECT_EQ(calls[0].batch[0].v, 2e6);
}

// A registered metric is identified by type, name and tags together, so changing any one of them
// allows another registration. Unlike an emission, which drops a bad tag, a registration with one
// fails as a whole. A repeated tag name is refused even when the values differ.
TEST_F(ClientTest, RegistrationChecksAndIdentity) {
  auto& c = MetricsClientV2::New(agent_.address(), "reg", false);
  std::vector<T> tags = {{"a", "1"}};
  auto first = c.RegisterCounter("req", tags);
  ASSERT_TRUE(first);
  EXPECT_EQ(c.RegisterCounter("req", tags).error().message, "duplicated metrics name");
  EXPECT_TRUE(c.RegisterCounter("req", std::vector<T>{{"a", "2"}}));
  EXPECT_TRUE(c.RegisterRateCounter("req", tags)) << "another type, another identity";
  EXPECT_TRUE(c.RegisterTimer("req", tags));
  EXPECT_EQ(c.RegisterTimer("req", tags).error().message, "duplicated metrics name");
  struct Case {
    std::string name;
    std::vector<T> tags;
    const char* err;
  } cases[] = {
      {"", {}, "metrics name err"},
      {"x", {{"", "1"}}, "metrics tag name err"},
      {"x", {{"a", std::string(256, 'v')}}, "metrics tag value err"},
      {"x", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "duplicated metrics tag"},
  };
  for (const auto& k : cases) {
    auto r = c.RegisterCounter(k.name, k.tags);
    ASSERT_FALSE(r) << k.err;
    EXPECT_EQ(r.error().message, k.err);
  }

  (*first)->Incr(5);
  (*first)->Incr(3);
  // The client's flush also collects its registered metrics. The counters and timers that were
  // never touched add no record, which leaves only the 5 + 3 of the first.
  c.Flush();
  auto recs = agent_.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Record{"emit", "counter", "reg.req", "8", "a=1", ""}));
}

TEST_F(ClientTest, AClientWithItsOwnLoopIsLeftOutOfTheCommonFlush) {
  auto& own = MetricsClientV2::New(agent_.address(), "own", true);
  // An interval this short does not start a loop, as the next check shows; the 24h one does.
  own.SetFlushInterval(500us);
  EXPECT_FALSE(own.flush_loop_running());
  own.SetFlushInterval(24h);  // its loop will not tick during the test
  EXPECT_TRUE(own.flush_loop_running());
  auto& common = MetricsClientV2::New(agent_.address(), "common", true);
  ASSERT_TRUE(own.EmitStore("a", 1));
  ASSERT_TRUE(common.EmitStore("b", 2));
  FlushClients();
  auto recs = agent_.WaitRecords(1);
  // Leaves time for a sample wrongly flushed from the other client to arrive, since the first
  // record alone would already satisfy the wait.
  std::this_thread::sleep_for(50ms);
  recs = agent_.AllRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][2], "common.b");
  // Being left out of the common flush does not affect a direct one: the sample is still held and
  // goes out now.
  own.Flush();
  recs = agent_.WaitRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1][2], "own.a");
}

TEST(TagCacheTest, ValidStringsAreOneTo255AsciiBytes) {
  // The lengths sit on both sides of the limits, and 0x7f is the highest byte allowed. The bad
  // bytes stand at offsets 8, 3, 200 and 16, so a check that reads several bytes at a time is
  // tested both within a word and in the remainder.
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"a", true},
      {std::string(255, 'x'), true},
      {"", false},
      {std::string(256, 'x'), false},
      {std::string("\x7f"), true},
      {std::string("abcdefgh\x80"), false},       // in the tail
      {std::string("abc\xff" "efghij"), false},    // in a full word
      {std::string(200, 'x') + "\xc3\xa9", false},
      {std::string(16, 'x') + "\x80" + std::string(15, 'y'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidString(c.s), c.valid) << c.s.size();
}

TEST(TagCacheTest, EncodesOncePerSetWithTheGlobalTags) {
  GlobalTags globals;
  TagCache cache(&globals);
  std::vector<T> ab = {{"b", "2"}, {"a", "1"}};
  // This entry for the empty set is created before any global tag exists, so it stays empty when
  // it is looked up again later.
  auto none = cache.GetOrCreate({});
  EXPECT_EQ(none->tb, "");
  globals.Add("dc", "x1");
  globals.Add("host", "");
  auto first = cache.GetOrCreate(ab);
  // Global tags follow the set's own tags, which keep their given order. The global "host" has an
  // empty value and is left out of the encoding.
  EXPECT_EQ(first->tb, "b=2|a=1|dc=x1");
  EXPECT_EQ(cache.GetOrCreate(ab), first);
  EXPECT_EQ(cache.GetOrCreate({})->tb, "") << "created before the global tag";
  globals.Add("dc", "x2");
  EXPECT_EQ(globals.Encoding(), "dc=x2");
  EXPECT_EQ(cache.GetOrCreate(ab)->tb, "b=2|a=1|dc=x1") << "kept until trimmed";
  EXPECT_EQ(cache.GetOrCreate(std::vector<T>{{"z", "9"}})->tb, "z=9|dc=x2");
  // Adding "dc" again replaced its value, so the list holds "dc" and "host", the latter despite
  // its empty value.
  EXPECT_EQ(globals.List().size(), 2u);
}

TEST(TagCacheTest, TheEvery16383rdNewSetTrimsTheCache) {
  std::vector<std::string> lines;
  // The printer refers to the local vector and this test has no fixture to clear it, so it is
  // removed further down, before the vector goes away.
  SetDiagnosticPrinter([&](std::string_view l) { lines.emplace_back(l); });
  GlobalTags globals;
  TagCache cache(&globals);
  // Stops one set short of the trim, so that the next new set alone triggers it.
  for (uint64_t i = 0; i < TagCache::kTrimEvery - 1; i++) {
    cache.GetOrCreate(std::vector<T>{{"i", std::to_string(i)}});
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(cache.size(), TagCache::kTrimEvery - 1);
  auto last = cache.GetOrCreate(std::vector<T>{{"i", "last"}});
  EXPECT_EQ(last->tb, "i=last") << "the caller keeps its entry even if it was trimmed";
  // At most 16383 remain, and at least one goes.
  EXPECT_EQ(cache.size(), TagCache::kTrimEvery - 1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[WARN] basekit/metrics: too many tags. samples: [";
  auto sample_keys = [&](const std::string& line) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_EQ(line.back(), ']') << line;
    // Each set in this test has one tag and therefore one "=", so counting them gives the number
    // of sets named in the warning.
    return std::count(line.begin(), line.end(), '=');
  };
  // The first trim drops a single set, so there is only one to name.
  EXPECT_EQ(sample_keys(lines[0]), 1);

  // The next trim finds twice as many and names three of those it drops.
  for (uint64_t i = 0; i < TagCache::kTrimEvery; i++) {
    cache.GetOrCreate(std::vector<T>{{"j", std::to_string(i)}});
  }
  SetDiagnosticPrinter(nullptr);
  // The cache held kTrimEvery - 1 sets and gained kTrimEvery more before the trim at the last of
  // them, which cut it back to kTrimEvery.
  EXPECT_EQ(cache.size(), TagCache::kTrimEvery);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(sample_keys(lines[1]), 3);
}

}  // namespace
}  // namespace qarn::metrics
