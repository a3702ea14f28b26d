/*
 * Checks how environment variables become deployment values, and how the text of a data file
 * becomes operator address ranges and a table of data centre names. The first tests set variables
 * on a fake host, hand its sources to the reader and compare the resulting fields. The later ones
 * pass text straight to the parser, so no file is involved. Neither path is expected to fail
 * outright: absent variables give fixed defaults, and lines that do not fit are dropped and
 * counted.
 */
#include "services/env/deployment.h"

#include <gtest/gtest.h>

#include "services/env/deployment_data.h"
#include "fake_host.h"

namespace qarn::env {
namespace {

using testing::FakeHost;

TEST(DeploymentValues, DefaultsWithAnEmptyEnvironment) {
  auto v = ReadDeploymentValues(FakeHost().Sources());
  EXPECT_EQ(v.EnvName, "prod");
  EXPECT_EQ(v.PSM, "-");
  EXPECT_EQ(v.Cluster, "default");
  EXPECT_EQ(v.Stage, "-");
  EXPECT_EQ(v.PodName, "-");
  EXPECT_EQ(v.CurrentVersion, "-");
  EXPECT_FALSE(v.InContainerPlatform);
}

TEST(DeploymentValues, FirstNonEmptySourceWins) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    // A pointer to member names the field under test, so one loop can check values held in
    // different fields.
    std::string DeploymentValues::*field;
    std::string want;
  };
  const Case cases[] = {
      {{{"SERVICE_ENV", "boe"}, {"KPX_ENV", "ppe"}}, &DeploymentValues::EnvName, "boe"},
      {{{"SERVICE_ENV", ""}, {"KPX_ENV", "ppe"}}, &DeploymentValues::EnvName, "ppe"},
      {{{"LOAD_SERVICE_PSM", "a.b.c"}, {"PSM", "d.e.f"}, {"KPX_PSM", "g.h.i"}}, &DeploymentValues::PSM, "a.b.c"},
      {{{"PSM", "d.e.f"}, {"KPX_PSM", "g.h.i"}}, &DeploymentValues::PSM, "d.e.f"},
      {{{"KPX_PSM", "g.h.i"}}, &DeploymentValues::PSM, "g.h.i"},
      {{{"SERVICE_CLUSTER", "blue"}}, &DeploymentValues::Cluster, "blue"},
      {{{"MY_POD_NAME", "pod-7"}}, &DeploymentValues::PodName, "pod-7"},
      {{{"CURRENT_VERSION", "1.2.3"}}, &DeploymentValues::CurrentVersion, "1.2.3"},
      // The stage counts only inside the container platform.
      {{{"KPX_STAGE", "canary"}}, &DeploymentValues::Stage, "-"},
      {{{"KPX_STAGE", "canary"}, {"IS_KPX_DOCKER_ENV", "1"}}, &DeploymentValues::Stage, "canary"},
      {{{"IS_KPX_DOCKER_ENV", "1"}}, &DeploymentValues::Stage, "-"},
  };
  for (const auto& c : cases) {
    // A new host for each row keeps one row's variables from filling a field in the next.
    FakeHost host;
    for (const auto& [k, val] : c.vars) host.Set(k, val);
    auto v = ReadDeploymentValues(host.Sources());
    EXPECT_EQ(v.*c.field, c.want) << c.vars.front().first << "=" << c.vars.front().second;
  }
}

TEST(DeploymentValues, OnlyTheTextOneMeansContainerPlatform) {
  // The match is on exact text, without trimming or number parsing, so "01" and "1 " both mean
  // outside the platform.
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}, {"0", false}};
  for (const auto& [text, want] : cases) {
    auto v = ReadDeploymentValues(FakeHost().Set("IS_KPX_DOCKER_ENV", text).Sources());
    EXPECT_EQ(v.InContainerPlatform, want) << text;
  }
}

TEST(DeploymentData, ParsesTheOperatorRangesAndPPETable) {
  // The text also covers a comment, a CRLF ending, outer blanks, a tab separator and an empty
  // line. None of these, nor the repeated keys, may raise skipped_lines.
  auto d = ParseDeploymentData(
      "# operator network\n"
      "operator_ipv4 33.0.0.0/8\r\n"
      "operator_ipv4 44.0.0.0/8\n"       // the first valid line wins
      "  operator_ipv6\tfdbd:dc00::/40  \n"
      "ppe_dc dca ppe-east\n"
      "ppe_dc dcb ppe\n"
      "ppe_dc dca ppe-west\n"            // repeated code: the first wins
      "\n");
  ASSERT_TRUE(d.operator_ipv4);
  EXPECT_EQ(FormatIP(d.operator_ipv4->network), "33.0.0.0");
  EXPECT_EQ(d.OperatorIPv4FirstOctet(), "33");
  ASSERT_TRUE(d.operator_ipv6);
  EXPECT_EQ(FormatIP(d.operator_ipv6->network), "fdbd:dc00::");
  // This has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(d.PPEName("dca"), nullptr);
  EXPECT_EQ(*d.PPEName("dca"), "ppe-east");
  EXPECT_EQ(*d.PPEName("dcb"), "ppe");
  EXPECT_EQ(d.PPEName("dcc"), nullptr);
  EXPECT_EQ(d.skipped_lines, 0u);
}

TEST(DeploymentData, SkipsLinesThatDoNotFit) {
  // The ranges need exactly /8 for IPv4 and /40 for IPv6, so a well-formed /16 or /48 is dropped
  // like an unknown key. Keys are case-sensitive, and extra words spoil a line.
  for (const char* line : {"operator_ipv4 33.0.0.0/16", "operator_ipv4 fdbd::/8", "operator_ipv4 33.0.0.0",
                           "operator_ipv6 fdbd:dc00::/48", "operator_ipv6 33.0.0.0/40", "operator_ipv4",
                           "operator_ipv4 33.0.0.0/8 extra", "ppe_dc dca", "ppe_dc dca b c", "unknown x",
                           "OPERATOR_IPV4 33.0.0.0/8"}) {
    auto d = ParseDeploymentData(line);
    EXPECT_FALSE(d.operator_ipv4) << line;
    EXPECT_FALSE(d.operator_ipv6) << line;
    EXPECT_TRUE(d.ppe_dcs.empty()) << line;
    EXPECT_EQ(d.skipped_lines, 1u) << line;
  }
  auto none = ParseDeploymentData("");
  EXPECT_FALSE(none.operator_ipv4);
  // Without a range the octet is an empty string, which callers must expect.
  EXPECT_EQ(none.OperatorIPv4FirstOctet(), "");
}

}  // namespace
}  // namespace qarn::env
