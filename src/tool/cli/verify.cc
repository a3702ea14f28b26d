// qarn verify: check the sign block of signed data with an RSA public key.
#include <cstdio>
#include <string>

#include "tool/cli/args.h"
#include "tool/cli/binary_output.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "platform/file.h"
#include "platform/stdio.h"
#include "worker/sign/verify.h"

namespace qarn::cli {
namespace {

// Checks an RSA signature over data whose sign block is either attached to its end or supplied in
// a separate file. Problems with arguments, the public key or reading a file end as usage errors,
// so that a FAIL verdict is kept for a block or signature that was actually examined. Both routes
// end in the same two reporters: one prints the verdict and the block's contents on standard
// output, the other prints the reason on standard error and adds the contents only if the block
// could be parsed.
constexpr std::string_view kHelp = R"(usage: qarn verify --pub PUB.pem FILE
       qarn verify --pub PUB.pem --block BLOCK FILE

Checks the RSA PKCS#1 v1.5 SHA-256 signature of a sign block. Without
--block, FILE is signed data (a signed bundle, or the signed output of
sign_data) and its block is read from its end. With --block, BLOCK is a sign
block on its own (sign_data with "output_mode":"sign_block") and FILE the data
it was made for, exactly as it was sent to be signed. FILE "-" reads standard
input.

The verdict comes first. A good signature prints "FILE: OK" on standard
output and then what the block carries: the key id, the extra configuration
and whether a certificate block is present. A bad one prints
"FILE: FAIL: reason" on standard error, followed by whatever of the block
could be read, each line marked "unverified".

  --pub FILE     RSA public key, PEM (PKCS#1 or PKIX, any label)
  --block FILE   a standalone sign block for FILE

Exit status: 0 the signature is good, 1 the signature or the block is bad,
2 usage error, unusable key, or standard output could not be written.
)";

// Also used for an unreadable file or an unusable public key, which keeps those cases apart from
// the exit code of a bad signature.
int Usage(std::string_view problem) { return UsageError("verify", problem); }

// Printable shows bytes from a block that may have been tampered with:
// printable ASCII as is, everything else as \xNN.
std::string Printable(ByteView b) {
  std::string out;
  for (uint8_t c : b) {
    // The backslash is escaped as well, so the output can be read back without doubt: a newline
    // byte shows as \x0a, while those four characters typed literally show as \x5cx0a. Escaping
    // newlines also keeps a block's contents from starting a line that looks like a verdict.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the backslash, the 'x', two hex digits and the terminating null. A uint8_t never
      // needs more than two digits.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Describe lists what a block carries, one line each, every line starting
// with `prefix`.
std::string Describe(const sign::SignBlock& block, std::string_view prefix = "") {
  const std::string p(prefix);
  std::string text = p + "key id: " + std::to_string(block.SignID) + "\n";
  text += p + "extra config: " + (block.ExtraConfig.empty() ? std::string("none") : Printable(block.ExtraConfig)) +
          "\n";
  // Presence follows the field's flag and not its size, so an empty certificate field reads
  // "present (0 bytes)" rather than "none".
  text += p + "certificate block: " +
          (block.hasCertField ? "present (" + std::to_string(block.Cert.size()) + " bytes)" : std::string("none")) +
          "\n";
  return text;
}

// Good prints the verdict and then the block's contents on standard output.
int Good(const std::string& file, const sign::SignBlock& block) {
  // Verdict and contents go out in one write. If that fails, the result is kExitFailure even
  // though the signature was good, because the caller did not receive the verdict.
  if (auto st = WriteStdout(AsBytes(file + ": OK\n" + Describe(block))); !st) {
    PrintError("verify: " + st.error().message);
    return kExitFailure;
  }
  return kExitOK;
}

// Bad prints the verdict on standard error, and after it the contents of a
// block that parsed but did not verify, marked as such.
int Bad(const std::string& file, const std::string& reason, const sign::SignBlock* block = nullptr) {
  std::string text = file + ": FAIL: " + reason + "\n";
  // A null block means that parsing failed and there is nothing to show. Otherwise the prefix goes
  // on every line, as in "unverified key id: 7", so that a single line picked out of the output
  // still carries the warning.
  if (block != nullptr) text += Describe(*block, "unverified ");
  platform::WriteStderr(text);
  return kExitErrorResponse;
}

int RunVerify(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"pub", "block"}, {"help"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  auto pubPath = args->Last("pub");
  if (!pubPath) return Usage("--pub is required");
  if (args->positional().size() != 1) return Usage("expected exactly one FILE");
  const std::string& file = args->positional()[0];
  auto blockPath = args->Last("block");
  // Keeps standard input for FILE alone: the stream can be consumed only once, so a key or block
  // taken from it would leave no data to verify.
  if (*pubPath == kStdio || (blockPath && *blockPath == kStdio)) {
    return Usage("only FILE may be read from standard input");
  }

  auto pem = platform::ReadFile(*pubPath);
  if (!pem) return Usage(pem.error().message);
  auto pub = sign::ParseRSAPublicKeyPEM(*pem);
  if (!pub) return Usage(*pubPath + ": " + pub.error().message);
  auto data = ReadInputFile(file);
  if (!data) return Usage(data.error().message);

  if (blockPath) {
    auto blockBytes = platform::ReadFile(*blockPath);
    if (!blockBytes) return Usage(blockBytes.error().message);
    sign::SignBlock block;
    // Parsing comes first so that a malformed block is reported without contents, naming the
    // block's file. The parsed copy serves only for display; the verification below works on the
    // raw bytes.
    if (auto st = block.FromBytes(*blockBytes); !st) return Bad(file, *blockPath + ": " + st.error().message);
    if (auto ok = sign::VerifyDetachedSignBlock(*pub, *blockBytes, *data); !ok) {
      return Bad(file, ok.error().message, &block);
    }
    return Good(file, block);
  }

  // Separates the trailing block from the bytes it covers. When this fails there is no block to
  // describe, so only the reason is printed.
  auto parts = sign::SplitSignedData(*data);
  if (!parts) return Bad(file, parts.error().message);
  // The signature is checked over signedPart, not over the whole of the data that was read. On
  // failure the parsed block is still passed on, to be shown as unverified.
  if (auto st = sign::VerifySignBlock(*pub, parts->block, parts->signedPart); !st) {
    return Bad(file, st.error().message, &parts->block);
  }
  return Good(file, parts->block);
}

}  // namespace

const Command kVerifyCommand{"verify", "check the sign block of signed data with an RSA public key", kHelp,
                             RunVerify};

}  // namespace qarn::cli
