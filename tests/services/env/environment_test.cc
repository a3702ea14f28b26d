/*
 * Runs the Environment object against a fake host, from raw variables, files and interfaces to
 * private addresses, data centre, host name and metrics tags. A test prepares the host first and
 * then takes Sources(), which copies the variables, interfaces and host name but refers to the
 * files by their root directory. Later file changes can therefore still be seen, while later Set
 * calls cannot. Addresses are listed on first need, the data centre is fixed by its first lookup,
 * and segment tables change only through LoadSegmentTables. The last test uses the real machine
 * through the process-wide Start().
 */
#include "services/env/env.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <thread>

#include <gtest/gtest.h>

#include "fake_host.h"

namespace qarn::env {
namespace {

using testing::FakeHost;

constexpr const char* kV4Primary = "/opt/tmp/consul_agent/netsegment";
constexpr const char* kV4Secondary = "/opt/pylon/mervo/netsegment";
constexpr const char* kV6Primary = "/opt/tmp/consul_agent/netsegment6";

// A typical host: eth0 with a private IPv4 and IPv6 address, a docker bridge
// that is down, loopback, and segment files naming the data centres.
FakeHost TypicalHost() {
  FakeHost host;
  host.AddInterface("lo", {"127.0.0.1/8", "::1/128"}, true, true)
      .AddInterface("docker0", {"172.17.0.1/16"}, false)
      .AddInterface("eth0", {"8.8.4.4/24", "fe80::1/64", "10.1.2.3/16", "fdbd:1:2:3::9/64"})
      .WriteFile(kV4Primary, "10.0.0.0/8 dca\n10.1.0.0/16 dcb\n")
      .WriteFile(kV4Secondary, "10.0.0.0/8 ignored\n192.168.0.0/16 dcc\n")
      .WriteFile(kV6Primary, "fdbd::/16 dc6\n");
  // Copies of a FakeHost share one temporary directory through a shared_ptr, so the files outlast
  // this function.
  return host;
}

TEST(Environment, LoadsAddressesAndTablesFromTheHost) {
  FakeHost host = TypicalHost();  // read on first use, so it must outlive env
  Environment env(host.Sources());
  std::vector<std::string> ips;
  for (const auto& ip : env.PrivateIPs()) ips.push_back(FormatIP(ip));
  EXPECT_EQ(ips, (std::vector<std::string>{"10.1.2.3", "fdbd:1:2:3::9"}));
  EXPECT_EQ(env.HostIPV4(), "10.1.2.3");
  EXPECT_EQ(env.HostIPV6(), "fdbd:1:2:3::9");
  EXPECT_EQ(env.HostIP(), "10.1.2.3");
  EXPECT_TRUE(env.HasIPV6());

  EXPECT_EQ(env.GetIDCFromHost("10.1.2.3"), "dcb");
  EXPECT_EQ(env.GetIDCFromHost("10.9.0.1"), "dca");
  EXPECT_EQ(env.GetIDCFromHost("192.168.7.7"), "dcc");
  EXPECT_EQ(env.GetIDCFromHost("fdbd::5"), "dc6");
  EXPECT_EQ(env.GetIDCFromHost("172.16.0.1"), "-");
  // eth0's first global unicast address is 8.8.4.4, outside every segment.
  EXPECT_EQ(env.IDC(), "-");
  EXPECT_EQ(env.GetHost(), "n1-002-003");  // neither HOSTNAME nor "worker-box" qualifies
}

TEST(Environment, ListsInterfacesOnceAndOnlyWhenAnAddressIsNeeded) {
  FakeHost host = TypicalHost();
  HostSources src = host.Sources();
  // The count is shared by pointer, so the test still sees it after the function holding it has
  // been moved into the Environment.
  auto listings = std::make_shared<int>(0);
  auto list = src.list_interfaces;
  src.list_interfaces = [list, listings] {
    ++*listings;
    return list();
  };
  Environment env(std::move(src));
  // Neither call needs an interface address, so the count must still be zero afterwards.
  EXPECT_EQ(env.GetPodIP(), "-");
  EXPECT_EQ(env.Values().Cluster, "default");
  EXPECT_EQ(*listings, 0);
  // Two threads asking at once: one listing, the same answer for both.
  std::string a, b;
  // Each thread writes its own string, and a is read only after join, so the test adds no data
  // race of its own.
  std::thread t([&] { a = env.HostIPV4(); });
  b = env.HostIPV4();
  t.join();
  EXPECT_EQ(a, "10.1.2.3");
  EXPECT_EQ(b, "10.1.2.3");
  EXPECT_EQ(env.GetIDCFromHost("10.1.2.3"), "dcb");
  EXPECT_EQ(*listings, 1);
}

TEST(Environment, MissingAndHostileHostFilesLeaveDefaults) {
  FakeHost host;
  host.AddInterface("eth0", {"10.1.2.3/8"});
  // A FIFO at a segment path would block a plain read (Windows has no FIFO
  // in the file system: a directory stands in); a huge file would exhaust
  // memory; a directory cannot be read.
  ASSERT_TRUE(platform::MkdirAll(platform::Dir(host.Path(kV4Primary)), 0755));
  // The parent directories must exist first, because mkfifo creates only the last part of a path.
  ASSERT_TRUE(platform::MkdirAll(host.Path("/opt/tmp/kpx"), 0755));
  for (const std::string& fifo : {host.Path(kV4Primary), host.Path("/opt/tmp/kpx/cluster")}) {
#ifdef _WIN32
    ASSERT_TRUE(platform::MkdirAll(fifo, 0755));
#else
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  }
  // Over the cap, even a file whose first line is good counts as unreadable.
  std::string huge = "10.0.0.0/8 big\n";
  huge.resize(kMaxSegmentFileBytes + 1, '\n');
  host.WriteFile(kV4Secondary, huge);
  ASSERT_TRUE(platform::MkdirAll(host.Path("/opt/tmp/consul_agent/datacenter"), 0755));
  // The length is given because the text holds a NUL byte, where construction from a plain C
  // string would stop: seven letters, the NUL and 0xff make 9.
  host.WriteFile("/opt/tmp/metric/edge.conf", std::string("garbage\0\xff", 9));
  Environment env(host.Set("KPX_HOST_ENV", "x").Sources());
  // Unreadable files give an empty table rather than an error, and the lookups below then answer
  // "-".
  EXPECT_EQ(env.Tables().SnapshotV4()->size(), 0u);
  EXPECT_EQ(env.IDC(), "-");
  EXPECT_EQ(env.GetDC(), "-");
  EXPECT_EQ(env.GetPodIP(), "-");
}

TEST(Environment, IDCSourcesInOrderAndCachedForever) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string datacenter_file;  // "" = no file
    std::string want;
  };
  const Case cases[] = {
      {{{"RUNTIME_IDC_NAME", "rt"}}, "  filedc \n", "rt"},
      {{}, "  filedc \n", "filedc"},
      {{}, " \n\t", "-"},  // blank file: eth0's address (8.8.4.4) is in no segment
      {{{"VORLK_HOST_IP", "10.1.9.9"}}, "", "dcb"},
      {{{"VORLK_HOST_IPV6", "fdbd::7"}}, "", "dc6"},
      {{{"VORLK_HOST_IP", "nonsense"}}, "", "-"},
  };
  for (const auto& c : cases) {
    FakeHost host = TypicalHost();
    for (const auto& [k, v] : c.vars) host.Set(k, v);
    if (!c.datacenter_file.empty()) host.WriteFile("/opt/tmp/consul_agent/datacenter", c.datacenter_file);
    Environment env(host.Sources());
    EXPECT_EQ(env.IDC(), c.want) << c.datacenter_file;
  }

