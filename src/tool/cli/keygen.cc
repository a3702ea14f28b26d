// qarn keygen: make an RSA key pair for signing and for wrapping data keys.
#include <optional>
#include <string>

#include "tool/cli/args.h"
#include "tool/cli/binary_output.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "worker/crypto/rsa_keygen.h"
#include "platform/file.h"
#include "platform/host_file.h"
#include "platform/path.h"

namespace qarn::cli {
namespace {

// Used without passing through the check on --bits, so it has to stay one of the sizes accepted
// there; kHelp also names it as the default.
constexpr int kDefaultBits = 3072;

constexpr std::string_view kHelp = R"(usage: qarn keygen --out KEY.pem [--pub PUB.pem] [--bits 2048|3072|4096]

Makes a fresh RSA key pair (public exponent 65537). KEY.pem gets the private
key as unencrypted PKCS#8 PEM ("BEGIN PRIVATE KEY"), readable by its owner
alone; with --pub, PUB.pem gets the public key as PKIX PEM ("BEGIN PUBLIC
KEY"). The private key is what qarn sign --key, qarn open --key and the
worker's "key_path" read; the public key is for qarn verify --pub, qarn seal
--pub and the worker's "wrap_key_path".

An existing file is never written over: remove it first. Each file appears
only once it is complete.

  --out FILE, -o FILE  the private key (standard output is refused)
  --pub FILE           the public key; "-" writes it to standard output
  --bits N             modulus size in bits: 2048, 3072 (default) or 4096

Exit status: 0 written, 2 usage error, a file exists, or writing failed.

Example:
  qarn keygen --out sign.pem --pub sign.pub.pem
)";

int Usage(std::string_view problem) { return UsageError("keygen", problem); }

// For failures after the command line was accepted: the message carries no pointer to the help
// text, unlike Usage, but the exit status is the same.
int Failed(std::string_view what) { return CommandFailure("keygen", what); }

// Works in stages: check the arguments and paths, make and encode both keys in memory, prepare the
// files, and only then commit them under their final names.
int RunKeygen(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"out", "pub", "bits"}, {"help"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  if (!args->positional().empty()) return Usage("unexpected argument \"" + args->positional()[0] + "\"");
  if (args->OutIsStdout()) return Usage("--out must name a file: a private key is not written to standard output");
  auto keyPath = args->Last("out");
  if (!keyPath) return Usage("--out is required");
  auto pubPath = args->Last("pub");
  const bool pubToStdout = pubPath && *pubPath == kStdio;
  // The paths are compared in their ComparablePath form, since two spellings can name one file.
  // Without this test both could pass the existence checks below, and the public key's commit
  // would then target the file that holds the private key.
  if (pubPath && !pubToStdout && platform::ComparablePath(*keyPath) == platform::ComparablePath(*pubPath)) {
    return Usage("--out and --pub name the same file");
  }
  int bits = kDefaultBits;
  if (auto text = args->Last("bits")) {
    auto n = ParseDecimal<int>(*text);
    // Text that is no number and a number outside the list, such as 1024, get the same message.
    if (!n || (*n != 2048 && *n != 3072 && *n != 4096)) return Usage("--bits must be 2048, 3072 or 4096");
    bits = *n;
  }
  const bool pubToFile = pubPath && !pubToStdout;
  // Both are checked before the slow part, and before either is written.
  if (platform::PathExists(*keyPath)) return Failed(*keyPath + " exists; not written over");
  if (pubToFile && platform::PathExists(*pubPath)) return Failed(*pubPath + " exists; not written over");

  auto key = crypto::GenerateRsaKey(bits);
  if (!key) return Failed(key.error().message);
  // Both keys are encoded before any file is prepared, so a failed encoding leaves nothing on
  // disk.
  auto pem = crypto::EncodePkcs8PrivateKeyPem(*key);
  if (!pem) return Failed(pem.error().message);
  auto pubPem = crypto::EncodePkixPublicKeyPem(key->pkey.get());
  if (!pubPem) return Failed(pubPem.error().message);

  auto keyFile = PrepareOwnerOnlyFile(*keyPath, pem->view());
  if (!keyFile) return Failed(keyFile.error().message);
  // Empty unless --pub names a file. It is declared out here because the prepared file must last
  // until its commit at the end.
  std::optional<platform::FileReplacer> pubFile;
  if (pubToFile) {
    // Mode 0644 lets everyone read the public key, while the private key goes through
    // PrepareOwnerOnlyFile.
    auto f = PrepareFile(*pubPath, AsBytes(*pubPem), 0644);
    if (!f) return Failed(f.error().message);
    pubFile.emplace(std::move(*f));
  }
  // Standard output comes before the first commit: if this write fails, the command returns with
  // no private key put in place.
  if (pubToStdout) {
    if (auto st = WriteStdout(AsBytes(*pubPem)); !st) return Failed(st.error().message);
  }
  // If this commit fails, the public key file has not been given its name yet, so there is nothing
  // to undo.
  if (auto st = keyFile->Commit(); !st) return Failed(st.error().message);
  if (pubFile) {
    if (auto st = pubFile->Commit(); !st) {
      // A key pair comes whole or not at all: the private key just written
      // is ours to take back.
      (void)platform::Remove(*keyPath);
      return Failed(st.error().message);
    }
  }
  return kExitOK;
}

}  // namespace

const Command kKeygenCommand{"keygen", "make an RSA key pair (PKCS#8 private key, PKIX public key)", kHelp,
                             RunKeygen};

}  // namespace qarn::cli
