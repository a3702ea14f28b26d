/*
 * Pins down how a list of words is split into options with values, switches and positional words.
 * Args::Parse gets the words plus two lists of long names, first those that take a value and then
 * the plain switches, and returns either a parsed object to query or an error with an exact
 * message. Words are read from left to right, so a later value overrides an earlier one in Last,
 * while All keeps each of them in order.
 */
#include "tool/cli/args.h"

#include <gtest/gtest.h>

namespace qarn::cli {
namespace {

TEST(ArgsTest, ValuesSwitchesAndPositionals) {
  // "--set=x=1" is cut at the first equals sign only, which leaves the value "x=1". The "--id"
  // after "--" is positional and does not disturb the earlier value "a". The command word "encode"
  // is not stripped either.
  std::vector<std::string> argv = {"encode", "--id", "a", "--set=x=1", "--set", "y=2", "--help", "--", "--id"};
  auto a = Args::Parse(argv, {"id", "set"}, {"help"});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->Last("id"), "a");
  EXPECT_EQ(a->All("set"), (std::vector<std::string>{"x=1", "y=2"}));
  EXPECT_TRUE(a->Has("help"));
  EXPECT_FALSE(a->Has("out"));
  EXPECT_EQ(a->positional(), (std::vector<std::string>{"encode", "--id"}));
}

// The conventions every command gets from the parser: short forms, "-" as
// a file, "--out -" as standard output, "--" ending the options.
TEST(ArgsTest, Conventions) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool help;
    // A dash as the value is not stored here: Last("out") stays empty and OutIsStdout turns true.
    // Code that asks only Has("out") therefore cannot tell standard output chosen on purpose from
    // no option at all.
    std::optional<std::string> out;
    bool outIsStdout;
    std::vector<std::string> positional;
  };
  const Case cases[] = {
      {"-h is --help", {"-h", "f"}, true, std::nullopt, false, {"f"}},
      {"-o FILE", {"-o", "x.bin", "f"}, false, "x.bin", false, {"f"}},
      {"-oFILE", {"-ox.bin"}, false, "x.bin", false, {}},
      {"-o takes a value that starts with a dash", {"-o", "-x"}, false, "-x", false, {}},
      {"a lone dash is standard input", {"-", "--id", "1"}, false, std::nullopt, false, {"-"}},
      {"--out - is standard output", {"--out", "-", "f"}, false, std::nullopt, true, {"f"}},
      {"-o - is standard output", {"-o", "-"}, false, std::nullopt, true, {}},
      {"--out=- is standard output", {"--out=-"}, false, std::nullopt, true, {}},
      {"a later --out wins over -", {"--out", "-", "--out", "y"}, false, "y", false, {}},
      {"a later - wins over a file", {"-o", "y", "--out", "-"}, false, std::nullopt, true, {}},
      {"after -- dashes are positional", {"--", "-h", "-x", "-", "--out"}, false, std::nullopt, false,
       {"-h", "-x", "-", "--out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Args::Parse(c.argv, {"out", "id"}, {"help"});
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->Has("help"), c.help);
    EXPECT_EQ(a->Last("out"), c.out);
    EXPECT_EQ(a->Has("out"), c.out.has_value());
    EXPECT_EQ(a->OutIsStdout(), c.outIsStdout);
    EXPECT_EQ(a->positional(), c.positional);
  }
}

TEST(ArgsTest, Errors) {
  struct Case {
    std::vector<std::string> argv;
    const char* error;
  };
  // Short switches cannot be bundled: "-hv" is looked up whole and reported whole. The only
  // attached form accepted in these tests is a value after -o, as in "-ox.bin".
  const Case cases[] = {
      {{"--nope"}, "unknown option --nope"},
      {{"--id"}, "option --id needs a value"},
      {{"--help=1"}, "option --help takes no value"},
      // A word that starts with a dash is an option, never a file name.
      {{"file", "-x"}, "unknown option -x"},
      {{"-xyz"}, "unknown option -xyz"},
      {{"-1"}, "unknown option -1"},
      {{"-hv"}, "unknown option -hv"},
      {{"-o"}, "option -o needs a value"},
  };
  for (const Case& c : cases) {
    auto a = Args::Parse(c.argv, {"id", "out"}, {"help"});
    ASSERT_FALSE(a) << c.error;
    EXPECT_EQ(a.error().message, c.error);
  }
  // A short form exists only where the command takes its long option.
  for (const char* flag : {"-h", "-o"}) {
    // Neither "help" nor "out" is declared here, so both short forms must be refused.
    auto a = Args::Parse(std::vector<std::string>{flag, "v"}, {"id"}, {});
    ASSERT_FALSE(a) << flag;
    EXPECT_EQ(a.error().message, std::string("unknown option ") + flag);
  }
}

}  // namespace
}  // namespace qarn::cli
