// Every JSON type in every field of every method, end to end: starting from a
// request that succeeds, one field at a time is replaced by a string, a
// number, a boolean, null, an array and an object. A wrong type makes the body
// invalid; null leaves the field empty, which is either still a success or the
// field's own "missing ..." error.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hostile_support.h"
#include "signing_fixtures.h"
#include "support/testutil.h"
#include "wrapping_fixtures.h"

namespace qarn::hostile {
namespace {

using qarn::testing::RequestFrame;
using qarn::testing::RunWorker;
using qarn::testing::TempDir;

// A body as (dotted path, JSON text) pairs in document order; a path's parent
// objects are opened where their first member appears.
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string Render(const Fields& fields, const std::string& prefix = "") {
  std::string out = "{";
  std::vector<std::string> done;
  for (const auto& [path, value] : fields) {
    if (!path.starts_with(prefix)) continue;
    const std::string rest = path.substr(prefix.size());
    const size_t dot = rest.find('.');
    const std::string key = rest.substr(0, dot);
    if (std::find(done.begin(), done.end(), key) != done.end()) continue;
    done.push_back(key);
    if (out.size() > 1) out += ",";
    out += Quoted(key) + ":" + (dot == std::string::npos ? value : Render(fields, prefix + key + "."));
  }
  return out + "}";
}

// With replaces the field at `path` (and everything under it) by `value`.
Fields With(const Fields& base, const std::string& path, const std::string& value) {
  Fields out;
  bool placed = false;
  for (const auto& f : base) {
    if (f.first == path || f.first.starts_with(path + ".")) {
      if (!placed) out.emplace_back(path, value);
      placed = true;
    } else {
      out.push_back(f);
    }
  }
  return out;
}

enum class Kind { kString, kNumber, kBool, kObject };

struct FieldSpec {
  std::string path;
  Kind kind;
  std::string whenNull;  // "" when a null field still succeeds, else the message
};

struct Sample {
  const char* json;
  Kind kind;
};
constexpr Sample kSamples[] = {
    {R"("x")", Kind::kString}, {"7", Kind::kNumber}, {"true", Kind::kBool}, {"[]", Kind::kObject /*never*/},
    {"{}", Kind::kObject},
};

class WrongTypesTest : public ::testing::Test {
 protected:
  void Check(const char* method, const Fields& base, const std::vector<FieldSpec>& specs, const char* whenEmpty) {
    ASSERT_TRUE(IsOk(Run(method, Render(base)))) << Render(base);
    for (const FieldSpec& field : specs) {
      for (const Sample& s : kSamples) {
        const bool array = std::string(s.json) == "[]";
        if (!array && s.kind == field.kind) continue;  // the right type is the base case
        const std::string body = Render(With(base, field.path, s.json));
        EXPECT_TRUE(IsInvalidParams(Run(method, body), "invalid request body")) << method << " " << body;
      }
      const std::string body = Render(With(base, field.path, "null"));
      auto run = Run(method, body);
      if (field.whenNull.empty()) {
        EXPECT_TRUE(IsOk(run)) << method << " " << body;
      } else {
        EXPECT_TRUE(IsInvalidParams(run, field.whenNull)) << method << " " << body;
      }
    }
    // The body as a whole: null and an empty object decode nothing.
    for (const char* whole : {R"("x")", "7", "true", "[]", "[{}]"}) {
      EXPECT_TRUE(IsInvalidParams(Run(method, whole), "invalid request body")) << method << " " << whole;
    }
    for (const char* whole : {"null", "{}", " null "}) {
      EXPECT_TRUE(IsInvalidParams(Run(method, whole), whenEmpty)) << method << " " << whole;
    }
  }

  static qarn::testing::WorkerRun Run(const char* method, const std::string& body) {
    return RunWorker(RequestFrame(method, body));
  }

  TempDir tmp_;
  worker::testing::KeyFiles keys_ = worker::testing::WriteKeyFiles(tmp_);
  worker::testing::WrapKeys wrap_ = worker::testing::WriteWrapKeys(tmp_);
  const std::string cert_ = Quoted(EncodeBase64(worker::testing::ValidCertificateBlock()));
  const std::string dek_ = Quoted(EncodeBase64(Bytes(32, 0x5a)));

