#include "run_qarn.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/testutil.h"

namespace qarn::testing {

namespace {

QarnRun Run(platform::RunOptions opts) {
  auto r = platform::RunProcess(opts);
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  return {r->exit_code, std::string(AsChars(r->out)), std::string(AsChars(r->err))};
}

}  // namespace

QarnRun RunQarn(std::vector<std::string> args, Bytes input) {
  platform::RunOptions opts;
  opts.program = BinDir() + "/qarn";
  opts.args = std::move(args);
  opts.stdin_data = std::move(input);
  return Run(std::move(opts));
}

QarnRun RunQarnWithEnv(std::vector<std::string> args, std::vector<std::string> env) {
  platform::RunOptions opts;
  opts.program = BinDir() + "/qarn";
  opts.args = std::move(args);
  opts.env = std::move(env);
  return Run(std::move(opts));
}

}  // namespace qarn::testing
