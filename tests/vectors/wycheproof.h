// Reading Wycheproof vector files with the project's own JSON reader, and
// keeping per-file tallies of what ran, what passed and what does not apply
// to our wrappers (and why).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/json/value.h"

namespace qarn::vectors {

// WycheproofDir is QARN_WYCHEPROOF_DIR when set, else
// <QARN_SOURCE_DIR>/../shared/vectors/wycheproof; nullopt when that folder
// does not exist.
std::optional<std::string> WycheproofDir();

// VectorFile is one parsed file, or the reason it could not be had. A missing
// folder is a skip; a folder without the file, or a file that does not parse,
// is an error the test reports as a failure.
struct VectorFile {
  std::string name;
  json::Value doc;
  std::string skipReason;  // set when the vector folder is absent
  std::string error;       // set when the file is missing or malformed
};
VectorFile LoadVectorFile(std::string_view name);

// Field access that never throws: a missing member is a null value.
const json::Value& Get(const json::Value& obj, std::string_view key);
std::string Str(const json::Value& obj, std::string_view key);
long long Int(const json::Value& obj, std::string_view key);
Bytes HexField(const json::Value& obj, std::string_view key);
bool HasFlag(const json::Value& test, std::string_view flag);

// RsaVerifyAcceptable is our decision for an "acceptable" PKCS#1 v1.5
// verification vector: true when we accept the signature. A DigestInfo
// without the NULL parameter ("MissingNull") is refused: we accept only the
// one DER encoding we produce ourselves, as OpenSSL's verifier does.
bool RsaVerifyAcceptable(const json::Value& test);

// RsaVerifyVerdict compares a PKCS#1 v1.5 verifier's answer with what the
// test expects; empty when they agree. A refusal must be "rsa verification
// error", whatever was wrong with the signature.
std::string RsaVerifyVerdict(const json::Value& test, const Status& verified);

// Tally counts the tests of one file by expected result. Every test is
// either run (and then passed or failed) or not applicable with a reason.
class Tally {
 public:
  explicit Tally(std::string file) : file_(std::move(file)) {}
  // Record adds one run test; `failure` empty means it passed. A failure is
  // reported to GoogleTest with the test id.
  void Record(const json::Value& test, const std::string& failure);
  // NotApplicable counts `n` tests our wrappers cannot take, with the reason.
  void NotApplicable(const std::string& reason, size_t n = 1) { notApplicable_[reason] += static_cast<int>(n); }
  // TakeSha256Group reports whether `group` hashes with SHA-256; the tests
  // of any other group are counted as not applicable, with `reason`.
  bool TakeSha256Group(const json::Value& group, const std::string& reason);
  // Finish prints the summary line, records it as a test property and checks
  // that every test of the file was accounted for.
  void Finish(const json::Value& doc);

 private:
  struct Counts {
    int run = 0;
    int passed = 0;
  };
  std::string file_;
  std::map<std::string, Counts> byResult_;
  std::map<std::string, int> notApplicable_;
};

}  // namespace qarn::vectors
