// qarn sign: sign bundle files with a local RSA key through the signing
// library, printing each path written.
#include <charconv>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/command.h"
#include "cli/output.h"
#include "common/context.h"
#include "common/secret.h"
#include "platform/file.h"
#include "sign/bundle.h"
#include "sign/glob.h"
#include "sign/signer_factory.h"
#include "worker/local_signer.h"

namespace qarn::cli {
namespace {

// Turns a command line into one call to the signing library and prints the paths that call wrote.
// RunSign parses and checks the arguments, BuildSigner turns the key options into a signer, and
// the files come either from the FILE arguments or from a glob under a directory. The list of
// outputs and the guess from WillBeWritten are fixed before signing starts, because signing can
// change the very files they are based on. Paths are printed only when the whole call succeeds.
constexpr std::string_view kHelp = R"(usage: qarn sign --key KEY.pem --key-id N [options] FILE...
       qarn sign --key KEY.pem --key-id N [options] --dir DIR --glob PATTERN [--ignore PATTERN]...

Appends an RSA PKCS#1 v1.5 SHA-256 sign block to each bundle and prints the
path of every file written. A FILE is signed into NAME_signed.EXT beside it
(over it with --in-place). Files that already carry a sign block are left
alone unless --overwrite-signature is given; a file that is not a bundle
stops the run.

Key:
  --key FILE             RSA private key, PEM (PKCS#1 or PKCS#8, any label)
  --key-id N             key id stored in every block (decimal)
  --extra key=value      extra configuration field stored in and signed with
                         every block; repeat for more fields
  --cert-block FILE      certificate block (raw bytes) stored in every block

Options:
  --overwrite-signature  replace an existing sign block
  --in-place             write each signed file over its input
  --dir DIR              sign the files under DIR whose absolute paths match
  --glob PATTERN         the glob PATTERN (* ? [..] {a,b} and ** segments)
  --ignore PATTERN       leave out paths matching PATTERN (a directory with
                         everything beneath it); repeatable

Exit status: 0 signed, 1 signing failed (nothing to sign, not a bundle, a
file error), 2 usage error or unusable key.

Example:
  qarn sign --key sign.pem --key-id 7 --extra env=prod out/app.bundle
)";

// Also used when BuildSigner fails, so an unreadable key file gives the same exit code as a bad
// option.
int Usage(std::string_view problem) {
  PrintError("sign: " + std::string(problem) + " (see: qarn help sign)");
  return kExitFailure;
}

Result<uint64_t> ParseKeyID(const std::string& text) {
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  // from_chars stops quietly at the first character it can't use, so "12x" is caught by p != end,
  // and a value above 18446744073709551615 by ec. Leading zeros pass: "007" gives 7.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  auto [p, ec] = std::from_chars(text.data(), end, id);
  if (!digits || ec != std::errc() || p != end) return Fail("--key-id must be a decimal number");
  return id;
}

// BuildSigner reads the key and the certificate block and makes the signer.
Result<sign::SignerPtr> BuildSigner(const Args& args) {
  auto keyPath = args.Last("key");
  auto keyIDText = args.Last("key-id");
  // Options are checked before any file is read, so a bad key id or extra field is reported
  // without opening the key.
  if (!keyPath || !keyIDText) return Fail("--key and --key-id are required");
  auto keyID = ParseKeyID(*keyIDText);
  if (!keyID) return Fail(keyID.error());

  ExtraConfig extra;
  for (const std::string& kv : args.All("extra")) {
    // Only the first '=' splits, so "a=b=c" stores "b=c" under "a". "a=" stores an empty value,
    // "=b" is refused, and a repeated key keeps its last value.
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) return Fail("--extra wants key=value, got \"" + kv + "\"");
    extra.Fields[kv.substr(0, eq)] = kv.substr(eq + 1);
  }

  auto file = platform::ReadFile(*keyPath);
  if (!file) return Fail(file.error());
  const SecretBytes pem(std::move(*file));
  auto key = worker::parseRSAPrivateKeyFromPEM(pem.view());
  if (!key) return Fail(*keyPath + ": " + key.error().message);

