// qarn keystore: look into keystore files of wrapped data keys.
#include <string>

#include "tool/cli/args.h"
#include "tool/cli/binary_output.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "worker/encrypt/key_wrapper.h"
#include "worker/encrypt/keystore_file.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"
#include "platform/file.h"

namespace qarn::cli {
namespace {

constexpr std::string_view kHelp = R"(usage: qarn keystore list KEYSTORE

Lists the entries of a keystore file (as written by the generate_keystore
method; "-" reads standard input), one per line in ascending key id order:
the key id and the name of the algorithm its data key is wrapped with, e.g.

  3 RSAES_OAEP_SHA_256
  7 RSAES_OAEP_SHA_256

The data keys themselves stay wrapped.

Exit status: 0 listed, 2 usage error, the file is not a valid keystore, or
standard output could not be written.
)";

int Usage(std::string_view problem) { return UsageError("keystore", problem); }

// A code without a case does not stop the listing: its number is shown instead, so 200 would print
// as "unknown(200)".
std::string WrapAlgName(uint8_t code) {
  switch (code) {
    case encrypt::WrapAlgRSAOAEPSHA256: return encrypt::kRSAOAEPSHA256AlgoName;
    case encrypt::WrapAlgRSAOAEPSHA1: return encrypt::kRSAOAEPSHA1AlgoName;
    default: return "unknown(" + std::to_string(code) + ")";
  }
}

// The file is read and parsed whole and the text built in full before anything is printed, so a
// file that fails to parse gives no partial list.
int RunKeystore(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {}, {"help"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  const auto& pos = args->positional();
  // The empty test must come first, as pos[0] is read right after it. "list" alone passes here and
  // fails the size test below.
  if (pos.empty() || pos[0] != "list") return Usage("expected the subcommand list");
  if (pos.size() != 2) return Usage("expected exactly one KEYSTORE");

  auto data = ReadInputFile(pos[1]);
  if (!data) {
    PrintError("keystore: " + data.error().message);
    return kExitFailure;
  }
  auto parsed = encrypt::ParseWrappedDEKKeystoreBytes(*data);
  if (!parsed) {
    // The parser is given only bytes, so the path is added to its message here.
    PrintError("keystore: " + pos[1] + ": " + parsed.error().message);
    return kExitFailure;
  }
  std::string text;
  // Nothing is sorted here: the ascending order kHelp promises has to come from entries itself.
  // Only the id and the algorithm code are read, so no key bytes reach the output.
  for (const auto& [id, entry] : parsed->entries) {
    text += std::to_string(id) + " " + WrapAlgName(entry.Wrapped.WrapAlg) + "\n";
  }
  // WriteStdout is used instead of Print because a failed write has to change the exit status.
  if (auto st = WriteStdout(AsBytes(text)); !st) {
    PrintError("keystore: " + st.error().message);
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace

const Command kKeystoreCommand{"keystore", "list the key ids in a keystore file", kHelp, RunKeystore};

}  // namespace qarn::cli
