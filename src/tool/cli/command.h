// The qarn command-line tool's subcommands. A subcommand is one source file
// that defines a Command and one entry in the table in commands.cc.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qarn::cli {

// Exit statuses of every subcommand.
inline constexpr int kExitOK = 0;
inline constexpr int kExitErrorResponse = 1;  // the worker answered with an error
inline constexpr int kExitFailure = 2;        // bad usage, worker not started, broken protocol

// UsageError reports a problem with how `command` was called, pointing at
// its help ("qarn: NAME: PROBLEM (see: qarn help NAME)" on standard error),
// and returns kExitFailure.
int UsageError(std::string_view command, std::string_view problem);

// CommandFailure reports why `command` refused or could not do its work
// ("qarn: NAME: WHAT") and returns kExitFailure.
int CommandFailure(std::string_view command, std::string_view what);

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for `qarn help`
  std::string_view help;     // the full text for `qarn help NAME`
  int (*run)(std::span<const std::string> args);
};

// Commands lists every subcommand in the order `qarn help` shows them.
std::span<const Command* const> Commands();

extern const Command kCallCommand;
extern const Command kSignCommand;
extern const Command kSignerConfigCommand;
extern const Command kVerifyCommand;
extern const Command kOpenCommand;
extern const Command kSealCommand;
extern const Command kKeystoreCommand;
extern const Command kAgentCommand;
extern const Command kKeygenCommand;
extern const Command kEnvCommand;

}  // namespace qarn::cli
