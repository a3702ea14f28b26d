// Throughput of the paths a large request pays for once it is decoded:
// sealing and opening artifacts (1 KiB to 256 MiB, RSA-OAEP wrapping of the
// data key included), SHA-256 and RSA signing of sign_data bodies, and saving
// one wrapped key into a keystore of 1 000 entries (durable: fsync included).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "common/context.h"
#include "worker/crypto/rsa_public_key.h"
#include "worker/crypto/rsa_sign.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/artifact_reader.h"
#include "worker/encrypt/encryptor.h"
#include "worker/encrypt/keystore_file.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"
#include "platform/file.h"
#include "worker/sign/signer_factory.h"

namespace {

using namespace qarn;

// For setup failures, which end the whole program because later benchmarks share the same key and
// data. Failures inside a timed loop go through SkipWithError instead, which marks only that
// benchmark as failed.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "artifact_bench: %s\n", what.c_str());
  std::abort();
}

// Generated on the first call and kept for the life of the process, so the key that PublicDer
// exports for wrapping is the same one BM_Open opens with. The bit count is spelled size_t because
// EVP_PKEY_Q_keygen reads it from a variable argument list, where a plain int would have the wrong
// type.
const crypto::RsaPrivateKey& Key() {
  static const crypto::RsaPrivateKey key{crypto::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}))};
  if (!key.pkey) Die("keygen failed");
  return key;
}

Bytes PublicDer() {
  auto der = crypto::MarshalPkixPublicKeyDer(Key().pkey.get());
  if (!der) Die(der.error().message);
  return *der;
}

// Must be at least as long as the largest benchmark argument, since callers take prefixes with
// first(), which requires the count to fit. The fixed seed gives the same bytes on every run,
// keeping results comparable.
const Bytes& Plaintext() {
  static const Bytes data = [] {
    Bytes d(size_t{256} << 20);
    std::mt19937_64 rng(3);
    // The length, 2^28, is a multiple of 8, so these 8-byte steps fill the buffer with no tail
    // left over.
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  }();
  return data;
}

constexpr std::string_view kSalt = "bench-salt";

encrypt::Encryptor MakeEncryptor() {
  auto enc = encrypt::NewEncryptor({
      encrypt::WithChunkSize(0x20000),
      encrypt::WithSaltBytes(AsBytes(kSalt)),
      encrypt::WithRSAOAEPWrapPublicKeyDER(3, PublicDer(), encrypt::kRSAOAEPSHA256AlgoName),
  });
  if (!enc) Die(enc.error().message);
  // Without the move, *enc would be an lvalue and the encryptor would have to be copied out of the
  // result.
  return std::move(*enc);
}

