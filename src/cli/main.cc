// qarn: a command-line front end for qarn-worker.
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "crypto/init.h"
#include "platform/heap.h"
#include "platform/stdio.h"

namespace qarn::cli {
namespace {

void Overview() {
  std::string text =
      "usage: qarn COMMAND [ARGS]\n\n"
      "Talks to qarn-worker, which serves one framed request on standard input\n"
      "and answers with one framed response on standard output.\n\nCommands:\n";
  for (const Command* c : Commands()) {
    text += "  " + std::string(c->name) + std::string(c->name.size() < 10 ? 10 - c->name.size() : 1, ' ') +
            std::string(c->summary) + "\n";
  }
  text += "  help      show this text, or `qarn help COMMAND` for one command\n";
  Print(text);
}

const Command* Find(std::string_view name) {
  for (const Command* c : Commands()) {
    if (c->name == name) return c;
  }
  return nullptr;
}

int Main(std::vector<std::string> args) {
  if (args.empty()) {
    Overview();
    return kExitFailure;
  }
  const std::string name = args[0];
  if (name == "help" || name == "--help" || name == "-h") {
    if (args.size() < 2) {
      Overview();
      return kExitOK;
    }
    const Command* c = Find(args[1]);
    if (c == nullptr) {
      PrintError("unknown command \"" + args[1] + "\"");
      return kExitFailure;
    }
    Print(c->help);
    return kExitOK;
  }
  const Command* c = Find(name);
  if (c == nullptr) {
    PrintError("unknown command \"" + name + "\" (see: qarn help)");
    return kExitFailure;
  }
  return c->run(std::span<const std::string>(args).subspan(1));
}

}  // namespace
}  // namespace qarn::cli

int main(int argc, char** argv) {
  // A reader that closes the pipe early (qarn call ... | head) gets an error
  // from the write, not a killed process.
  qarn::platform::IgnoreBrokenPipe();
  // seal and open handle whole files in memory; see platform/heap.h.
  qarn::platform::ReserveHugePageHeap();
  qarn::crypto::InitCrypto();
  return qarn::cli::Main(std::vector<std::string>(argv + 1, argv + argc));
}