  FakeHost host = TypicalHost();
  host.WriteFile("/opt/tmp/consul_agent/datacenter", "first\n");
  Environment env(host.Sources());
  EXPECT_EQ(env.IDC(), "first");
  host.WriteFile("/opt/tmp/consul_agent/datacenter", "second\n");
  // Reloading the tables must not disturb the data centre: the first call fixed it, so "second" is
  // not picked up by this object.
  env.LoadSegmentTables();
  EXPECT_EQ(env.IDC(), "first");
}

TEST(Environment, IDCUsesEth0WhenNothingElseIsKnown) {
  FakeHost host;
  host.AddInterface("eth1", {"10.1.0.1/16"})
      .AddInterface("eth0", {"fe80::2/64", "10.1.5.5/16"})
      .WriteFile(kV4Primary, "10.0.0.0/8 dca\n10.1.0.0/16 dcb\n");
  EXPECT_EQ(Environment(host.Sources()).IDC(), "dcb");

  FakeHost no_eth0;
  no_eth0.AddInterface("eth1", {"10.1.0.1/16"}).WriteFile(kV4Primary, "10.0.0.0/8 dca\n");
  EXPECT_EQ(Environment(no_eth0.Sources()).IDC(), "-");
}

TEST(Environment, SegmentTablesFollowTheFilesOnRefresh) {
  FakeHost host = TypicalHost();
  Environment env(host.Sources());
  EXPECT_EQ(env.GetIDCFromHost("10.1.2.3"), "dcb");
  host.WriteFile(kV4Primary, "10.1.0.0/16 dcz\n");
  // Rewriting the file changes nothing by itself; the tables already loaded stay in use until the
  // explicit reload below.
  EXPECT_EQ(env.GetIDCFromHost("10.1.2.3"), "dcb");
  env.LoadSegmentTables();
  EXPECT_EQ(env.GetIDCFromHost("10.1.2.3"), "dcz");
  // The second file's line for 10.0.0.0/8 no longer loses to the first's.
  EXPECT_EQ(env.GetIDCFromHost("10.9.0.1"), "ignored");
  EXPECT_EQ(env.GetIDCFromHost("192.168.0.1"), "dcc");
}