void SizeArgs(benchmark::internal::Benchmark* b) {
  // Arguments are plaintext bytes: 1 << 10 is 1024, and 256 * 1024 << 10 is 268435456, exactly the
  // size of Plaintext. Raising the last entry means enlarging that buffer too.
  for (int64_t kib : {1, 64, 1024, 32 * 1024, 256 * 1024}) b->Arg(kib << 10);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// In memory, as the encode method seals its bundle.
void BM_SealBytes(benchmark::State& state) {
  // Built outside the loop, so parsing options and the public key is not timed.
  const auto enc = MakeEncryptor();
  const ByteView plain = ByteView(Plaintext()).first(size_t(state.range(0)));
  for (auto _ : state) {
    auto sealed = enc.Encrypt(Background(), plain);
    // This does not leave the loop body by itself, so what follows must accept a failed result.
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealBytes)->Apply(SizeArgs);

// Streamed to a writer that drops everything, as qarn seal writes its output.
void BM_SealStream(benchmark::State& state) {
  struct Discard : Writer {
    // Reports every byte as written, so the caller sees no short write and has nothing to retry.
    Result<size_t> Write(ByteView in) override { return in.size(); }
  };
  const auto enc = MakeEncryptor();
  const ByteView plain = ByteView(Plaintext()).first(size_t(state.range(0)));
  for (auto _ : state) {
    // Reader and writer are made afresh for each pass, so every iteration reads plain from its
    // first byte.
    ViewReader in(plain);
    Discard out;
    auto digest = enc.Encrypt(Background(), &in, &out);
    if (!digest) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealStream)->Apply(SizeArgs);

void BM_Open(benchmark::State& state) {
  const auto enc = MakeEncryptor();
  // Sealed once before timing starts; the loop opens this same artifact each time, and throughput
  // counts plaintext bytes rather than artifact bytes.
  auto sealed = enc.Encrypt(Background(), ByteView(Plaintext()).first(size_t(state.range(0))));
  if (!sealed) Die(sealed.error().message);
  for (auto _ : state) {
    auto plain = encrypt::OpenArtifact(Key(), AsBytes(kSalt), sealed->artifact);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Apply(SizeArgs);

// Shared by BM_Sha256 and BM_SignData32MiB, so the gap between their times shows what signing adds
// to hashing.
constexpr size_t kSignBytes = size_t{32} << 20;

void BM_Sha256(benchmark::State& state) {
  const ByteView data = ByteView(Plaintext()).first(kSignBytes);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Sha256(data));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

void BM_RsaSignDigest(benchmark::State& state) {
  // Hashed outside the loop, leaving only the RSA operation timed, so no byte throughput is
  // reported.
  const crypto::Digest digest = crypto::Sha256(AsBytes(kSalt));
  for (auto _ : state) {
    auto sig = crypto::SignPkcs1v15Sha256Digest(Key(), digest);
    if (!sig) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_RsaSignDigest)->Unit(benchmark::kMicrosecond);

// SignData of a sign_data body: hashing, the RSA signature and the signed copy.
void BM_SignData32MiB(benchmark::State& state) {
  auto signer = sign::NewSigner({
      sign::WithSignerAlgorithm(sign::SignAlgorithmRSAPKCS1v15SHA256),
      sign::WithSignerPrivateKey(Key()),
      sign::WithSigningKeyID(7),
  });
  if (!signer) Die(signer.error().message);
  const ByteView data = ByteView(Plaintext()).first(kSignBytes);
  for (auto _ : state) {
    auto out = (*signer)->SignData(Background(), data);
    if (!out) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_SignData32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Save into a keystore of 1 000 entries: lock, read, parse, rewrite,
// fsync, rename, directory fsync. Entry 1 is replaced, so the size holds.
void BM_KeystoreSave1000(benchmark::State& state) {
  auto pub = crypto::ParsePkixRsaPublicKeyDer(PublicDer());
  if (!pub) Die(pub.error().message);
  const Bytes dek(32, 0x42);
  auto wrapped = encrypt::rsaOAEPWrapDEK(*pub, crypto::Sha256Md, 16, dek);
  if (!wrapped) Die(wrapped.error().message);
  // One wrapped key serves all the entries, so setup needs a single RSA operation.
  const Bytes raw = encrypt::serializeWrappedDEK(*wrapped);

  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qarn-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) Die("mkdtemp failed");
  const std::string path = std::string(dir) + "/keystore.bin";
  encrypt::WrappedDEKEntries entries;
  for (uint32_t id = 1; id <= 1000; ++id) {
    encrypt::WrappedDEKEntry e;
    e.KeyID = id;
    e.WrappedDEKRaw = raw;
    e.WrappedDEKLen = uint32_t(raw.size());
    entries.emplace(id, std::move(e));
  }
  // Written in one go, as filling the file through Save would cost a durable rewrite per entry.
  if (auto st = platform::WriteFile(path, encrypt::encodeWrappedDEKKeystore(entries), 0644); !st) {
    Die(st.error().message);
  }
  const encrypt::wrappedDEKKeystoreFile keystore(path);
  for (auto _ : state) {
    if (auto st = keystore.Save(1, raw); !st) state.SkipWithError("save failed");
  }
  std::remove(path.c_str());
  std::remove((path + ".lock").c_str());
  // Comes last, since a directory can be removed only once it is empty.
  std::remove(dir);
}
// Wall-clock time matters here because waiting on fsync uses almost no CPU time.
BENCHMARK(BM_KeystoreSave1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
