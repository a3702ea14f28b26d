#include "tool/cli/command.h"

namespace qarn::cli {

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