TEST(Environment, HostNameSources) {
  struct Case {
    std::string hostname_var;
    std::string system_name;
    std::string eth0;
    std::string want;
  };
  const Case cases[] = {
      {"dc7-box", "n-sys", "10.1.2.3/8", "dc7-box"},
      {"web-1", "n-sys", "10.1.2.3/8", "n-sys"},
      {"web-1", "web-2", "10.1.2.3/8", "n1-002-003"},
      {"web-1", "web-2", "192.168.1.5/16", "n192-168-001-005"},
      {"web-1", "web-2", "fdbd:1:2:3::9/64", "1-p2-t3-n009"},
      {"", "", "", "-"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.Set("HOSTNAME", c.hostname_var).SetHostName(c.system_name);
    if (!c.eth0.empty()) host.AddInterface("eth0", {c.eth0});
    EXPECT_EQ(Environment(host.Sources()).GetHost(), c.want) << c.hostname_var << " " << c.eth0;
  }
}

TEST(Environment, ContainerPlatformAddressesComeFromTheEnvironment) {
  FakeHost host = TypicalHost();
  host.Set("IS_KPX_DOCKER_ENV", "1").Set("MY_HOST_IP", "10.5.6.7").Set("MY_HOST_IPV6", "fdbd:9:8:7::6");
  host.SetHostName("web");
  Environment env(host.Sources());
  EXPECT_EQ(env.HostIPV4(), "10.5.6.7");
  EXPECT_EQ(env.HostIPV6(), "fdbd:9:8:7::6");
  EXPECT_TRUE(env.HasIPV6());
  EXPECT_EQ(env.GetHost(), "n5-006-007");

  // Unset inside the platform: the interfaces are not used.
  FakeHost bare = TypicalHost();
  bare.Set("IS_KPX_DOCKER_ENV", "1").SetHostName("web");
  Environment bare_env(bare.Sources());
  // A missing address reads as an empty string here, whereas GetHost answers "-", so callers have
  // to check for different markers.
  EXPECT_EQ(bare_env.HostIP(), "");
  EXPECT_FALSE(bare_env.HasIPV6());
  EXPECT_EQ(bare_env.GetHost(), "-");

  // Texts that are not addresses are kept as text but do not count as an
  // IPv6 address; host names derived from them never fail.
  FakeHost odd = TypicalHost();
  odd.Set("IS_KPX_DOCKER_ENV", "1").Set("MY_HOST_IP", "10.5").Set("MY_HOST_IPV6", "fdbd:x:y:z:w:v:u").SetHostName("w");
  Environment odd_env(odd.Sources());
  EXPECT_EQ(odd_env.HostIPV4(), "10.5");
  EXPECT_FALSE(odd_env.HasIPV6());
  EXPECT_EQ(odd_env.GetHost(), "10.5");
  EXPECT_EQ(odd_env.HostIPToHost(odd_env.HostIPV6()), "fdbd:x:y:z:w:v:u");
}

TEST(Environment, DataCentreTag) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string edge_conf;  // "" = no file
    std::string want;
  };
  // The rows show the order: the sandbox variable beats all others, the cloud variable beats the
  // injected one, and the injected one ignores KPX_HOST_ENV. From the edge file the last part of
  // the machine name is taken, so "edge-site-edc" gives "edc". With "PPE" set, the name is looked
  // up in the ppe_dc table, turning "dca" into "ppe-east"; a name not listed there gets the prefix
  // "ppe-" instead. An edge file without the expected key falls through to the datacenter file.
  const Case cases[] = {
      {{{"METRICS_SANDBOX", "x"}, {"METRICS_CLOUD_DC", "c"}, {"KPX_HOST_ENV", "ppe"}}, "EDGE_MACHINE=edge-s-e",
       "fake_sandbox"},
      {{{"METRICS_CLOUD_DC", "cloud"}, {"VORLK_INJECT_DC", "inj"}}, "", "cloud"},
      {{{"VORLK_INJECT_DC", "inj"}, {"KPX_HOST_ENV", "ppe"}}, "", "inj"},  // not renamed
      {{}, "EDGE_MACHINE=edge-site-edc\n", "edc"},
      {{{"KPX_HOST_ENV", "PPE"}}, "EDGE_MACHINE=edge-site-edc\n", "ppe-edc"},
      {{{"KPX_HOST_ENV", "PPE"}}, "EDGE_MACHINE=edge-site-dca\n", "ppe-east"},
      {{}, "NOT_EDGE\n", "filedc"},
      {{{"KPX_HOST_ENV", "PPE"}}, "", "ppe-filedc"},
  };
  for (const auto& c : cases) {
    FakeHost host = TypicalHost();
    host.WriteFile("/opt/tmp/consul_agent/datacenter", "filedc");
    host.WriteFile("/etc/deploy.conf", "ppe_dc dca ppe-east\n");
    // This variable holds the complete path including the temporary root, unlike the fixed host
    // paths, which are found below the root given in Sources().
    host.Set(kDeploymentDataVar, host.Path("/etc/deploy.conf"));
    for (const auto& [k, v] : c.vars) host.Set(k, v);
    if (!c.edge_conf.empty()) host.WriteFile("/opt/tmp/metric/edge.conf", c.edge_conf);
    Environment env(host.Sources());
    EXPECT_EQ(env.GetDC(), c.want) << c.edge_conf;
  }
}

