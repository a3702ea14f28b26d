// qarn: a command-line front end for qarn-worker.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "worker/crypto/init.h"
#include "platform/heap.h"
#include "platform/stdio.h"

namespace qarn::cli {
namespace {

#ifndef QARN_VERSION_TEXT
#error "the build passes QARN_VERSION_TEXT, the project's version"
#endif

// Show writes text to standard output; a failed write (a full disk, a closed
// pipe) is reported and turns the exit status into a failure.
int Show(std::string_view text) {
  if (auto st = WriteStdout(AsBytes(text)); !st) {
    PrintError(st.error().message);
    return kExitFailure;
  }
  return kExitOK;
}

std::string OverviewText() {
  std::string text =
      "usage: qarn COMMAND [ARGS]\n\n"
      "Talks to qarn-worker, which serves one framed request on standard input\n"
      "and answers with one framed response on standard output.\n\nCommands:\n";
  // Summaries line up one column past the longest command name.
  size_t width = std::string_view("version").size();
  for (const Command* c : Commands()) width = std::max(width, c->name.size());
  auto row = [&](std::string_view name, std::string_view summary) {
    text += "  " + std::string(name) + std::string(width + 2 - name.size(), ' ') + std::string(summary) + "\n";
  };
  for (const Command* c : Commands()) row(c->name, c->summary);
  row("version", "show the version of qarn (also: qarn --version)");
  row("help", "show this text, or `qarn help COMMAND` for one command");
  text += "\nEvery command takes -h or --help.\n";
  return text;
}

const Command* Find(std::string_view name) {
  for (const Command* c : Commands()) {
    if (c->name == name) return c;
  }
  return nullptr;
}

int Main(std::vector<std::string> args) {
  if (args.empty()) {
    (void)Show(OverviewText());
    return kExitFailure;
  }
  const std::string name = args[0];
  if (name == "version" || name == "--version") {
    if (args.size() > 1) {
      PrintError(name + " takes no arguments");
      return kExitFailure;
    }
    return Show("qarn " QARN_VERSION_TEXT "\n");
  }
  if (name == "help" || name == "--help" || name == "-h") {
    if (args.size() < 2) return Show(OverviewText());
    const Command* c = Find(args[1]);
    if (c == nullptr) {
      PrintError("unknown command \"" + args[1] + "\" (see: qarn help)");
      return kExitFailure;
    }
    return Show(c->help);
  }
  if (!name.empty() && name[0] == '-') {
    PrintError("unknown option " + name + " (see: qarn help)");
    return kExitFailure;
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