  Fields Signing() const {
    return {{"signing.enabled", "true"},
            {"signing.key_path", Quoted(keys_.pkcs1)},
            {"signing.key_id", R"("7")"},
            {"signing.extra_config.k", R"("v")"},
            {"signing.certificate_block", cert_}};
  }
  static std::vector<FieldSpec> SigningSpecs(const std::string& whenAbsent, const std::string& whenDisabled) {
    return {{"signing", Kind::kObject, whenAbsent},
            {"signing.enabled", Kind::kBool, whenDisabled},
            {"signing.key_path", Kind::kString, "missing signing.key_path"},
            {"signing.key_id", Kind::kString, "missing signing.key_id"},
            {"signing.extra_config", Kind::kObject, ""},
            {"signing.extra_config.k", Kind::kString, ""},  // a null member is stored as ""
            {"signing.certificate_block", Kind::kString, ""}};
  }
};

TEST_F(WrongTypesTest, SignData) {
  Fields base = {{"data", R"("aGk=")"}};
  for (auto& f : Signing()) base.push_back(f);
  base.emplace_back("overwrite_signature", "false");
  base.emplace_back("output_mode", R"("sign_block")");
  std::vector<FieldSpec> specs = {{"data", Kind::kString, "missing data"},
                                  {"overwrite_signature", Kind::kBool, ""},
                                  {"output_mode", Kind::kString, ""}};
  for (auto& s : SigningSpecs("missing signing", "signing.enabled must be true")) specs.push_back(s);
  Check("sign_data", base, specs, "missing data");
}

TEST_F(WrongTypesTest, Encode) {
  Fields base = {{"input_json", R"("{}")"}};
  for (auto& f : Signing()) base.push_back(f);
  base.insert(base.end(), {{"encryption.enabled", "true"},
                           {"encryption.wrap_key_path", Quoted(wrap_.pkixPem)},
                           {"encryption.wrap_key", Quoted(WrapKeyB64())},
                           {"encryption.key_id", "5"},
                           {"encryption.salt", R"("abc")"},
                           {"encryption.dek", dek_}});
  std::vector<FieldSpec> specs = {{"input_json", Kind::kString, "missing input_json"},
                                  {"encryption", Kind::kObject, "missing encryption"},
                                  {"encryption.enabled", Kind::kBool, ""},
                                  {"encryption.wrap_key_path", Kind::kString, ""},
                                  {"encryption.wrap_key", Kind::kString, ""},  // the path is used instead
                                  {"encryption.key_id", Kind::kNumber, "missing encryption.key_id"},
                                  {"encryption.salt", Kind::kString, "missing encryption.salt"},
                                  {"encryption.dek", Kind::kString, ""}};
  // A signing section that is absent or not enabled is ignored.
  for (auto& s : SigningSpecs("", "")) specs.push_back(s);
  Check("encode", base, specs, "missing input_json");
}

TEST_F(WrongTypesTest, GenerateKeystore) {
  const Fields base = {{"keystore_path", Quoted(tmp_.File("ks/keys.vks"))},
                       {"encryption.wrap_key_path", Quoted(wrap_.pkixPem)},
                       {"encryption.wrap_key", Quoted(WrapKeyB64())},
                       {"encryption.key_id", "5"},
                       {"encryption.dek", dek_}};
  const std::vector<FieldSpec> specs = {{"keystore_path", Kind::kString, "missing keystore_path"},
                                        {"encryption", Kind::kObject, "missing encryption"},
                                        {"encryption.wrap_key_path", Kind::kString, ""},
                                        {"encryption.wrap_key", Kind::kString, ""},
                                        {"encryption.key_id", Kind::kNumber, "missing encryption.key_id"},
                                        {"encryption.dek", Kind::kString, ""}};
  Check("generate_keystore", base, specs, "missing keystore_path");
}

}  // namespace
}  // namespace qarn::hostile