TEST(Environment, DeploymentDataExtendsThePrivateRanges) {
  FakeHost host;
  host.AddInterface("eth0", {"33.1.2.3/8", "2001:db8:100::1/64", "10.0.0.1/8"});
  // Without the data file, neither operator range is private.
  Environment plain(host.Sources());
  ASSERT_EQ(plain.PrivateIPs().size(), 1u);
  EXPECT_EQ(plain.HostIPV4(), "10.0.0.1");
  EXPECT_FALSE(plain.HasIPV6());

  host.WriteFile("/etc/deploy.conf", "operator_ipv4 33.0.0.0/8\noperator_ipv6 2001:db8:100::/40\n");
  host.Set(kDeploymentDataVar, host.Path("/etc/deploy.conf")).SetHostName("web");
  // A second object is needed: plain holds the sources taken before the variable was set.
  Environment env(host.Sources());
  ASSERT_EQ(env.PrivateIPs().size(), 3u);
  EXPECT_EQ(env.HostIPV4(), "33.1.2.3");
  EXPECT_EQ(env.HostIPV6(), "2001:db8:100::1");
  // An address in the operator /8 gets "p" in place of its first octet, where a 10.x address gets
  // "n".
  EXPECT_EQ(env.GetHost(), "p1-002-003");
  // A /40 fixes two groups and the top 8 bits of the third. 0x01ff shares the top byte 01 with
  // 0x0100 and is inside; 0x0200 is not.
  EXPECT_TRUE(env.IsPrivateIP(*ParseIP("2001:db8:1ff::1")));
  EXPECT_FALSE(env.IsPrivateIP(*ParseIP("2001:db8:200::1")));

  // A data file that is not a regular file is ignored like a missing one.
  FakeHost dir_host;
  dir_host.Set(kDeploymentDataVar, dir_host.Path("/"));
  EXPECT_FALSE(Environment(dir_host.Sources()).Data().operator_ipv4);
}

