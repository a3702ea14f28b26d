/*
 * Formats the error lines of the commands, returning kExitFailure with each, and holds the table
 * of commands, whose order is also the order of the help listing.
 */
#include "tool/cli/command.h"

#include <string>

#include "tool/cli/output.h"

namespace qarn::cli {

int UsageError(std::string_view command, std::string_view problem) {
  PrintError(std::string(command) + ": " + std::string(problem) + " (see: qarn help " + std::string(command) + ")");
  return kExitFailure;
}

int CommandFailure(std::string_view command, std::string_view what) {
  PrintError(std::string(command) + ": " + std::string(what));
  return kExitFailure;
}

// The array is static because the returned span only points into it.
std::span<const Command* const> Commands() {
  static const Command* const kCommands[] = {
      &kCallCommand,
      &kSignCommand,
      &kSignerConfigCommand,
      &kVerifyCommand,
      &kSealCommand,
      &kOpenCommand,
      &kKeystoreCommand,
      &kAgentCommand,
      &kKeygenCommand,
      &kEnvCommand,
  };
  return kCommands;
}

}  // namespace qarn::cli
