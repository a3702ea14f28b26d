/*
 * Checks how a host's identity is derived from its address text, environment variables and small
 * files. Each test runs a table of inputs against one function, and deployment data is parsed from
 * short text lines so that listed and unlisted values can be compared. Where the environment
 * matters, a fake host supplies variables and files through Sources(), so the results do not
 * depend on the machine running the tests. The pre-production flag tested on its own also decides
 * how data centre names are rewritten.
 */
#include "services/env/vendor_tags.h"

#include <gtest/gtest.h>

#include "fake_host.h"

namespace qarn::env {
namespace {

using testing::FakeHost;

TEST(HostIPToHost, DerivesNamesFromAddresses) {
  auto data = ParseDeploymentData("operator_ipv4 33.0.0.0/8\n");
  struct Case {
    const char* text;
    const char* want;
  };
  // In the IPv6 rows "::" is expanded and leading zeros go before the name is built, so
  // fdbd:1:2::ab:5:6:1234 and its fully written form both give 1-p2-0-ab-5-6-1234.
  const Case cases[] = {
      {"10.1.2.3", "n1-002-003"},
      {"10.200.30.4", "n200-030-004"},
      {"192.168.1.5", "n192-168-001-005"},
      {"33.4.5.6", "p4-005-006"},
      {"330.4.5.6", "n330-004-005-006"},  // only the first octet and its dot count
      {"10.1", "10.1"},                    // a part the rule needs is missing: unchanged
      {"10.1.2", "10.1.2"},
      {"33.4.5", "33.4.5"},
      {"10.1.2.3.4", "n1-002-003"},        // the short forms take parts 1 to 3 whatever follows
      {"33.4.5.6.7", "p4-005-006"},
      {"192.168.1.5.6", "192.168.1.5.6"},  // the long form needs exactly four
      {"fdbd:1:2:3::9", "1-p2-t3-n009"},
      {"fdbd:1:2:3:4:5:6:7", "1-p2-3-4-5-6-7"},
      {"fdbd:1:2::ab:5:6:1234", "1-p2-0-ab-5-6-1234"},
      {"fdbd:0001:0002:0000:00ab:5:6:1234", "1-p2-0-ab-5-6-1234"},
      {"fdbd:1:2:3", "fdbd:1:2:3"},        // four parts: unchanged
      {"fdbe:1:2:3::9", "fdbe:1:2:3::9"},
      {"fdbd:x:y:z:w:v", "fdbd:x:y:z:w:v"},  // not an address: unchanged
      {"fdbd:1:2:3:4:5:6:7:8:9", "fdbd:1:2:3:4:5:6:7:8:9"},
      {"localhost", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostIPToHost(c.text, data), c.want) << c.text;

  // Without deployment data the operator row never matches.
  EXPECT_EQ(HostIPToHost("33.4.5.6", DeploymentData{}), "n033-004-005-006");
}

TEST(MatchEdgeDC, TakesTheSecondNameOfTheFirstMatchingForm) {
  struct Case {
    const char* content;
    const char* want;
  };
  // The result runs from the second hyphen to the next hyphen, whitespace or the end of the text.
  // The name before it must be non-empty and free of whitespace, or nothing matches.
  const Case cases[] = {
      {"EDGE_MACHINE=edge-sitea-dcx", "dcx"},
      {"EDGE_MACHINE=edge-sitea-dcx-more\nOTHER=1\n", "dcx"},
      {"EDGE_MACHINE=external_edge-s-dcy\n", "dcy"},
      {"EDGE_MACHINE=internal_edge-s-dcz rest", "dcz"},
      {"EDGE_MACHINE=edge-sitea-", ""},
      {"EDGE_MACHINE=edge--dcx", ""},
      {"EDGE_MACHINE=edge-site a-dcx", ""},
      {"EDGE_MACHINE=edge-sitea\t-dcx", ""},
      {" EDGE_MACHINE=edge-sitea-dcx", ""},  // anchored at the first character
      {"OTHER=1\nEDGE_MACHINE=edge-sitea-dcx", ""},
      {"EDGE_MACHINE=core-sitea-dcx", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchEdgeDC(c.content), c.want) << c.content;
}

TEST(PPEFlag, SourcesInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    // Path and content. Empty content still creates the file, which is all the /opt/tmp/halcyn/ppe
    // row needs.
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // A match in KPX_HOST_ENV yields the fixed "ppe" whatever its case or suffix, while the cluster
  // sources yield their own text unchanged. The last row sets both variables to show that
  // KPX_HOST_ENV wins.
  const Case cases[] = {
      {{}, {}, ""},
      {{{"KPX_HOST_ENV", "PPE_west"}}, {}, "ppe"},
      {{{"KPX_HOST_ENV", "prod"}}, {{"/opt/tmp/halcyn/ppe", ""}}, "ppe"},
      {{{"KPX_PHYSICAL_CLUSTER", "Cluster-PPE-1"}}, {}, "Cluster-PPE-1"},
      {{{"KPX_PHYSICAL_CLUSTER", "prod-1"}}, {}, ""},
      {{}, {{"/opt/tmp/kpx/cluster", "default\nppe-va\n"}}, "ppe-va"},
      {{}, {{"/opt/tmp/kpx/cluster", "default\nPPE-Sig\r\n"}}, "PPE-Sig\r"},
      {{}, {{"/opt/tmp/kpx/cluster", "default\nppe-va"}}, ""},  // last line without a line feed
      {{}, {{"/opt/tmp/kpx/cluster", "default\n"}, {"/opt/tmp/kpx/subcluster", "ppe-sig\n"}}, "ppe-sig"},
      {{{"KPX_HOST_ENV", "ppe"}, {"KPX_PHYSICAL_CLUSTER", "x-ppe"}}, {}, "ppe"},
  };
  for (const auto& c : cases) {
    // A new host per row keeps one row's variables and files from deciding the next.
    FakeHost host;
    for (const auto& [k, v] : c.vars) host.Set(k, v);
    for (const auto& [p, content] : c.files) host.WriteFile(p, content);
    EXPECT_EQ(GetPPEFlag(host.Sources()), c.want) << ::testing::PrintToString(c.vars);
  }
}

TEST(OverwriteDCForPPE, RenamesDataCentresOnPreProductionHosts) {
  auto data = ParseDeploymentData("ppe_dc dca ppe-east\nppe_dc dcb ppe\n");
  struct Case {
    std::string host_env;
    std::string cluster_file;
    std::string dc;
    std::string want;
  };
  // With the flag "ppe" the table is consulted, and an unlisted code gets "ppe-" in front, so "-"
  // becomes "ppe--". The flags ppe-va and ppe-sig replace the name outright, even though dca is
  // listed as ppe-east.
  const Case cases[] = {
      {"", "", "dca", "dca"},              // not pre-production
      {"PPE", "", "dca", "ppe-east"},      // listed code
      {"ppe", "", "dcb", "ppe"},
      {"ppe", "", "dcq", "ppe-dcq"},       // not listed
      {"ppe", "", "-", "ppe--"},
      {"", "ppe-va\n", "dca", "ppe-va"},
      {"", "ppe-sig\n", "dca", "ppe-sig"},
      {"", "myppe\n", "dca", "dca"},       // another flag leaves the name alone
  };
  for (const auto& c : cases) {
    FakeHost host;
    // Set even when empty, so the first row also shows that an empty variable raises no flag.
    host.Set("KPX_HOST_ENV", c.host_env);
    if (!c.cluster_file.empty()) host.WriteFile("/opt/tmp/kpx/cluster", c.cluster_file);
    EXPECT_EQ(OverwriteDCForPPE(c.dc, host.Sources(), data), c.want) << c.host_env << c.cluster_file << c.dc;
  }
  // Without the table every listed code becomes "ppe-" and the code.
  EXPECT_EQ(OverwriteDCForPPE("dca", FakeHost().Set("KPX_HOST_ENV", "ppe").Sources(), DeploymentData{}),
            "ppe-dca");
}

TEST(IsVorlkHostname, KnownPrefixes) {
  for (const char* name : {"n1-002-003", "p4", "dc1-host", "gpu-7"}) EXPECT_TRUE(IsVorlkHostname(name)) << name;
  // Case matters here: "n1-002-003" passes but "N1" does not.
  for (const char* name : {"", "d1", "worker", "N1", "c"}) EXPECT_FALSE(IsVorlkHostname(name)) << name;
}

}  // namespace
}  // namespace qarn::env
