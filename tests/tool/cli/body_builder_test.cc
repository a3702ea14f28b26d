/*
 * Turns a series of --set assignments into one JSON object. Each Set call adds to or rejects an
 * assignment, and Json gives the text of what was accepted so far.
 */
#include "tool/cli/body_builder.h"

#include <gtest/gtest.h>

#include <vector>

namespace qarn::cli {
namespace {

TEST(BodyBuilderTest, BuildsNestedObjectsInFirstSetOrder) {
  struct Case {
    std::vector<std::string> sets;
    std::string json;
  };
  // A repeated key keeps its first place but takes the new value. With := the value is raw JSON:
  // outer spaces go, inner ones stay.
  const Case cases[] = {
      {{}, "{}"},
      {{"a=text"}, R"({"a":"text"})"},
      {{"a="}, R"({"a":""})"},
      {{"a=x=y"}, R"({"a":"x=y"})"},
      {{"key_id:=7", "enabled:=true", "list:= [1, 2] "}, R"({"key_id":7,"enabled":true,"list":[1, 2]})"},
      {{"a.b.c=1", "a.d:=null", "e=2"}, R"({"a":{"b":{"c":"1"},"d":null},"e":"2"})"},
      {{"a=1", "b=2", "a=3"}, R"({"a":"3","b":"2"})"},
      {{"a.b=1", "a=flat"}, R"({"a":"flat"})"},
      {{"quote\"<=v\n"}, R"({"quote\"\u003c":"v\n"})"},
      {{"input_json={\"x\":1}"}, R"({"input_json":"{\"x\":1}"})"},
  };
  for (const Case& c : cases) {
    BodyBuilder b;
    for (const auto& s : c.sets) ASSERT_TRUE(b.Set(s)) << s;
    EXPECT_EQ(b.Json(), c.json);
  }
}

TEST(BodyBuilderTest, RejectsMalformedAssignmentsWithoutChangingTheBody) {
  struct Case {
    const char* set;
    const char* error;
  };
  const Case cases[] = {
      {"novalue", "--set novalue: expected key=value or key:=json"},
      {"=v", "--set =v: empty key"},
      {"a..b=v", "--set a..b=v: empty key"},
      {"a.=v", "--set a.=v: empty key"},
      {"n:={", "--set n:={: value is not JSON: unexpected EOF"},
      {"leaf.x=v", "--set leaf.x=v: leaf is not an object"},
  };
  for (const Case& c : cases) {
    BodyBuilder b;
    // Gives the body something a failed Set could damage. A string cannot turn into an object
    // through leaf.x, though above a plain value may replace an object.
    ASSERT_TRUE(b.Set("leaf=1"));
    auto st = b.Set(c.set);
    ASSERT_FALSE(st) << c.set;
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(b.Json(), R"({"leaf":"1"})");
  }
}

}  // namespace
}  // namespace qarn::cli