  std::vector<sign::SignerOption> options{
      sign::WithSignerAlgorithm(sign::SignAlgorithmRSAPKCS1v15SHA256),
      sign::WithSignerPrivateKey(std::move(*key)),
      sign::WithSigningKeyID(*keyID),
      sign::WithSignerExtraConfig(std::move(extra)),
  };
  if (auto certPath = args.Last("cert-block")) {
    auto cert = platform::ReadFile(*certPath);
    if (!cert) return Fail(cert.error());
    // An empty certificate file is accepted whatever the validator says of it; only a non-empty
    // block has to pass.
    if (auto st = sign::validateCertificateBlock(*cert); !cert->empty() && !st) {
      return Fail(*certPath + ": " + st.error().message);
    }
    options.push_back(sign::WithSignerCertificateBlock(*cert));
  }
  return sign::NewSigner(options);
}

// WillBeWritten tells whether the library will sign `path`: it skips files
// that already end in a sign block unless the signature is overwritten.
bool WillBeWritten(const std::string& path, bool overwriteSignature) {
  // With overwriting on, an existing block doesn't matter, so the file isn't read.
  if (overwriteSignature) return true;
  auto content = platform::ReadFile(path);
  // An unreadable file counts as to be written. The answer is used only after signing has
  // succeeded.
  return !content || !sign::IsSignedBundle(*content);
}

int RunSign(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"key", "key-id", "extra", "cert-block", "dir", "glob", "ignore"},
                          {"overwrite-signature", "in-place", "help"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  // Either option alone selects directory mode, so that a lone --dir or --glob gets the message
  // about the pair instead of "nothing to sign".
  const bool dirMode = args->Has("dir") || args->Has("glob");
  if (dirMode && (!args->Has("dir") || !args->Has("glob"))) return Usage("--dir and --glob go together");
  if (dirMode && !args->positional().empty()) return Usage("give either FILE arguments or --dir and --glob");
  if (!dirMode && args->positional().empty()) return Usage("nothing to sign");
  if (!dirMode && args->Has("ignore")) return Usage("--ignore works with --dir");

  auto signer = BuildSigner(*args);
  if (!signer) return Usage(signer.error().message);

  const bool overwriteSignature = args->Has("overwrite-signature");
  const bool inPlace = args->Has("in-place");
  std::vector<sign::SignOption> options;
  if (overwriteSignature) options.push_back(sign::WithOverwriteSignature());

  std::vector<std::string> inputs;
  std::string dir, pattern;
  if (dirMode) {
    const std::vector<std::string> ignore = args->All("ignore");
    dir = *args->Last("dir");
    pattern = *args->Last("glob");
    // File mode needs no such option: there, in-place signing is expressed by output paths equal
    // to the inputs.
    if (inPlace) options.push_back(sign::WithOverwrite());
    if (!ignore.empty()) options.push_back(sign::WithIgnorePatterns(ignore));
    // The selection the library will make, to report what it wrote; a walk
    // error is left for the library to report.
    if (auto abs = platform::Absolute(dir)) {
      // On failure inputs stays empty and the run goes on to SignFilesInDir, which gets the
      // directory as typed.
      if (auto files = sign::GlobFiles(*abs, pattern, ignore)) inputs = std::move(*files);
    }
  } else {
    inputs = args->positional();
  }
  std::vector<std::string> outputs;
  std::vector<bool> willWrite;
  for (const std::string& in : inputs) {
    outputs.push_back(inPlace ? in : sign::SignedOutputPath(in));
    // This must run before signing. With --in-place an unsigned input carries a block afterwards,
    // and asking then would drop it from the report as skipped.
    willWrite.push_back(WillBeWritten(in, overwriteSignature));
  }

  // In directory mode the library makes its own selection; inputs and outputs then serve only the
  // report.
  Status st = dirMode ? (*signer)->SignFilesInDir(Background(), dir, pattern, options)
                      : (*signer)->SignFiles(Background(), inputs, outputs, options);
  if (!st) {
    PrintError("sign: " + st.error().message);
    return kExitErrorResponse;
  }
  std::string written;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // The two vectors share the index of inputs. With an unsigned first file and a signed second
    // one, willWrite is {true, false} and only the first output is listed. If all are skipped, the
    // text is empty and the exit code is still kExitOK.
    if (willWrite[i]) written += outputs[i] + "\n";
  }
  Print(written);
  return kExitOK;
}

}  // namespace

const Command kSignCommand{"sign", "sign bundle files with a local RSA key", kHelp, RunSign};

}  // namespace qarn::cli
