// qarn sign: sign bundle files with a local RSA key through the signing
// library, printing each path as it is written.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tool/cli/args.h"
#include "tool/cli/binary_output.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "tool/cli/signing_key.h"
#include "common/context.h"
#include "platform/file.h"
#include "platform/path.h"
#include "worker/sign/block_signer.h"
#include "worker/sign/bundle.h"
#include "worker/sign/signblock.h"
#include "worker/sign/signer_factory.h"

namespace qarn::cli {
namespace {

// Signs bundles held in files, or one bundle passed from standard input to standard output.
// Control runs from argument checks, through building one signer from a key file or a
// configuration file, to pairing each input with an output, refusing clashes and making a single
// SignFiles call for the whole list. Outcomes come back through an observer callback, which shares
// local flags and a counter with the code that picks the exit code once the call returns. Key
// problems and path clashes have to be found before that call, because files may be written from
// then on.
constexpr std::string_view kHelp = R"(usage: qarn sign (--key KEY.pem | --config FILE) --key-id N [options] FILE...
       qarn sign (--key KEY.pem | --config FILE) --key-id N [options] --dir DIR --glob PATTERN [--ignore PATTERN]...

Appends an RSA PKCS#1 v1.5 SHA-256 sign block to each bundle and prints the
path of every file written, one per line, as it is written. A FILE is signed
into NAME_signed.EXT beside it (over it with --in-place); a FILE of - signs
standard input to standard output. Every file is
written to a temporary file beside it and renamed into place, so a failure
never leaves a half-written file, and a replaced file keeps its permissions.
Files that already carry a sign block are skipped (reported on standard
error) unless --overwrite-signature is given; a file that is not a bundle
stops the run. Outputs that would overwrite another input, or each other,
are refused before anything is written.

Key:
  --key FILE             RSA private key, PEM (PKCS#1 or PKCS#8, any label)
  --config FILE          signer configuration file holding the key (JSON,
                         flat or nested, the key optionally encrypted under
                         VEXA_SIGNER_ENCRYPTION_KEY); see qarn help signer-config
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
file error; the files listed were written), 2 usage error or unusable key
(nothing written).

Examples:
  qarn sign --key sign.pem --key-id 7 --extra env=prod out/app.bundle
  qarn sign --config signer.json --key-id 7 --in-place --dir out --glob '**/*.bundle'
)";

// Shared by the standard input path and the file path, so that both word a skip the same way.
constexpr std::string_view kResignHint = "use --overwrite-signature to sign it again";

int Usage(std::string_view problem) { return UsageError("sign", problem); }

// UnusableKey reports a key or configuration that cannot sign: a usage
// error, before anything is written.
int UnusableKey(std::string_view problem) { return CommandFailure("sign", problem); }

// Accepts decimal digits only, and only a value that fits in 64 bits. "7" gives 7, while "", "+7",
// "7a" and " 7" fail. 18446744073709551615 is the largest id accepted; one more makes from_chars
// report an out-of-range error, which ends in the same message.
Result<uint64_t> ParseKeyID(const std::string& text) {
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  auto [p, ec] = std::from_chars(text.data(), end, id);
  if (!digits || ec != std::errc() || p != end) return Fail("--key-id must be a decimal number");
  return id;
}

// BuildSigner reads the key (or the signer configuration file) and the
// certificate block and makes the signer. Errors name the file at fault.
Result<sign::SignerPtr> BuildSigner(const Args& args) {
  // The optional is dereferenced without a check, here and for --key below. RunSign has to
  // establish first that --key-id is present and that exactly one of --key and --config was given.
  auto keyIDText = args.Last("key-id");
  auto keyID = ParseKeyID(*keyIDText);
  if (!keyID) return Fail(keyID.error());

  ExtraConfig extra;
  for (const std::string& kv : args.All("extra")) {
    // Only the first '=' splits, so "a=b=c" stores "b=c" under "a", and "env=" stores an empty
    // value. A missing '=' or an empty key, as in "=prod", is refused. When a key is repeated, the
    // assignment leaves the later value in place.
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) return Fail("--extra wants key=value, got \"" + kv + "\"");
    extra.Fields[kv.substr(0, eq)] = kv.substr(eq + 1);
  }

  std::vector<sign::SignerOption> options{
      sign::WithSignerAlgorithm(sign::SignAlgorithmRSAPKCS1v15SHA256),
      sign::WithSigningKeyID(*keyID),
      sign::WithSignerExtraConfig(std::move(extra)),
  };
  // Kept in a variable because it is needed twice: to choose the source of the key, and after
  // NewSigner to decide whether an error gets the configuration file's path in front.
  const auto configPath = args.Last("config");
  if (configPath) {
    options.push_back(sign::WithSignerConfigFile(*configPath));
  } else {
    auto key = ReadSigningKey(*args.Last("key"));
    if (!key) return Fail(key.error());
    options.push_back(sign::WithSignerPrivateKey(std::move(key->key)));
  }
  if (auto certPath = args.Last("cert-block")) {
    auto cert = platform::ReadFile(*certPath);
    if (!cert) return Fail(cert.error());
    if (auto st = sign::validateCertificateBlock(*cert); !cert->empty() && !st) {
      return Fail(*certPath + ": " + st.error().message);
    }
    options.push_back(sign::WithSignerCertificateBlock(*cert));
  }
  auto signer = sign::NewSigner(options);
  // Only the configuration file can fail here; its errors keep their text.
  if (!signer && configPath) return Fail(*configPath + ": " + signer.error().message);
  return signer;
}

