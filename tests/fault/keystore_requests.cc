/*
 * Builds generate_keystore request bodies and worker environments for the fault tests, then judges
 * the worker's answer and the file it left. SaveBody carries the wrap key inline, and FaultEnv
 * hands its preload settings to EnvWith, which merges them into a filtered copy of the test's own
 * environment. IsSaved and IsWriteFailure look only at a worker's run, while KeystoreIds and
 * FileBytes read the disk, so a test combines both to show that answer and file agree.
 */
#include "keystore_requests.h"

#include <unistd.h>

#include "common/base64.h"
#include "worker/encrypt/keystore_file.h"
#include "worker/json/writer.h"
#include "platform/file.h"
#include "sign_test_support.h"
#include "wrapping_fixtures.h"

extern char** environ;

namespace qarn::fault {

const std::string& WrapKeyB64() {
  // The key is encoded on the first call only, and the returned reference stays valid for later
  // callers because the string is static.
  static const std::string key =
      EncodeBase64(worker::testing::PkixDerOf(sign::testing::RsaKey().pkey.get()));
  return key;
}

std::string SaveBody(const std::string& keystore, uint32_t keyID) {
  json::Writer w;
  w.BeginObject();
  w.Key("keystore_path").String(keystore);
  w.Key("encryption").BeginObject();
  w.Key("wrap_key").String(WrapKeyB64());
  w.Key("key_id").Uint(keyID);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // An inherited LD_LIBRARY_PATH is dropped here because FaultEnv supplies its own entry with
    // the old value already appended; keeping both would define the name twice.
    if (v.starts_with("LD_PRELOAD=") || v.starts_with("LD_LIBRARY_PATH=") || v.starts_with("QARN_FAULT_")) continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> FaultEnv(const std::string& op, const std::string& path, int err, int nth,
                                  const std::string& report) {
  // The loader splits LD_PRELOAD at blanks, so a shim under a path with a
  // space is named by its file name alone and found through the library
  // path, which splits at colons only.
  const std::string shim = QARN_FAULT_SHIM;
  // For a shim at /b/t/shim.so the last slash is at 4, giving the library path /b/t and the
  // preload name shim.so.
  const size_t slash = shim.rfind('/');
  std::string libpath = "LD_LIBRARY_PATH=" + shim.substr(0, slash);
  // An empty inherited value is skipped, since a trailing colon would make the loader search the
  // current directory too.
  if (const char* lp = std::getenv("LD_LIBRARY_PATH"); lp != nullptr && *lp != '\0') libpath += std::string(":") + lp;
  std::vector<std::string> extra = {
      "LD_PRELOAD=" + shim.substr(slash + 1),
      libpath,
      "QARN_FAULT_OP=" + op,
      "QARN_FAULT_PATH=" + path,
      "QARN_FAULT_ERRNO=" + std::to_string(err),
      "QARN_FAULT_NTH=" + std::to_string(nth),
      "QARN_FAULT_REPORT=" + report,
  };
  // A sanitizer build of the worker accepts a preloaded library in front of
  // its runtime only with this option.
  const char* asan = std::getenv("ASAN_OPTIONS");
  extra.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
  return EnvWith(extra);
}

::testing::AssertionResult IsSaved(const testing::WorkerRun& run, uint32_t keyID) {
  auto r = testing::ParseResponse(run.out);
  if (run.exit_code != 0 || !r) {
    return ::testing::AssertionFailure() << "exit " << run.exit_code << ", stderr: " << run.err;
  }
  // The body is compared as exact text: key 7 must give {"key_id":7}, so an extra field or a space
  // fails the check.
  const std::string want = R"({"key_id":)" + std::to_string(keyID) + "}";
  if (r->meta.Status != "ok" || AsChars(r->body) != want) {
    return ::testing::AssertionFailure() << "response " << r->metaJson << " body " << AsChars(r->body);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsWriteFailure(const testing::WorkerRun& run) {
  return testing::IsErrorResponse(run, "req-1", "APP.KEYSTORE_WRITE_FAILED", "failed to write keystore");
}

std::optional<std::set<uint32_t>> KeystoreIds(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return std::nullopt;
  auto parsed = encrypt::ParseWrappedDEKKeystoreBytes(*data);
  if (!parsed) {
    ADD_FAILURE() << path << " does not parse: " << parsed.error().message;
    return std::nullopt;
  }
  std::set<uint32_t> ids;
  for (const auto& [id, e] : parsed->entries) ids.insert(id);
  return ids;
}

std::optional<Bytes> FileBytes(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace qarn::fault
