// qarn open: decrypt an artifact with the RSA private key its data key is
// wrapped under.
#include <optional>
#include <string>

#include "tool/cli/args.h"
#include "tool/cli/binary_output.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "common/secret.h"
#include "worker/encrypt/artifact_reader.h"
#include "platform/file.h"
#include "platform/stdio.h"
#include "platform/worker_pool.h"
#include "worker/process/local_signer.h"

namespace qarn::cli {
namespace {

constexpr std::string_view kHelp = R"(usage: qarn open --key PRIV.pem --salt TEXT [-o|--out FILE] ARTIFACT

Opens an encrypted artifact (the body of an encode response, or the output of
qarn seal) and writes the plaintext: the encoded, possibly signed, bundle.

  --key PRIV.pem   RSA private key (PKCS#1 or PKCS#8 PEM) whose public half
                   wrapped the artifact's data key
  --salt TEXT      the salt the artifact was sealed with (its bytes as typed)
  -o, --out FILE   write the plaintext to FILE instead of standard output
                   ("-": standard output)
  ARTIFACT         the artifact file; "-" reads standard input

Every record is authenticated before it is written. With --out, FILE
appears only once the whole artifact has opened: a damaged artifact, a
wrong key or a wrong salt, or an interrupt, leaves nothing. To standard
output each record is written once it has opened, so a wrong key or salt
writes nothing, but an artifact damaged or cut short after its first
record stops with an error saying the output is incomplete.

Exit status: 0 opened, 2 usage error or the artifact could not be opened.
)";

int Usage(std::string_view problem) { return UsageError("open", problem); }

// Explain is the error line of a failed opening: the artifact, the error,
// and for the failures a user can fix, the likely cause.
std::string Explain(const std::string& input, const Error& err, encrypt::OpenStage stage) {
  std::string line = "open: ";
  // Errors of the file system already name their path.
  if (err.kind != ErrorKind::kIo && err.kind != ErrorKind::kNotFound) {
    line += (input == "-" ? std::string("standard input") : input) + ": ";
  }
  line += err.message;
  if (err.kind == ErrorKind::kAuthFailed) {
    if (stage == encrypt::OpenStage::kKey) line += " (the key does not match this artifact)";
    if (stage == encrypt::OpenStage::kSealedHeader) line += " (wrong salt, or not this artifact)";
  }
  return line;
}

// CountingWriter passes writes on and counts the bytes that went out.
class CountingWriter : public Writer {
 public:
  explicit CountingWriter(Writer& out) : out_(out) {}
  Result<size_t> Write(ByteView in) override {
    auto n = out_.Write(in);
    if (n) written_ += *n;
    return n;
  }
  uint64_t written() const { return written_; }

 private:
  Writer& out_;
  uint64_t written_ = 0;
};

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
  if (!salt || salt->empty()) return Usage("--salt is required");

  auto keyFile = platform::ReadFile(*keyPath);
  if (!keyFile) {
    PrintError("open: " + keyFile.error().message);
    return kExitFailure;
  }
  auto key = worker::parseRSAPrivateKeyFromPEM(*keyFile);
  Wipe(*keyFile);
  if (!key) {
    PrintError("open: " + *keyPath + ": " + key.error().message);
    return kExitFailure;
  }

  const std::string& input = args->positional()[0];
  std::optional<platform::FileReader> file;
  if (input != "-") {
    auto f = platform::FileReader::Open(input);
    if (!f) {
      PrintError("open: " + f.error().message);
      return kExitFailure;
    }
    file.emplace(std::move(*f));
  }
  Reader& in = file ? static_cast<Reader&>(*file) : platform::StdinReader();
  encrypt::OpenStage stage = encrypt::OpenStage::kHeader;

  if (auto outPath = args->Last("out")) {
    // The artifact is read once, each record opened and stored in a new file
    // that has no name until every record and the end of the artifact have
    // checked out; only then does it become FILE. A large file is opened on
    // every core.
    OutputFile out(*outPath);
    Status st;
    const unsigned threads = file && file->size() ? ThreadsFor(*file->size()) : 1;
    if (threads > 1) {
      auto target = out.File();
      if (!target) {
        st = Fail(target.error());
      } else {
        platform::WorkerPool pool(threads);
        st = encrypt::OpenArtifactFile(*key, AsBytes(*salt), *file, *file->size(), **target, pool, &stage);
      }
    } else {
      st = encrypt::OpenArtifactTo(*key, AsBytes(*salt), in, out, &stage);
    }
    if (st) st = out.Commit();
    if (!st) {
      PrintError(Explain(input, st.error(), stage));
      return kExitFailure;
    }
    return kExitOK;
  }

  // To standard output each record is written as soon as it has opened, so
  // memory stays at one record; a failure after the first record leaves
  // authentic but incomplete output, and says so.
  if (platform::StdoutIsTerminal()) {
    PrintError("open: binary output not written to a terminal; use --out FILE or a pipe");
    return kExitFailure;
  }
  CountingWriter out(platform::StdoutWriter());
  if (auto st = encrypt::OpenArtifactTo(*key, AsBytes(*salt), in, out, &stage); !st) {
    std::string line = Explain(input, st.error(), stage);
    if (out.written() > 0) {
      line += "; the output is incomplete (" + std::to_string(out.written()) + " bytes written): discard it";
    }
    PrintError(line);
    return kExitFailure;
  }
  return kExitOK;
}

}  // namespace

const Command kOpenCommand{"open", "decrypt an encrypted artifact with an RSA private key", kHelp, RunOpen};

}  // namespace qarn::cli
