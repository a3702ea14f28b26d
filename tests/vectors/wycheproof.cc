/*
 * Finds and parses a vector file, gives the tests tolerant access to its JSON, and turns what each
 * test saw into counts and GoogleTest failures. LoadVectorFile hands back a document, a skip
 * reason or an error, so callers check the two strings before reading doc. The field readers go
 * through Get, which lets an absent member flow on as an empty value. Verdicts travel as strings,
 * empty for success, into Tally::Record. Finish comes last, when the counts must add up to the
 * total the file declares.
 */
#include "vectors/wycheproof.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "worker/json/reader.h"
#include "platform/file.h"
#include "support/testutil.h"

namespace qarn::vectors {
namespace {

// Static, so the reference Get returns for an absent member stays valid after the call.
const json::Value& nullValue() {
  static const json::Value kNull;
  return kNull;
}

}  // namespace

std::optional<std::string> WycheproofDir() {
  std::string dir;
  // An empty variable counts as unset. A set one is final: if it names no directory, the default
  // is not tried.
  if (const char* env = std::getenv("QARN_WYCHEPROOF_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    dir = testing::SourceDir() + "/../shared/vectors/wycheproof";
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

VectorFile LoadVectorFile(std::string_view name) {
  VectorFile f;
  f.name = std::string(name);
  auto dir = WycheproofDir();
  if (!dir) {
    f.skipReason = "Wycheproof vectors not found (set QARN_WYCHEPROOF_DIR or place them in "
                   "../shared/vectors/wycheproof beside the project)";
    return f;
  }
  // The published layout keeps the files in testvectors_v1/.
  std::string path = *dir + "/testvectors_v1/" + f.name;
  std::error_code ec;
  // Files lying directly in the folder work too. If neither place has the file, the error names
  // this second path.
  if (!std::filesystem::exists(path, ec)) path = *dir + "/" + f.name;
  auto text = platform::ReadFile(path);
  if (!text) {
    f.error = path + ": " + text.error().message;
    return f;
  }
  auto doc = json::Parse(AsChars(*text));
  if (!doc) {
    f.error = path + ": " + doc.error().message;
    return f;
  }
  f.doc = std::move(*doc);
  return f;
}

const json::Value& Get(const json::Value& obj, std::string_view key) {
  for (const auto& [k, v] : obj.members()) {
    if (k == key) return v;
  }
  return nullValue();
}

std::string Str(const json::Value& obj, std::string_view key) { return std::string(Get(obj, key).text()); }

long long Int(const json::Value& obj, std::string_view key) {
  const std::string t(Get(obj, key).text());
  // Empty text gives -1, which callers can tell from a real 0; text that is not a number gives 0.
  return t.empty() ? -1 : std::strtoll(t.c_str(), nullptr, 10);
}

Bytes HexField(const json::Value& obj, std::string_view key) { return testing::FromHex(Str(obj, key)); }

bool HasFlag(const json::Value& test, std::string_view flag) {
  for (const auto& f : Get(test, "flags").items()) {
    if (f.text() == flag) return true;
  }
  return false;
}

bool RsaVerifyAcceptable(const json::Value& test) { return !HasFlag(test, "MissingNull"); }

std::string RsaVerifyVerdict(const json::Value& test, const Status& verified) {
  const std::string& result = Str(test, "result");
  // An "acceptable" vector flagged MissingNull is therefore held to the same refusal as an
  // "invalid" one.
  const bool accept = result == "valid" || (result == "acceptable" && RsaVerifyAcceptable(test));
  if (accept) return verified ? "" : "refused: " + verified.error().message;
  if (verified) return "accepted";
  if (verified.error().message != "rsa verification error") return "refused with " + verified.error().message;
  return "";
}

bool Tally::TakeSha256Group(const json::Value& group, const std::string& reason) {
  if (Str(group, "sha") == "SHA-256") return true;
  NotApplicable(reason, Get(group, "tests").items().size());
  return false;
}

void Tally::Record(const json::Value& test, const std::string& failure) {
  Counts& c = byResult_[Str(test, "result")];
  // Counted before the verdict is looked at, so a failed test is still accounted for in Finish.
  ++c.run;
  if (failure.empty()) {
    ++c.passed;
    return;
  }
  ADD_FAILURE() << file_ << " tcId " << Int(test, "tcId") << " (" << Str(test, "result") << ", "
                << Str(test, "comment") << "): " << failure;
}

void Tally::Finish(const json::Value& doc) {
  int accounted = 0;
  std::string line = file_ + ":";
  for (const char* result : {"valid", "invalid", "acceptable"}) {
    // Looking up with count first gives an absent result 0/0 without adding an entry to the map.
    Counts c = byResult_.count(result) ? byResult_[result] : Counts{};
    line += std::string(" ") + result + " " + std::to_string(c.passed) + "/" + std::to_string(c.run);
    // Adds run, not passed: 5 run with 4 passed and 2 not applicable account for 7. A result
    // outside the three names is left out and breaks the total.
    accounted += c.run;
  }
  for (const auto& [reason, n] : notApplicable_) {
    line += "; not applicable " + std::to_string(n) + " (" + reason + ")";
    accounted += n;
  }
  std::printf("[ vectors  ] %s\n", line.c_str());
  ::testing::Test::RecordProperty("vectors", line);
  // A group the loop did not understand would silently drop its tests.
  EXPECT_EQ(accounted, Int(doc, "numberOfTests")) << file_ << ": tests not accounted for";
}

}  // namespace qarn::vectors
