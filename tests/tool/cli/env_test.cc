// qarn env: the deployment values and metrics tags a worker would use.
#include <gtest/gtest.h>

#include "run_qarn.h"

namespace qarn::testing {
namespace {

TEST(QarnEnvTest, PrintsTheDeploymentValuesAndGlobalTagsOfTheEnvironment) {
  const std::vector<std::string> container = {
      "IS_KPX_DOCKER_ENV=1", "MY_HOST_IP=10.1.2.3",  "KPX_PSM=demo.svc",     "KPX_STAGE=canary",
      "SERVICE_CLUSTER=blue", "MY_POD_NAME=pod-7",   "MY_POD_IP=10.9.8.7",   "METRICS_CLOUD_DC=dc9",
      "RUNTIME_IDC_NAME=idc9", "HOSTNAME=n-demo-7",  "CURRENT_VERSION=1.2.3", "MY_HOST_IPV6=fdbd:1:2:3::9",
  };
  QarnRun r = RunQarnWithEnv({"env"}, container);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            R"({"EnvName":"prod","PSM":"demo.svc","Cluster":"blue","Stage":"canary","PodName":"pod-7",)"
            R"("CurrentVersion":"1.2.3","InContainerPlatform":true,"HostIP":"10.1.2.3","HostIPV4":"10.1.2.3",)"
            R"("HostIPV6":"fdbd:1:2:3::9","IDC":"idc9","PodIP":"10.9.8.7","Host":"n-demo-7","DC":"dc9",)"
            R"("global_tags":"env_type=kpx|pod_name=pod-7|_psm=demo.svc|deploy_stage=canary|_pod_ip=10.9.8.7|)"
            R"(dc=dc9|host=n-demo-7|cluster=blue|host_v6=fdbd:1:2:3::9"})"
            "\n");

  // Outside the container platform its stage and host address are not used,
  // and "true" does not count as being inside it.
  QarnRun plain = RunQarnWithEnv({"env"}, {"IS_KPX_DOCKER_ENV=true", "KPX_STAGE=canary", "MY_HOST_IP=10.1.2.3"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.rfind(R"({"EnvName":"prod","PSM":"-","Cluster":"default","Stage":"-","PodName":"-",)"
                            R"("CurrentVersion":"-","InContainerPlatform":false,)",
                            0),
            0u)
      << plain.out;
  EXPECT_EQ(plain.out.find("10.1.2.3"), std::string::npos) << plain.out;
}

TEST(QarnEnvTest, TakesNoArguments) {
  QarnRun r = RunQarn({"env", "extra"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "qarn: env: takes no arguments (see: qarn help env)\n");
}

}  // namespace
}  // namespace qarn::testing
