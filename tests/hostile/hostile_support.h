// Request bodies and response checks shared by the hostile-request tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/base64.h"
#include "worker/json/writer.h"
#include "sign_test_support.h"
#include "support/json/json_text.h"
#include "support/worker/run_worker.h"
#include "wrapping_fixtures.h"

namespace qarn::hostile {

using qarn::testing::Quoted;

// WrapKeyB64 is the fixtures' RSA public key as "wrap_key" takes it.
inline const std::string& WrapKeyB64() {
  static const std::string key = EncodeBase64(worker::testing::PkixDerOf(sign::testing::RsaKey().pkey.get()));
  return key;
}

// IsOk checks a run answered one ok frame and nothing else.
inline ::testing::AssertionResult IsOk(const testing::WorkerRun& run, std::string_view id = "req-1") {
  if (run.exit_code != 0) return ::testing::AssertionFailure() << "exit " << run.exit_code << ": " << run.err;
  if (!run.err.empty()) return ::testing::AssertionFailure() << "stderr: " << run.err;
  auto r = testing::ParseResponse(run.out);
  if (!r) return ::testing::AssertionFailure() << r.error().message;
  if (r->meta.Status != "ok" || r->meta.ID != id) return ::testing::AssertionFailure() << r->metaJson;
  return ::testing::AssertionSuccess();
}

// IsInvalidParams checks an "IPC.INVALID_PARAMS" answer with `message`.
inline ::testing::AssertionResult IsInvalidParams(const testing::WorkerRun& run, std::string_view message) {
  return testing::IsErrorResponse(run, "req-1", "IPC.INVALID_PARAMS", message);
}

}  // namespace qarn::hostile
