// Encryptor: seals plaintexts into encrypted artifacts (see artifact_format.h)
// under a data key from its KeyWrapper or shared DEKStore, optionally signing
// the plaintext first, and records wrapped keys in keystore files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/io.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/artifact_sealer.h"
#include "worker/encrypt/dek_store.h"
#include "worker/encrypt/encryptor_config.h"
#include "worker/encrypt/key_wrapper.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"

namespace qarn::encrypt {

// Options. WithRSAOAEPWrapPublicKeyDER is declared in rsa_oaep_key_wrapper.h.
EncryptorOption WithChunkSize(int64_t size);      // checked by Encrypt
EncryptorOption WithSaltBytes(ByteView salt);     // empty: "salt is empty"; keeps a copy
EncryptorOption WithWrapKeyID(uint32_t kekID);    // checked by Encrypt
EncryptorOption WithKeyWrapper(KeyWrapperPtr w);  // replaces any earlier wrapper
EncryptorOption WithSignPolicy(SignPolicy policy);
EncryptorOption WithSigner(sign::SignerPtr signer);
EncryptorOption WithPreSignOptions(std::vector<sign::SignOption> opts);
EncryptorOption WithPadPolicy(std::shared_ptr<const PadPolicy> policy);
EncryptorOption WithDEKStore(std::shared_ptr<DEKStore> store);
EncryptorOption WithWrappedDEKKeystore(std::shared_ptr<const wrappedDEKKeystore> keystore);
// WithKEYHUBAsymmetricWrapKey asks NewEncryptor for a remote wrapper (when no
// other wrapper is set). An empty algo means "RSAES_OAEP_SHA_256"; an unknown
// one fails with "unsupported keyhub encrypt algo".
EncryptorOption WithKEYHUBAsymmetricWrapKey(std::string keyAlias, std::string algo);

// Per-call option: fields handed to the wrapper as WrapRequest.Extra.
EncryptCallOption WithExtraFields(std::map<std::string, std::string> fields);

using EncryptCallOptions = std::span<const EncryptCallOption>;

struct KeystoreWriteResult {
  uint32_t keyID = 0;
  Bytes wrappedDEK;  // serialized wrapped DEK
};

class Encryptor {
 public:
  // Encrypt validates the configuration, reads `plain` to its end, pre-signs
  // if configured, obtains the DEK and writes the artifact to `encOut`,
  // returning the SHA-256 of every byte written. A read error leaves the
  // writer untouched; a later failure leaves what was written so far.
  Result<crypto::Digest> Encrypt(const Context& ctx, Reader* plain, Writer* encOut,
                                 EncryptCallOptions opts = {}) const;

  // EncryptTo seals bytes the caller already holds and streams the artifact
  // to `encOut` through one reused record buffer, so no artifact-sized buffer
  // exists. Same checks and order as Encrypt; a failure after the first write
  // leaves what was written so far.
  Result<crypto::Digest> EncryptTo(const Context& ctx, ByteView plaintext, Writer* encOut,
                                   EncryptCallOptions opts = {}) const;

  // EncryptFrom seals `plainSize` bytes read from `plain` and streams the
  // artifact to `encOut`, holding one chunk at a time, for files too large to
  // read whole. No digest is taken. With a pre-sign policy the plaintext has
  // to be signed whole first, so it is read into memory and sealed as by
  // EncryptTo. Same checks and order as Encrypt; errors of
  // writeArtifactFrom otherwise.
  Status EncryptFrom(const Context& ctx, Reader& plain, uint64_t plainSize, Writer& encOut,
                     EncryptCallOptions opts = {}) const;

  // EncryptFile is EncryptFrom for a regular file sealed into a new file,
  // the records sealed on `pool` (writeArtifactFile): the same bytes.
  Status EncryptFile(const Context& ctx, platform::FileReader& plain, uint64_t plainSize,
                     platform::FileReplacer& encOut, platform::WorkerPool& pool, EncryptCallOptions opts = {}) const;
  // The same for an output written in order (writeArtifactStream).
  Status EncryptFile(const Context& ctx, platform::FileReader& plain, uint64_t plainSize, Writer& encOut,
                     platform::WorkerPool& pool, EncryptCallOptions opts = {}) const;

  // Encrypt (in memory) seals bytes the caller already holds and returns the
  // artifact, built in one buffer of its final size, with its digest. Same
  // checks and order as the streaming form, less the reader and writer.
  Result<SealedArtifact> Encrypt(const Context& ctx, ByteView plaintext, EncryptCallOptions opts = {}) const;

  // WriteWrappedDEKKeystoreFile obtains a DEK as Encrypt would (also saving to
  // a configured keystore sink), adds its wrapped form to the keystore file at
  // `path` and returns the key id and wrapped key. Empty path: "keystore path
  // is empty". Salt, chunk size and signing are not consulted.
  Result<KeystoreWriteResult> WriteWrappedDEKKeystoreFile(const Context& ctx, const std::string& path,
                                                          EncryptCallOptions opts = {}) const;

  const encryptorConfig& config() const { return cfg_; }

 private:
  // sealFrom runs EncryptFrom's checks, then `seal` with the artifact's
  // parameters; with a pre-sign policy it reads the plaintext whole and
  // seals it as EncryptTo does instead.
  template <typename Seal>
  Status sealFrom(const Context& ctx, Reader& plain, uint64_t plainSize, Writer& encOut, EncryptCallOptions opts,
                  Seal&& seal) const;
  friend Result<Encryptor> NewEncryptor(std::span<const EncryptorOption> opts);
  explicit Encryptor(encryptorConfig cfg) : cfg_(std::move(cfg)) {}

  Status validateEncryptInputs(const Reader* plain, const Writer* encOut) const;
  Status validateConfig() const;
  Status validatePreSignConfig() const;
  Result<std::optional<Bytes>> preSignIfNeeded(const Context& ctx, ByteView plaintext) const;
  Result<DEKMaterial> resolveDEKAndWrapped(const Context& ctx, const std::map<std::string, std::string>& extra) const;
  struct Prepared {
    std::optional<Bytes> signedData;  // set when the plaintext was pre-signed
    DEKMaterial key;
  };
  // prepare runs the steps between reading and sealing: pre-signing, the
  // size limit and the DEK.
  Result<Prepared> prepare(const Context& ctx, ByteView plaintext, const encryptCallConfig& call) const;
  // sealTo prepares and streams the artifact of `plaintext` to `encOut`.
  Result<crypto::Digest> sealTo(const Context& ctx, ByteView plaintext, Writer& encOut,
                                const encryptCallConfig& call) const;

  encryptorConfig cfg_;
};

// NewEncryptor applies the options in order (empty ones skipped; the first
// error aborts) and, if only a remote wrapping key was configured, builds the
// remote wrapper (failing with "missing key id" or the client lookup's error).
Result<Encryptor> NewEncryptor(std::span<const EncryptorOption> opts);
inline Result<Encryptor> NewEncryptor(std::initializer_list<EncryptorOption> opts) {
  return NewEncryptor(std::span<const EncryptorOption>(opts.begin(), opts.size()));
}

// parseEncryptCallOptions applies per-call options to a fresh record.
Result<encryptCallConfig> parseEncryptCallOptions(EncryptCallOptions opts);

// preSignBundleBytes has `signer` sign `data` as a bundle; a null signer
// fails with "missing signer".
Result<Bytes> preSignBundleBytes(const Context& ctx, const sign::Signer* signer, ByteView data,
                                 std::span<const sign::SignOption> opts);

}  // namespace qarn::encrypt
