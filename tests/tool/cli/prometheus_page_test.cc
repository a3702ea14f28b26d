// The Prometheus page's folding of what arrived, without a server.
#include <gtest/gtest.h>

#include "tool/cli/prometheus_page.h"

namespace qarn::cli {
namespace {

metrics::AgentSample Sample(std::string type, std::string name, std::string value, std::string tags = "") {
  return {"emit", std::move(type), std::move(name), std::move(value), std::move(tags), ""};
}

TEST(PrometheusPageTest, NamesAndLabelsAreMadeValid) {
  struct Case {
    const char* in;
    bool label;
    const char* want;
  } cases[] = {
      {"svc.req", false, "svc_req"}, {"a:b-c d", false, "a:b_c_d"}, {"a:b", true, "a_b"},
      {"9lives", false, "_9lives"},  {"", true, "_"},               {"caf\xc3\xa9", false, "caf__"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrometheusName(c.in, c.label), c.want) << c.in;

  MetricsPage page;
  page.AddSample(Sample("counter", "svc.req", "1", "__name__=x|1st=y|a.b=1|a_b=2"));
  // "__name__" is the server's own label; two tags that map to one label
  // keep the first.
  EXPECT_NE(page.Text().find("svc_req_total{_1st=\"y\",a_b=\"1\",tag__name__=\"x\"} 1\n"), std::string::npos)
      << page.Text();
}

TEST(PrometheusPageTest, OneNameKeepsTheKindItFirstArrivedAs) {
  MetricsPage page;
  page.AddSample(Sample("store", "svc.mem", "5"));
  page.AddSample(Sample("timer", "svc.mem", "1"));
  page.AddSample(Sample("store", "svc.mem", "3"));
  page.AddSample(Sample("counter", "svc.n", "2"));
  page.AddSample(Sample("rate_counter", "svc.n", "3"));
  page.AddSample(Sample("counter", "svc.n", "nan"));
  page.AddSample(Sample("timer", "svc.t", "0.5"));
  page.AddSample(Sample("timer", "svc.t", "inf"));
  const std::string text = page.Text();
  EXPECT_NE(text.find("# TYPE svc_mem gauge\nsvc_mem 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("svc_mem_count"), std::string::npos) << text;
  EXPECT_NE(text.find("svc_n_total 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("svc_t_count 1\nsvc_t_sum 0.5\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qarn::cli
