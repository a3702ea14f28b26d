// qarn open: decrypt an artifact with the RSA private key its data key is
// wrapped under.
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/binary_output.h"
#include "cli/command.h"
#include "cli/output.h"
#include "common/secret.h"
#include "encrypt/artifact_reader.h"
#include "platform/file.h"
#include "platform/stdio.h"
#include "worker/local_signer.h"

namespace qarn::cli {
namespace {

constexpr std::string_view kHelp = R"(usage: qarn open --key PRIV.pem --salt TEXT [--out FILE] ARTIFACT

Opens an encrypted artifact (the body of an encode response, or the output of
qarn seal) and writes the plaintext: the encoded, possibly signed, bundle.

  --key PRIV.pem   RSA private key (PKCS#1 or PKCS#8 PEM) whose public half
                   wrapped the artifact's data key
  --salt TEXT      the salt the artifact was sealed with (its bytes as typed)
  --out FILE       write the plaintext to FILE instead of standard output
  ARTIFACT         the artifact file; "-" reads standard input

Every record is authenticated before anything is written; a damaged
artifact, a wrong key or a wrong salt writes nothing (with --out, FILE
appears only once the whole artifact has opened).

Exit status: 0 opened, 2 usage error or the artifact could not be opened.
)";

int Usage(std::string_view problem) {
  PrintError("open: " + std::string(problem) + " (see: qarn help open)");
  return kExitFailure;
}

// Arguments are checked before any file is read, and the key is parsed before the artifact is
// touched. After that there are two paths: --out streams records through a temporary file, while
// standard output, which cannot be taken back, gets its bytes only after the whole artifact has
// been opened in memory.
int RunOpen(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"key", "salt", "out"}, {"help"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  if (args->positional().size() != 1) return Usage("expected exactly one ARTIFACT");
  auto keyPath = args->Last("key");
  auto salt = args->Last("salt");
  if (!keyPath) return Usage("--key is required");
  // An empty salt is refused just like a missing one.
  if (!salt || salt->empty()) return Usage("--salt is required");

  auto keyFile = platform::ReadFile(*keyPath);
  if (!keyFile) {
    PrintError("open: " + keyFile.error().message);
    return kExitFailure;
  }
  auto key = worker::parseRSAPrivateKeyFromPEM(*keyFile);
  // Wiped before the parse result is looked at, so the PEM bytes are cleared on the failure path
  // as well.
  Wipe(*keyFile);
  if (!key) {
    PrintError("open: " + *keyPath + ": " + key.error().message);
    return kExitFailure;
  }

  if (auto outPath = args->Last("out")) {
    // The artifact is read once, each record opened and written to a
    // temporary file as it comes; FILE appears only when every record and
    // the end of the artifact have checked out.
    const std::string& input = args->positional()[0];
    // Declared outside the if block because the reader reference below must stay valid until the
    // artifact has been consumed. It stays empty when the input is standard input.
    std::optional<platform::FileReader> file;
    if (input != "-") {
      auto f = platform::FileReader::Open(input);
      if (!f) {
        PrintError("open: " + f.error().message);
        return kExitFailure;
      }
      file.emplace(std::move(*f));
    }
    // The cast gives the file arm the type Reader, so the reference binds to the open file itself.
    Reader& in = file ? static_cast<Reader&>(*file) : platform::StdinReader();
    OutputFile out(*outPath);
    Status st = encrypt::OpenArtifactTo(*key, AsBytes(*salt), in, out);
    // Commit runs only if every record opened. Its status replaces the earlier one, so the single
    // check below reports whichever step failed, and a failed open returns without committing.
    if (st) st = out.Commit();
    if (!st) {
      PrintError("open: " + st.error().message);
      return kExitFailure;
    }
    return kExitOK;
  }

  auto artifact = ReadInputFile(args->positional()[0]);
  if (!artifact) {
    PrintError("open: " + artifact.error().message);
    return kExitFailure;
  }
  auto plain = encrypt::OpenArtifact(*key, AsBytes(*salt), *artifact);
  if (!plain) {
    PrintError("open: " + plain.error().message);
    return kExitFailure;
  }
  // The --out case has already returned, so the option is absent here and the bytes go to standard
  // output. A terminal is therefore refused only after decryption has succeeded.
  if (auto st = WriteBinaryOutput(args->Last("out"), *plain); !st) {
    PrintError("open: " + st.error().message);
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace

const Command kOpenCommand{"open", "decrypt an encrypted artifact with an RSA private key", kHelp, RunOpen};

}  // namespace qarn::cli