TEST(Environment, PrivateAddressSelection) {
  FakeHost host;
  host.AddInterface("down0", {"10.9.9.9/8"}, false)
      .AddInterface("lo", {"127.0.0.1/8"}, true, true)
      .AddInterface("eth0", {"::ffff:192.168.4.4/120", "127.0.0.2/8", "8.8.8.8/8", "fd00::5/64",
                             "172.31.0.1/12"});
  auto sources = host.Sources();
  // An address reported without a netmask does not count.
  auto inner = sources.list_interfaces;
  sources.list_interfaces = [inner]() -> Result<std::vector<platform::NetInterface>> {
    auto ifaces = *inner();
    platform::InterfaceAddress bare;
    bare.ip = *ParseIP("10.7.7.7");
    ifaces.back().addrs.insert(ifaces.back().addrs.begin(), bare);
    return ifaces;
  };
  Environment env(sources);
  std::vector<std::string> ips;
  for (const auto& ip : env.PrivateIPs()) ips.push_back(FormatIP(ip));
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.4.4", "fd00::5", "172.31.0.1"}));
  EXPECT_EQ(env.HostIPV4(), "192.168.4.4");  // a mapped address counts as IPv4
  EXPECT_EQ(env.HostIPV6(), "fd00::5");

  // A failing listing leaves no addresses.
  auto failing = host.Sources();
  failing.list_interfaces = []() -> Result<std::vector<platform::NetInterface>> { return Fail("no netlink"); };
  Environment none(failing);
  EXPECT_TRUE(none.PrivateIPs().empty());
  EXPECT_EQ(none.HostIP(), "");
}

TEST(Environment, MetricsTagValues) {
  FakeHost host = TypicalHost();
  host.Set("IS_KPX_DOCKER_ENV", "1")
      .Set("MY_POD_NAME", "pod-1")
      .Set("KPX_PSM", "a.b.c")
      .Set("KPX_STAGE", "canary")
      .Set("MY_POD_IPv6", "fdbd::42")
      .Set("RUNTIME_IDC_NAME", "dcb")
      .Set("HOSTNAME", "n-host")
      .Set("SERVICE_CLUSTER", "blue")
      .Set("MY_HOST_IPV6", "fdbd:1::2");
  auto t = Environment(host.Sources()).MetricsTags();
  EXPECT_TRUE(t.in_container_platform);
  EXPECT_EQ(t.pod_name, "pod-1");
  EXPECT_EQ(t.psm, "a.b.c");
  EXPECT_EQ(t.stage, "canary");
  EXPECT_EQ(t.pod_ip, "fdbd::42");
  EXPECT_EQ(t.dc, "dcb");
  EXPECT_EQ(t.host, "n-host");
  EXPECT_EQ(t.cluster, "blue");
  EXPECT_EQ(t.host_ipv6, "fdbd:1::2");

  auto empty = Environment(FakeHost().Sources()).MetricsTags();
  EXPECT_FALSE(empty.in_container_platform);
  EXPECT_EQ(empty.pod_name, "-");
  // Missing values differ by field: psm, stage and host_ipv6 become empty, although the deployment
  // values use "-" for PSM and Stage. The pod, dc and host fields keep "-".
  EXPECT_EQ(empty.psm, "");
  EXPECT_EQ(empty.stage, "");
  EXPECT_EQ(empty.pod_ip, "-");
  EXPECT_EQ(empty.dc, "-");
  EXPECT_EQ(empty.host, "-");
  EXPECT_EQ(empty.cluster, "default");
  EXPECT_EQ(empty.host_ipv6, "");
}

TEST(Environment, ConcurrentFirstIDCCallsAgree) {
  FakeHost host = TypicalHost();
  host.Set("VORLK_HOST_IP", "10.1.0.1");
  Environment env(host.Sources());
  std::string a, b;
  std::thread t1([&] { a = env.IDC(); });
  std::thread t2([&] { b = env.IDC(); });
  std::thread t3([&] {
    for (int i = 0; i < 20; ++i) env.LoadSegmentTables();
  });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(a, "dcb");
  EXPECT_EQ(b, "dcb");
}

}  // namespace
}  // namespace qarn::env

namespace qarn::env {
namespace {

TEST(Start, BuildsOneProcessWideEnvironmentFromTheRealHost) {
  Environment& first = Start();
  EXPECT_EQ(&first, &Start());
  const char* docker = std::getenv("IS_KPX_DOCKER_ENV");
  // The expected value is worked out from the real variable, since the test may itself run inside
  // a container.
  EXPECT_EQ(Values().InContainerPlatform, docker != nullptr && std::string(docker) == "1");
  // Whatever the machine, the helpers answer something.
  EXPECT_FALSE(GetHost().empty());
  EXPECT_FALSE(GetDC().empty());
  EXPECT_EQ(IDC(), IDC());
}

}  // namespace
}  // namespace qarn::env
