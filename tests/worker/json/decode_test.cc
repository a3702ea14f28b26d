/*
 * Checks how parsed JSON values are assigned to C++ fields through a list of name-to-field
 * bindings. Most tests send text through DecodeRecord, which parses it and then decodes the root
 * object into a Record, so syntax errors and type errors come back through the same Status. The
 * cases cover key matching, duplicates, null, wrong types, integer ranges, map merging and nested
 * objects. Records are often filled beforehand, because decoding updates existing fields rather
 * than starting from a blank record.
 */
#include "worker/json/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/json/reader.h"

namespace qarn::json {
namespace {

// Mixes plain and optional members because null acts differently on them: a plain field keeps its
// value, while an optional one is emptied.
struct Record {
  std::string id;
  int64_t version = 0;
  bool flag = false;
  std::optional<bool> enabled;
  std::optional<std::string> note;
  std::optional<uint32_t> key_id;
  std::optional<std::map<std::string, std::string>> extra;
};

// Fields whose keys are absent from the text keep what *r already held, so a test that needs
// defaults must pass a fresh Record.
Status DecodeRecord(std::string_view text, Record* r) {
  Result<Value> v = Parse(text);
  if (!v) return tl::unexpected<Error>(v.error());
  return DecodeObject(*v, {
                              Bind("id", &r->id),
                              Bind("version", &r->version),
                              Bind("flag", &r->flag),
                              Bind("enabled", &r->enabled),
                              Bind("note", &r->note),
                              Bind("key_id", &r->key_id),
                              Bind("extra", &r->extra),
                          });
}

TEST(DecodeTest, AssignsFieldsInDocumentOrderAndIgnoresUnknownKeys) {
  Record r;
  ASSERT_TRUE(DecodeRecord(
      R"({"id":"a","unknown":[1,{"x":2}],"version":-7,"flag":true,"enabled":false,
          "note":"n","key_id":42,"extra":{"k":"v"},"id":"b"})",
      &r));
  EXPECT_EQ(r.id, "b");  // the last duplicate wins
  EXPECT_EQ(r.version, -7);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.enabled, false);
  EXPECT_EQ(r.note, "n");
  EXPECT_EQ(r.key_id, 42u);
  EXPECT_EQ(r.extra, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(DecodeTest, MatchesKeysWithoutRegardToCase) {
  EXPECT_TRUE(KeyMatches("id", "id"));
  EXPECT_TRUE(KeyMatches("ID", "id"));
  EXPECT_TRUE(KeyMatches("Key_Id", "key_id"));
  EXPECT_TRUE(KeyMatches("\xe2\x84\xaa" "ey_id", "key_id"));  // KELVIN SIGN
  EXPECT_TRUE(KeyMatches("\xc5\xbf" "alt", "salt"));           // LONG S
  // A key that is a prefix of the field name, or the other way round, must not match, so both
  // lengths have to be used up.
  EXPECT_FALSE(KeyMatches("i", "id"));
  EXPECT_FALSE(KeyMatches("idx", "id"));
  EXPECT_FALSE(KeyMatches("key-id", "key_id"));
  EXPECT_FALSE(KeyMatches("\xc4\xb0" "d", "id"));  // dotted capital I is not a simple fold of i

  Record r;
  ASSERT_TRUE(DecodeRecord(R"({"ID":"x","Key_ID":7})", &r));
  EXPECT_EQ(r.id, "x");
  EXPECT_EQ(r.key_id, 7u);
}

TEST(DecodeTest, ExactKeyBeatsCaseInsensitiveMatch) {
  std::string lower, upper;
  Result<Value> v = Parse(R"({"Name":"folded","name":"exact"})");
  ASSERT_TRUE(v);
  // The check on upper is the telling one. If the first case-insensitive match won, both keys
  // would go to lower, which would still end as "exact", while upper stayed empty.
  ASSERT_TRUE(DecodeObject(*v, {Bind("name", &lower), Bind("Name", &upper)}));
  EXPECT_EQ(lower, "exact");
  EXPECT_EQ(upper, "folded");
}

TEST(DecodeTest, NullLeavesPlainFieldsAndResetsOptionals) {
  Record r;
  // Each field starts with a non-default value, so a field left alone can be told from one that
  // was reset.
  r.id = "keep";
  r.version = 3;
  r.flag = true;
  r.enabled = true;
  r.note = "old";
  r.key_id = 1;
  r.extra = std::map<std::string, std::string>{{"a", "b"}};
  ASSERT_TRUE(DecodeRecord(
      R"({"id":null,"version":null,"flag":null,"enabled":null,"note":null,"key_id":null,"extra":null})",
      &r));
  EXPECT_EQ(r.id, "keep");
  EXPECT_EQ(r.version, 3);
  EXPECT_TRUE(r.flag);
  EXPECT_FALSE(r.enabled.has_value());
  EXPECT_FALSE(r.note.has_value());
  EXPECT_FALSE(r.key_id.has_value());
  EXPECT_FALSE(r.extra.has_value());

  // A null document or member object decodes nothing.
  EXPECT_TRUE(DecodeRecord("null", &r));
}

TEST(DecodeTest, RejectsValuesOfTheWrongType) {
  // The last three texts have a root that is neither an object nor null. The others are objects
  // with a bad value for one field or for one entry of the map.
  const std::vector<std::string> bad = {
      R"({"id":1})",          R"({"id":["a"]})",    R"({"version":"1"})", R"({"version":true})",
      R"({"flag":"true"})",   R"({"flag":1})",      R"({"enabled":0})",   R"({"note":{}})",
      R"({"key_id":"7"})",    R"({"extra":"x"})",   R"({"extra":["x"]})", R"({"extra":{"a":1}})",
      R"({"extra":{"a":{}}})", "[]",                "\"object\"",         "1",
  };
  for (const std::string& text : bad) {
    Record r;
    EXPECT_FALSE(DecodeRecord(text, &r)) << text;
  }
}

TEST(DecodeTest, IntegersAreWholeDecimalNumbersInRange) {
  struct Case {
    // An empty optional means that decoding into that type must fail. 4294967296 is one above the
    // uint32_t maximum, and 9223372036854775808 is one above INT64_MAX. 1e2 equals 100 but is
    // refused for its exponent, as 1.0 is for its fraction.
    std::string number;
    std::optional<int64_t> as_int64;
    std::optional<uint32_t> as_uint32;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0u},
      {"4294967295", 4294967295, 4294967295u},
      {"4294967296", 4294967296, std::nullopt},
      {"-1", -1, std::nullopt},
      {"-0", 0, std::nullopt},  // unsigned fields take no sign at all
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"1E2", std::nullopt, std::nullopt},
      {"0.5", std::nullopt, std::nullopt},
      {"1e999", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Record r;
    Status st = DecodeRecord("{\"version\":" + c.number + "}", &r);
    EXPECT_EQ(bool(st), c.as_int64.has_value()) << c.number;
    if (st) {
      EXPECT_EQ(r.version, *c.as_int64) << c.number;
    }

    // The same number goes through the unsigned field in a fresh record, so the int64 result
    // cannot affect this one.
    Record u;
    st = DecodeRecord("{\"key_id\":" + c.number + "}", &u);
    EXPECT_EQ(bool(st), c.as_uint32.has_value()) << c.number;
    if (st) {
      EXPECT_EQ(u.key_id, c.as_uint32) << c.number;
    }
  }
}

