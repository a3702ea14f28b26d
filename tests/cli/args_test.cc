/*
 * Parses literal argument lists against lists of value options and switches, then checks what Args
 * stored or the exact error text it returned.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

namespace qarn::cli {
namespace {

TEST(ArgsTest, ValuesSwitchesAndPositionals) {
  // Covers both value forms: `--set=x=1` splits at the first `=` only, and the `--id` after `--`
  // is a positional, so Last("id") stays "a".
  std::vector<std::string> argv = {"encode", "--id", "a", "--set=x=1", "--set", "y=2", "--help", "--", "--id"};
  auto a = Args::Parse(argv, {"id", "set"}, {"help"});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->Last("id"), "a");
  EXPECT_EQ(a->All("set"), (std::vector<std::string>{"x=1", "y=2"}));
  EXPECT_TRUE(a->Has("help"));
  EXPECT_FALSE(a->Has("out"));
  EXPECT_EQ(a->positional(), (std::vector<std::string>{"encode", "--id"}));
}

TEST(ArgsTest, Errors) {
  struct Case {
    std::vector<std::string> argv;
    const char* error;
  };
  const Case cases[] = {
      {{"--nope"}, "unknown option --nope"},
      {{"--id"}, "option --id needs a value"},
      {{"--help=1"}, "option --help takes no value"},
  };
  for (const Case& c : cases) {
    auto a = Args::Parse(c.argv, {"id"}, {"help"});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, c.error);
  }
}

}  // namespace
}  // namespace qarn::cli