// FileError is the line for a failure on `input`: operating-system errors
// already name their path, anything else gets the input's name in front.
std::string FileError(const std::string& input, const Error& err) {
  if (!err.cause.empty()) return err.message;
  return input + ": " + err.message;
}

// FindCollision returns the message for the first pair of files that would
// clash: an input given twice, two outputs that are one file, or an output
// that is another input. Paths are compared absolute and cleaned.
std::optional<std::string> FindCollision(const std::vector<std::string>& inputs,
                                         const std::vector<std::string>& outputs) {
  // Both maps lead from a comparable path to an index. inputs[i] and outputs[i] must describe the
  // same file, since the messages below use an output's index to name its input.
  std::map<std::string, size_t> inputAt, outputAt;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // emplace leaves an existing entry alone, so `at` points to the earlier input with this path.
    // With "a.bundle" and "x/../a.bundle" the second insertion is not fresh, and the message can
    // quote both spellings as they were typed.
    auto [at, fresh] = inputAt.emplace(platform::ComparablePath(inputs[i]), i);
    if (!fresh) return inputs[at->second] + " and " + inputs[i] + " are the same input";
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string out = platform::ComparablePath(outputs[i]);
    auto [at, fresh] = outputAt.emplace(out, i);
    if (!fresh) return inputs[at->second] + " and " + inputs[i] + " would both be signed into " + outputs[i];
    // This runs after inputAt is complete, so an output is also checked against inputs that come
    // later in the list. An equal index is allowed because that is a file signed over itself, as
    // --in-place does. If input 0 is written to the path of input 1, the indexes differ and the
    // run is refused, as the second input would otherwise be replaced by a signed copy of the
    // first.
    if (auto in = inputAt.find(out); in != inputAt.end() && in->second != i) {
      return "signing " + inputs[i] + " would overwrite the input " + inputs[in->second];
    }
  }
  return std::nullopt;
}

// SignStdin signs the bundle on standard input to standard output, with the
// outcomes and messages of a one-file run.
int SignStdin(const sign::Signer& signer, bool overwriteSignature) {
  auto data = ReadInputFile(std::string(kStdio));
  if (!data) {
    PrintError("sign: " + data.error().message);
    return kExitErrorResponse;
  }
  // Checked before signing so that an already signed bundle gets the skip messages and nothing
  // reaches standard output. With --overwrite-signature the check is passed over and the option
  // below goes to SignBundle instead.
  if (sign::IsSignedBundle(*data) && !overwriteSignature) {
    PrintError("sign: skipped -: already signed (" + std::string(kResignHint) + ")");
    PrintError("sign: no matched files found");
    PrintError("sign: every input was skipped: all are signed already (" + std::string(kResignHint) + ")");
    return kExitErrorResponse;
  }
  std::vector<sign::SignOption> options;
  if (overwriteSignature) options.push_back(sign::WithOverwriteSignature());
  auto out = signer.SignBundle(Background(), *data, options);
  if (!out) {
    PrintError("sign: -: " + out.error().message);
    return kExitErrorResponse;
  }
  // A failed write returns kExitFailure, unlike the failures above, which return
  // kExitErrorResponse. The file path makes the same distinction for its list of written paths.
  if (auto st = WriteStdout(*out); !st) {
    PrintError("sign: " + st.error().message);
    return kExitFailure;
  }
  return kExitOK;
}