TEST(DecodeTest, StringMapsMergeAndStoreNullAsEmpty) {
  Record r;
  // The map is filled first to show merging: "a" is overwritten, "keep" survives because the text
  // does not mention it, and the second "b" replaces the first.
  r.extra = std::map<std::string, std::string>{{"a", "old"}, {"keep", "k"}};
  ASSERT_TRUE(DecodeRecord(R"({"extra":{"a":"new","z":null,"b":"x","b":"y"}})", &r));
  EXPECT_EQ(r.extra, (std::map<std::string, std::string>{{"a", "new"}, {"b", "y"}, {"keep", "k"}, {"z", ""}}));

  Record empty;
  ASSERT_TRUE(DecodeRecord(R"({"extra":{}})", &empty));
  ASSERT_TRUE(empty.extra.has_value());  // present but empty differs from absent
  EXPECT_TRUE(empty.extra->empty());
}

TEST(DecodeTest, NestedRecordsDecodeThroughAFieldLambda) {
  struct Inner {
    std::string salt;
    std::optional<uint32_t> key_id;
  };
  std::optional<Inner> inner;
  std::string id;
  // Captures id and inner by reference, so their contents carry over from one call to the next.
  // The last call below relies on this: it finds inner still set and must clear it.
  auto decode = [&](std::string_view text) -> Status {
    Result<Value> v = Parse(text);
    if (!v) return tl::unexpected<Error>(v.error());
    return DecodeObject(*v, {
                                Bind("id", &id),
                                Field{"encryption",
                                      [&](const Value& e) -> Status {
                                        // Null needs its own branch, because DecodeObject accepts
                                        // null and decodes nothing, which would leave inner set.
                                        if (e.is_null()) {
                                          inner.reset();
                                          return {};
                                        }
                                        // Created only when absent, so a later object updates the
                                        // existing one. This must come before the Bind calls,
                                        // which take addresses inside inner.
                                        if (!inner) inner.emplace();
                                        return DecodeObject(e, {Bind("salt", &inner->salt),
                                                                Bind("key_id", &inner->key_id)});
                                      }},
                            });
  };
  ASSERT_TRUE(decode(R"({"Encryption":{"SALT":"abc","key_id":5},"id":"r"})"));
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->salt, "abc");
  EXPECT_EQ(inner->key_id, 5u);
  EXPECT_EQ(id, "r");

  // Both failures arise inside the nested decoder, so they also show that its Status reaches the
  // outer caller.
  EXPECT_FALSE(decode(R"({"encryption":{"key_id":-1}})"));
  EXPECT_FALSE(decode(R"({"encryption":[]})"));
  ASSERT_TRUE(decode(R"({"encryption":null})"));
  EXPECT_FALSE(inner.has_value());
}

}  // namespace
}  // namespace qarn::json
