// qarn seal: encrypt a file into an artifact, as the encode method does with
// its bundle, under a fresh data key wrapped with an RSA public key.
#include <cstdint>
#include <string>

#include "tool/cli/args.h"
#include "tool/cli/binary_output.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "common/context.h"
#include "worker/encrypt/encryptor.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"
#include "platform/file.h"
#include "platform/stdio.h"
#include "platform/worker_pool.h"
#include "worker/process/public_keys.h"

namespace qarn::cli {
namespace {

constexpr int64_t kDefaultChunkSize = 0x20000;

constexpr std::string_view kHelp = R"(usage: qarn seal --pub PUB.pem --key-id N --salt TEXT [--chunk-size N] [-o|--out FILE] FILE

Encrypts FILE into an artifact: a fresh 32-byte data key, wrapped with
RSA-OAEP SHA-256 under the public key and recorded with the key id, seals
the file in ChaCha20-Poly1305 chunks. qarn open reverses it.

  --pub PUB.pem     RSA public key, PEM (PKCS#1 or PKIX, any label)
  --key-id N        key id written into the artifact, 1 to 4294967295
  --salt TEXT       salt of the nonce derivation (its bytes as typed)
  --chunk-size N    plaintext bytes per chunk record (default 131072)
  -o, --out FILE    write the artifact to FILE instead of standard output ("-":
                    standard output); FILE appears only once it is complete
  FILE              the plaintext; "-" reads standard input

Exit status: 0 sealed, 2 usage error or sealing failed.
)";

int Usage(std::string_view problem) { return UsageError("seal", problem); }

int Failed(std::string_view what) { return CommandFailure("seal", what); }

int RunSeal(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"pub", "key-id", "salt", "chunk-size", "out"}, {"help"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  if (args->positional().size() != 1) return Usage("expected exactly one FILE");
  auto pubPath = args->Last("pub");
  auto keyIDText = args->Last("key-id");
  auto salt = args->Last("salt");
  if (!pubPath) return Usage("--pub is required");
  if (!keyIDText) return Usage("--key-id is required");
  if (!salt || salt->empty()) return Usage("--salt is required");
  auto keyID = ParseDecimal<uint32_t>(*keyIDText);
  if (!keyID || *keyID == 0) return Usage("--key-id must be a number from 1 to 4294967295");
  int64_t chunkSize = kDefaultChunkSize;
  if (auto text = args->Last("chunk-size")) {
    auto n = ParseDecimal<int64_t>(*text);
    if (!n || *n == 0) return Usage("--chunk-size must be a positive number");
    chunkSize = *n;
  }

  auto pem = platform::ReadFile(*pubPath);
  if (!pem) return Failed(pem.error().message);
  auto der = worker::parseRSAPublicKeyToPKIXDER(*pem);
  if (!der) return Failed(*pubPath + ": " + der.error().message);

  auto encryptor = encrypt::NewEncryptor({
      encrypt::WithChunkSize(chunkSize),
      encrypt::WithSaltBytes(AsBytes(*salt)),
      encrypt::WithRSAOAEPWrapPublicKeyDER(*keyID, std::move(*der), encrypt::kRSAOAEPSHA256AlgoName),
  });
  if (!encryptor) return Failed(encryptor.error().message);
  const std::string& input = args->positional()[0];
  if (auto outPath = args->Last("out")) {
    // Streamed into a new file that has no name until the artifact is
    // complete and then becomes FILE (an interrupt leaves nothing); a
    // regular input is read one chunk at a time, so neither is held whole,
    // and no digest is taken as nothing reads it.
    OutputFile out(*outPath);
    if (input != "-") {
      auto file = platform::FileReader::Open(input);
      if (!file) return Failed(file.error().message);
      if (auto size = file->size()) {
        // A large file is sealed on every core, straight into the output.
        Status st;
        if (const unsigned threads = ThreadsFor(*size); threads > 1) {
          auto target = out.File();
          if (!target) return Failed(target.error().message);
          platform::WorkerPool pool(threads);
          st = encryptor->EncryptFile(Background(), *file, *size, **target, pool);
        } else {
          st = encryptor->EncryptFrom(Background(), *file, *size, out);
        }
        if (!st) return Failed(st.error().message);
        if (auto c = out.Commit(); !c) return Failed(c.error().message);
        return kExitOK;
      }
    }
    auto plain = ReadInputFile(input);
    if (!plain) return Failed(plain.error().message);
    ViewReader reader(*plain);
    if (auto st = encryptor->EncryptFrom(Background(), reader, plain->size(), out); !st) {
      return Failed(st.error().message);
    }
    if (auto st = out.Commit(); !st) return Failed(st.error().message);
    return kExitOK;
  }
  // To standard output the artifact is streamed in order; a regular file is
  // read a window at a time (on every core when it is large), so neither is
  // held whole.
  if (platform::StdoutIsTerminal()) return Failed("binary output not written to a terminal; use --out FILE or a pipe");
  if (input != "-") {
    auto file = platform::FileReader::Open(input);
    if (!file) return Failed(file.error().message);
    if (auto size = file->size()) {
      Status st;
      if (const unsigned threads = ThreadsFor(*size); threads > 1) {
        platform::WorkerPool pool(threads);
        st = encryptor->EncryptFile(Background(), *file, *size, platform::StdoutWriter(), pool);
      } else {
        st = encryptor->EncryptFrom(Background(), *file, *size, platform::StdoutWriter());
      }
      if (!st) return Failed(st.error().message);
      return kExitOK;
    }
  }
  auto plain = ReadInputFile(input);
  if (!plain) return Failed(plain.error().message);
  auto digest = encryptor->EncryptTo(Background(), *plain, &platform::StdoutWriter());
  if (!digest) return Failed(digest.error().message);
  return kExitOK;
}

}  // namespace

const Command kSealCommand{"seal", "encrypt a file into an artifact under an RSA public key", kHelp, RunSeal};

}  // namespace qarn::cli
