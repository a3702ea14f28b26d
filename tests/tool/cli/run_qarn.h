// Runs the built `qarn` executable and keeps what it printed.
#pragma once

#include <string>
#include <vector>

#include "common/bytes.h"

namespace qarn::testing {

struct QarnRun {
  int exit_code = -1;
  std::string out;  // may hold binary output
  std::string err;
};

// RunQarn runs `qarn ARGS...` with `input` on its standard input; a failure
// to start it fails the current test.
QarnRun RunQarn(std::vector<std::string> args, Bytes input = {});
// RunQarnWithEnv runs it with `env` as its whole environment.
QarnRun RunQarnWithEnv(std::vector<std::string> args, std::vector<std::string> env);

}  // namespace qarn::testing
