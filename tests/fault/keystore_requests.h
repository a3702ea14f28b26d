// A keystore under test and the generate_keystore requests that save into it
// through the real qarn-worker.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "support/worker/run_worker.h"

namespace qarn::fault {

// WrapKeyB64 is the fixtures' RSA public key as "wrap_key" takes it, so a
// save reads no key file and every file call the worker makes is the save's.
const std::string& WrapKeyB64();

// SaveBody is a generate_keystore body storing a fresh key under `keyID`.
std::string SaveBody(const std::string& keystore, uint32_t keyID);

// EnvWith is the test's environment without any fault settings, plus `extra`.
std::vector<std::string> EnvWith(const std::vector<std::string>& extra);

// FaultEnv preloads the fault library failing `op` as described in
// fault_shim.c, reporting to `report`.
std::vector<std::string> FaultEnv(const std::string& op, const std::string& path, int err, int nth,
                                  const std::string& report);

// IsSaved checks a run answered with success for `keyID`.
::testing::AssertionResult IsSaved(const testing::WorkerRun& run, uint32_t keyID);
// IsWriteFailure checks a run answered "failed to write keystore".
::testing::AssertionResult IsWriteFailure(const testing::WorkerRun& run);

// KeystoreIds parses the file at `path`: nullopt when it is missing, a test
// failure (and nullopt) when it does not parse.
std::optional<std::set<uint32_t>> KeystoreIds(const std::string& path);

// FileBytes is the file's content, or nullopt when it cannot be read.
std::optional<Bytes> FileBytes(const std::string& path);

}  // namespace qarn::fault
