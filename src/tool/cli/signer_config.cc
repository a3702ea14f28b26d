// qarn signer-config: write a signer configuration file that holds an RSA
// private key, for `qarn sign --config` and every signer that reads one.
#include <string>

#include "tool/cli/args.h"
#include "tool/cli/binary_output.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "tool/cli/signing_key.h"
#include "common/base64.h"
#include "common/secret.h"
#include "worker/crypto/rsa_public_key.h"
#include "platform/file.h"
#include "worker/sign/encryption_key.h"
#include "worker/sign/signer_config_file.h"

namespace qarn::cli {
namespace {

// Turns a PEM private key into a JSON configuration file that carries the private and public keys
// as text, with the private part optionally encrypted. One function runs the whole job: it settles
// the arguments, the state of the target path, the encryption key and the RSA key before it
// touches the output. It then fills one set of values, encodes them to text and hands that to a
// prepare-then-commit writer. Buffers that held private key text are wiped as soon as their
// successor exists.
constexpr std::string_view kHelp = R"(usage: qarn signer-config --key KEY.pem --out FILE [--encrypted] [--flat] [--force]

Writes a signer configuration file holding the RSA private key of KEY.pem
(PKCS#1 or PKCS#8) as Base64 of its DER bytes, and its public key. The file
is JSON, {"signer": {...}} unless --flat puts the keys at the top level:
  "private_key"  the private key (or, with --encrypted, its sealed form)
  "public_key"   the public key, Base64 of its PKIX DER bytes
  "encrypted"    whether "private_key" is sealed
The file is created readable by its owner only, and an existing FILE is
never replaced without --force (then atomically). It prints FILE.

Options:
  --key FILE     RSA private key, PEM (PKCS#1 or PKCS#8, any label)
  --out FILE     the configuration file to write (also -o)
  --encrypted    seal the key text with AES-256-GCM under the signer
                 encryption key (a fresh 12-byte nonce): the 32-byte key in
                 VEXA_SIGNER_ENCRYPTION_KEY (standard Base64), or else in the
                 file named by VEXA_SIGNER_ENCRYPTION_KEY_FILE
  --flat         write the keys at the top level
  --force        replace an existing FILE

Exit status: 0 written, 2 usage error, unusable key, no encryption key, or
FILE exists (nothing written); 1 the file could not be written.

Example:
  VEXA_SIGNER_ENCRYPTION_KEY=$(openssl rand -base64 32) \
    qarn signer-config --key sign.pem --out signer.json --encrypted
)";

constexpr size_t kSealKeySize = 32;  // AES-256

int Usage(std::string_view problem) { return UsageError("signer-config", problem); }

// For refusals that come after the arguments have parsed but before any output is prepared. A
// failed write is reported separately, with kExitErrorResponse.
int Refuse(std::string_view problem) { return CommandFailure("signer-config", problem); }

int RunSignerConfig(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"key", "out"}, {"encrypted", "flat", "force", "help"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  if (!args->positional().empty()) return Usage("unexpected argument \"" + args->positional()[0] + "\"");
  if (args->OutIsStdout()) return Usage("--out must name a file: a private key is not written to standard output");
  const auto keyPath = args->Last("key");
  const auto outPath = args->Last("out");
  if (!keyPath || !outPath) return Usage("--key and --out are required");
  const bool encrypted = args->Has("encrypted");

  // Every check that can refuse comes before anything is written.
  if (!args->Has("force")) {
    // Reading the permission bits serves as the test for existence. Only kNotFound lets the run
    // continue; another error, such as a directory that may not be searched, is refused because it
    // leaves open whether a file is there.
    auto existing = platform::PermissionBits(*outPath);
    if (existing) return Refuse(*outPath + " exists (use --force to replace it)");
    if (existing.error().kind != ErrorKind::kNotFound) return Refuse(existing.error().message);
  }
  // Declared outside the branch because the key is needed again after the RSA key has been read.
  // It stays empty without --encrypted, and is then not used.
  SecretBytes sealKey;
  if (encrypted) {
    auto key = sign::GetEncryptionKey();
    if (!key) {
      return Refuse("--encrypted needs the signer encryption key (" + std::string(sign::kEncryptionKeyEnv) +
                    "): " + key.error().message);
    }
    // The length counts decoded bytes, not Base64 characters. A 16-byte key is refused with "not
    // 16 bytes" before the RSA key is even read.
    if (key->size() != kSealKeySize) {
      return Refuse(std::string(sign::kEncryptionKeyEnv) + " must be a 32-byte key in standard Base64, not " +
                    std::to_string(key->size()) + " bytes");
    }
    sealKey = std::move(*key);
  }
  auto key = ReadSigningKey(*keyPath);
  if (!key) return Refuse(key.error().message);
  // The public half is derived from the private key, so the two entries in the file belong
  // together. get() only lends the pointer; `key` keeps ownership.
  auto publicDer = crypto::MarshalPkixPublicKeyDer(key->key.pkey.get());
  if (!publicDer) return Refuse(*keyPath + ": " + publicDer.error().message);

  sign::SignerConfigFileValues values;  // wipes its key text
  values.privateKey = EncodeBase64(key->der.view());
  values.publicKey = EncodeBase64(*publicDer);
  values.encrypted = encrypted;
  if (encrypted) {
    // What is encrypted is the Base64 text, not the DER bytes, so a reader has to decrypt first
    // and decode Base64 afterwards.
    auto sealed = sign::EncryptString(sealKey.view(), values.privateKey);
    if (!sealed) return Refuse(sealed.error().message);
    // The plain text is overwritten before the assignment, since a move may release the old buffer
    // without clearing it.
    Wipe(values.privateKey);
    values.privateKey = std::move(*sealed);
  }
  std::string text = sign::EncodeSignerConfigFile(values, args->Has("flat"));
  auto out = PrepareOwnerOnlyFile(*outPath, AsBytes(text));
  // The text holds the private key too, and is cleared before Commit and on the failure path
  // alike. PrepareOwnerOnlyFile must therefore be finished with the bytes when it returns.
  Wipe(text);
  // Folds a failed preparation and a failed commit into one status, so both take the same error
  // path. Commit is not called when preparation failed.
  Status st = out ? out->Commit() : Status(Fail(out.error()));
  if (!st) {
    PrintError("signer-config: " + st.error().message);
    return kExitErrorResponse;
  }
  // The path is printed only after a successful commit, so a script can take it as a sign that the
  // file is in place.
  Print(*outPath + "\n");
  return kExitOK;
}

}  // namespace

const Command kSignerConfigCommand{"signer-config", "write a signer configuration file holding an RSA key", kHelp,
                                   RunSignerConfig};

}  // namespace qarn::cli