// Argument combinations are settled first, then the signer is built, then the lists of inputs and
// outputs, and only after the clash check does signing start. Each stage returns on failure, so
// later stages can dereference what earlier ones checked.
int RunSign(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"key", "config", "key-id", "extra", "cert-block", "dir", "glob", "ignore"},
                          {"overwrite-signature", "in-place", "help"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  // Equal answers mean both options or neither, and either case is refused. BuildSigner depends on
  // this when it reads --key without checking it.
  if (args->Has("key") == args->Has("config")) return Usage("give one of --key and --config");
  if (!args->Has("key-id")) return Usage("--key-id is required");
  // One of the two options is enough to select directory mode, so that a lone --dir or --glob
  // reaches the message about the missing partner rather than "nothing to sign".
  const bool dirMode = args->Has("dir") || args->Has("glob");
  if (dirMode && (!args->Has("dir") || !args->Has("glob"))) return Usage("--dir and --glob go together");
  if (dirMode && !args->positional().empty()) return Usage("give either FILE arguments or --dir and --glob");
  if (!dirMode && args->positional().empty()) return Usage("nothing to sign");
  if (!dirMode && args->Has("ignore")) return Usage("--ignore works with --dir");

  // The signer is built before any input is looked at, so an unusable key is reported ahead of a
  // clash or a misplaced "-".
  auto signer = BuildSigner(*args);
  if (!signer) return UnusableKey(signer.error().message);

  const bool inPlace = args->Has("in-place");
  std::vector<sign::SignOption> options;
  if (args->Has("overwrite-signature")) options.push_back(sign::WithOverwriteSignature());

  const auto& files = args->positional();
  // In directory mode the positional list is empty, so this can match only for FILE arguments. "-"
  // has no path to derive an output from or to write over, hence its own route and the two
  // refusals.
  if (std::find(files.begin(), files.end(), kStdio) != files.end()) {
    if (files.size() != 1) return Usage("standard input (-) must be the only FILE");
    if (inPlace) return Usage("standard input cannot be signed in place");
    return SignStdin(**signer, args->Has("overwrite-signature"));
  }

  std::vector<std::string> inputs, outputs;
  if (dirMode) {
    std::vector<sign::SignOption> selection;
    // The in-place choice has to be passed to the selection as well, because in this mode the
    // output paths come from SelectFilesInDir and not from the loop used for FILE arguments.
    if (inPlace) selection.push_back(sign::WithOverwrite());
    if (auto ignore = args->All("ignore"); !ignore.empty()) selection.push_back(sign::WithIgnorePatterns(ignore));
    auto selected = sign::SelectFilesInDir(*args->Last("dir"), *args->Last("glob"), selection);
    if (!selected) {
      PrintError("sign: " + selected.error().message);
      return kExitErrorResponse;
    }
    inputs = std::move(selected->inputs);
    outputs = std::move(selected->outputs);
  } else {
    inputs = args->positional();
    // Outputs are appended in input order, which keeps the index pairing that FindCollision and
    // SignFiles are given.
    for (const std::string& in : inputs) outputs.push_back(inPlace ? in : sign::SignedOutputPath(in));
  }
  if (auto clash = FindCollision(inputs, outputs)) {
    return Usage(*clash + (dirMode ? " (narrow --glob or add --ignore)" : ""));
  }

  // The library tells each outcome as it happens, so what is printed is
  // exactly what was written, also when a later file fails.
  size_t skippedSigned = 0;
  // Set once the observer has printed a failure, so that the error returned by SignFiles is not
  // printed a second time.
  bool failureReported = false;
  // Holds the first failure to print a path. The observer has no return value with which to stop
  // the run, so the error is kept here and examined after SignFiles returns.
  Status stdoutStatus;
  // The callback captures locals by reference. That holds because SignFiles is called in this same
  // scope; the options must not be used after RunSign returns.
  options.push_back(sign::WithSignFileObserver([&](const sign::SignFileEvent& e) {
    switch (e.outcome) {
      case sign::SignFileOutcome::kWritten:
        // After one failed write no further path is printed, though signing goes on. The temporary
        // string lives until the end of the full expression, so its bytes stay valid throughout
        // the write.
        if (stdoutStatus) stdoutStatus = WriteStdout(AsBytes(e.output + "\n"));
        break;
      case sign::SignFileOutcome::kSkippedSigned:
        ++skippedSigned;
        PrintError("sign: skipped " + e.input + ": already signed (" + std::string(kResignHint) + ")");
        break;
      // Nothing is printed or counted for this outcome, which is why skippedSigned can end up
      // below the number of inputs.
      case sign::SignFileOutcome::kSkippedInvalid:
        break;
      case sign::SignFileOutcome::kFailed:
        failureReported = true;
        PrintError("sign: " + FileError(e.input, *e.error));
        break;
    }
  }));

  Status st = (*signer)->SignFiles(Background(), inputs, outputs, options);
  // Tested before the signing status, so a lost path list is reported even when every file was
  // signed. Files may then have been written without being listed.
  if (!stdoutStatus) {
    PrintError("sign: " + stdoutStatus.error().message);
    return kExitFailure;
  }
  if (st) return kExitOK;
  if (!failureReported) {
    // Nothing was written and nothing failed: every input was skipped.
    PrintError("sign: " + st.error().message);
    // Tells inputs that were all signed already from a mixture. With three inputs, two already
    // signed and one kSkippedInvalid, the count is 2 and this extra line is left out.
    if (skippedSigned == inputs.size()) {
      PrintError("sign: every input was skipped: all are signed already (" + std::string(kResignHint) + ")");
    }
  }
  return kExitErrorResponse;
}

}  // namespace

const Command kSignCommand{"sign", "sign bundle files with a local RSA key", kHelp, RunSign};

}  // namespace qarn::cli
