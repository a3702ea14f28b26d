/*
 * Collects options into a configuration and uses it to turn plaintext into a sealed artifact. An
 * encrypting call checks the configuration first, then applies its per-call options, then lets
 * prepare pre-sign, check the size and obtain the data key, and last hands a SealParams to one of
 * the sealing functions. SealParams holds only views into the prepared key, the signed bundle and
 * the configuration, so those must stay alive until sealing returns. The entry points differ
 * mainly in where the plaintext comes from and which sealing function writes the result.
 */
#include "worker/encrypt/encryptor.h"

#include "worker/encrypt/artifact_format.h"
#include "worker/encrypt/keyhub.h"
#include "worker/encrypt/keystore_file.h"

namespace qarn::encrypt {

// The size is stored as given, in a signed 64-bit field, so a negative or oversized value stays
// recognizable until validateConfig rejects it.
EncryptorOption WithChunkSize(int64_t size) {
  return [size](encryptorConfig& cfg) -> Status {
    cfg.chunkSize = size;
    return {};
  };
}

// The option runs later, inside NewEncryptor, when the caller's view may be gone, so the lambda
// owns its bytes. An empty salt is likewise reported then, not here.
EncryptorOption WithSaltBytes(ByteView salt) {
  return [copy = Bytes(salt.begin(), salt.end())](encryptorConfig& cfg) -> Status {
    if (copy.empty()) return Fail("salt is empty");
    cfg.salt = copy;
    return {};
  };
}

EncryptorOption WithWrapKeyID(uint32_t kekID) {
  return [kekID](encryptorConfig& cfg) -> Status {
    cfg.wrapKEKID = kekID;
    return {};
  };
}

// The captured pointer is copied into the configuration, not moved, so one option can be applied
// to several encryptors, which then share the wrapper.
EncryptorOption WithKeyWrapper(KeyWrapperPtr w) {
  return [w = std::move(w)](encryptorConfig& cfg) -> Status {
    cfg.keyWrapper = w;
    return {};
  };
}

EncryptorOption WithSignPolicy(SignPolicy policy) {
  return [policy](encryptorConfig& cfg) -> Status {
    cfg.signPolicy = policy;
    return {};
  };
}

EncryptorOption WithSigner(sign::SignerPtr signer) {
  return [signer = std::move(signer)](encryptorConfig& cfg) -> Status {
    cfg.signer = signer;
    return {};
  };
}

EncryptorOption WithPreSignOptions(std::vector<sign::SignOption> opts) {
  return [opts = std::move(opts)](encryptorConfig& cfg) -> Status {
    cfg.preSignOpts = opts;
    return {};
  };
}

EncryptorOption WithPadPolicy(std::shared_ptr<const PadPolicy> policy) {
  return [policy = std::move(policy)](encryptorConfig& cfg) -> Status {
    cfg.padPolicy = policy;
    return {};
  };
}

// Encryptors given the same store seal under the same data key and key id.
EncryptorOption WithDEKStore(std::shared_ptr<DEKStore> store) {
  return [store = std::move(store)](encryptorConfig& cfg) -> Status {
    cfg.dekStore = store;
    return {};
  };
}

EncryptorOption WithWrappedDEKKeystore(std::shared_ptr<const wrappedDEKKeystore> keystore) {
  return [keystore = std::move(keystore)](encryptorConfig& cfg) -> Status {
    cfg.wrappedDEKKeystore = keystore;
    return {};
  };
}

EncryptorOption WithKEYHUBAsymmetricWrapKey(std::string keyAlias, std::string algo) {
  return [keyAlias = std::move(keyAlias), algo = std::move(algo)](encryptorConfig& cfg) -> Status {
    const std::string name = algo.empty() ? kRSAOAEPSHA256AlgoName : algo;
    // The algorithm is resolved before any field is set, so an unknown name leaves the
    // configuration as it was.
    auto wrapAlg = keyhubEncryptAlgoToWrapAlg(name);
    if (!wrapAlg) return Fail(wrapAlg.error());
    cfg.keyhubAsymWrapKeyAlias = keyAlias;
    cfg.keyhubAsymWrapEncryptAlgo = name;
    cfg.keyhubAsymWrapAlg = *wrapAlg;
    return {};
  };
}

EncryptCallOption WithExtraFields(std::map<std::string, std::string> fields) {
  return [fields = std::move(fields)](encryptCallConfig& call) -> Status {
    call.extra.Fields = fields;
    return {};
  };
}

Result<Encryptor> NewEncryptor(std::span<const EncryptorOption> opts) {
  encryptorConfig cfg;
  for (const auto& opt : opts) {
    if (!opt) continue;
    if (auto s = opt(cfg); !s) return Fail(s.error());
  }
  // This runs after all options, so an explicit wrapper wins over the alias whichever came first.
  // The key id is required here even when a DEK store is configured, a case validateConfig would
  // let through.
  if (!cfg.keyWrapper && !cfg.keyhubAsymWrapKeyAlias.empty()) {
    if (cfg.wrapKEKID == 0) return Fail("missing key id");
    auto client = getDefaultKEYHUBClient();
    if (!client) return Fail(client.error());
    cfg.keyWrapper = std::make_shared<keyhubAsymmetricKeyWrapper>(*client, cfg.keyhubAsymWrapKeyAlias,
                                                                  cfg.keyhubAsymWrapEncryptAlgo, cfg.keyhubAsymWrapAlg);
  }
  return Encryptor(std::move(cfg));
}

// Options run in order, and a second WithExtraFields replaces the whole map instead of merging
// into it.
Result<encryptCallConfig> parseEncryptCallOptions(EncryptCallOptions opts) {
  encryptCallConfig call;
  for (const auto& opt : opts) {
    if (!opt) continue;
    if (auto s = opt(call); !s) return Fail(s.error());
  }
  return call;
}

Result<Bytes> preSignBundleBytes(const Context& ctx, const sign::Signer* signer, ByteView data,
                                 std::span<const sign::SignOption> opts) {
  if (signer == nullptr) return Fail("missing signer");
  return signer->SignBundle(ctx, data, opts);
}

// Under the default policy, pre-sign options without a signer pass this check, and nothing is
// signed.
Status Encryptor::validatePreSignConfig() const {
  if (cfg_.signPolicy == SignPolicyDisabled && (cfg_.signer || !cfg_.preSignOpts.empty())) {
    return Fail("signing is disabled");
  }
  if (cfg_.signPolicy == SignPolicyRequired && !cfg_.signer) return Fail("missing signer");
  return {};
}

Status Encryptor::validateConfig() const {
  if (cfg_.salt.empty()) return Fail("missing salt");
  if (cfg_.chunkSize <= 0) return Fail("invalid chunk size");
  // The value is known to be positive here, so widening it is exact. This bound is what lets the
  // sealing code cast to uint32_t: 4294967296 would otherwise become 0.
  if (static_cast<uint64_t>(cfg_.chunkSize) > kMaxU32) return Fail("chunk size too large");
  if (cfg_.padPolicy) return Fail("pad policy is not supported");
  if (auto s = validatePreSignConfig(); !s) return s;
  // With a store, a zero key id is accepted because an initialized store supplies its own; an
  // empty one reports the missing id from getOrInit.
  if (cfg_.keyWrapper) {
    if (cfg_.dekStore || cfg_.wrapKEKID != 0) return {};
    return Fail("missing key id");
  }
  // Without a wrapper only a store that already holds a key will do. The store never returns to
  // the uninitialized state, so this answer still holds when getOrInit runs later.
  if (cfg_.dekStore && cfg_.dekStore->IsInitialized()) return {};
  return Fail("missing key wrapper");
}

Status Encryptor::validateEncryptInputs(const Reader* plain, const Writer* encOut) const {
  if (plain == nullptr) return Fail("plain reader is nil");
  if (encOut == nullptr) return Fail("encOut writer is nil");
  return validateConfig();
}

// An empty optional means there is nothing to sign and the plaintext itself is to be sealed; it is
// not an error.
Result<std::optional<Bytes>> Encryptor::preSignIfNeeded(const Context& ctx, ByteView plaintext) const {
  if (auto s = validatePreSignConfig(); !s) return Fail(s.error());
  if (cfg_.signPolicy != SignPolicyDisabled && cfg_.signer) {
    auto signedData = preSignBundleBytes(ctx, cfg_.signer.get(), plaintext, cfg_.preSignOpts);
    if (!signedData) return Fail(signedData.error());
    return std::optional<Bytes>(std::move(*signedData));
  }
  return std::optional<Bytes>();
}

Result<DEKMaterial> Encryptor::resolveDEKAndWrapped(const Context& ctx,
                                                    const std::map<std::string, std::string>& extra) const {
  if (cfg_.dekStore) {
    auto key = cfg_.dekStore->getOrInit(ctx, cfg_.keyWrapper.get(), cfg_.wrapKEKID, extra);
    if (!key) return Fail(key.error());
    // Save runs on every call, not just the one that made the key, so the keystore must expect the
    // same id and wrapped key repeatedly. If it fails, this call fails but the store keeps its key
    // for the next one.
    if (cfg_.wrappedDEKKeystore) {
      if (auto s = cfg_.wrappedDEKKeystore->Save(key->KeyID, key->WrappedDEK); !s) return Fail(s.error());
    }
    return key;
  }
  if (!cfg_.keyWrapper) return Fail("missing key wrapper");
  // Without a store each call gets its own key from the wrapper.
  auto dek = cfg_.keyWrapper->GenerateDEK(ctx);
  if (!dek) return Fail(dek.error());
  if (dek->size() != kDEKSize) return Fail("invalid dek length");
  auto wrapped = cfg_.keyWrapper->WrapDEK(ctx, WrapRequest{dek->view(), ExtraConfig{extra}});
  if (!wrapped) return Fail(wrapped.error());
  // validateConfig already rules out a zero id for the encrypting calls, but
  // WriteWrappedDEKKeystoreFile does not run it and relies on this check.
  if (cfg_.wrapKEKID == 0) return Fail("missing key id");
  DEKMaterial out{std::move(*dek), cfg_.wrapKEKID, serializeWrappedDEK(*wrapped)};
  if (cfg_.wrappedDEKKeystore) {
    if (auto s = cfg_.wrappedDEKKeystore->Save(out.KeyID, out.WrappedDEK); !s) return Fail(s.error());
  }
  return out;
}

Result<Encryptor::Prepared> Encryptor::prepare(const Context& ctx, ByteView plaintext,
                                               const encryptCallConfig& call) const {
  Prepared p;
  auto signedData = preSignIfNeeded(ctx, plaintext);
  if (!signedData) return Fail(signedData.error());
  p.signedData = std::move(*signedData);
  // The limit applies to the bytes that will be sealed. A signed bundle is measured instead of the
  // plaintext, so its own size decides.
  const uint64_t size = p.signedData ? p.signedData->size() : plaintext.size();
  // Checked before any key is generated, wrapped or saved.
  if (size > kMaxU32) return Fail("plain size too large");
  auto key = resolveDEKAndWrapped(ctx, call.extra.Fields);
  if (!key) return Fail(key.error());
  p.key = std::move(*key);
  return p;
}

Result<crypto::Digest> Encryptor::Encrypt(const Context& ctx, Reader* plain, Writer* encOut,
                                          EncryptCallOptions opts) const {
  // Configuration and call options are checked before the first read, so a bad setup does not
  // consume the reader.
  if (auto s = validateEncryptInputs(plain, encOut); !s) return Fail(s.error());
  auto call = parseEncryptCallOptions(opts);
  if (!call) return Fail(call.error());
  auto data = ReadAll(*plain);
  if (!data) return Fail(data.error());
  return sealTo(ctx, *data, *encOut, *call);
}

Result<crypto::Digest> Encryptor::EncryptTo(const Context& ctx, ByteView plaintext, Writer* encOut,
                                            EncryptCallOptions opts) const {
  if (encOut == nullptr) return Fail("encOut writer is nil");
  if (auto s = validateConfig(); !s) return Fail(s.error());
  auto call = parseEncryptCallOptions(opts);
  if (!call) return Fail(call.error());
  return sealTo(ctx, plaintext, *encOut, *call);
}

template <typename Seal>
Status Encryptor::sealFrom(const Context& ctx, Reader& plain, uint64_t plainSize, Writer& encOut,
                           EncryptCallOptions opts, Seal&& seal) const {
  if (auto s = validateConfig(); !s) return s;
  auto call = parseEncryptCallOptions(opts);
  if (!call) return Fail(call.error());
  // This must be the same condition as in preSignIfNeeded, since the path below passes prepare no
  // plaintext to sign. On this branch `seal` is not called and plainSize is not consulted; sealTo
  // checks the size of the bundle.
  if (cfg_.signPolicy != SignPolicyDisabled && cfg_.signer) {
    auto data = ReadAll(plain);
    if (!data) return Fail(data.error());
    auto digest = sealTo(ctx, *data, encOut, *call);
    if (!digest) return Fail(digest.error());
    return {};
  }
  // prepare sees no plaintext here: without pre-signing it only checks the
  // pre-sign settings and resolves the key, after this size check.
  if (plainSize > kMaxU32) return Fail("plain size too large");
  auto prep = prepare(ctx, {}, *call);
  if (!prep) return Fail(prep.error());
  // The plaintext view stays empty because `seal` reads from the reader it captured. The other
  // views point into prep and cfg_, so `seal` has to finish its work before returning.
  SealParams params{prep->key.DEK.view(), prep->key.KeyID, prep->key.WrappedDEK, cfg_.salt,
                    static_cast<uint32_t>(cfg_.chunkSize), {}};
  return seal(params);
}

Status Encryptor::EncryptFrom(const Context& ctx, Reader& plain, uint64_t plainSize, Writer& encOut,
                              EncryptCallOptions opts) const {
  return sealFrom(ctx, plain, plainSize, encOut, opts, [&](const SealParams& params) {
    return writeArtifactFrom(ctx, encOut, params, plain, plainSize);
  });
}

Status Encryptor::EncryptFile(const Context& ctx, platform::FileReader& plain, uint64_t plainSize,
                              platform::FileReplacer& encOut, platform::WorkerPool& pool,
                              EncryptCallOptions opts) const {
  // encOut is used in two ways: as a plain Writer if the plaintext must be pre-signed, otherwise
  // as the file whose mapping receives the records.
  return sealFrom(ctx, plain, plainSize, encOut, opts, [&](const SealParams& params) {
    return writeArtifactFile(ctx, encOut, params, plain, plainSize, pool);
  });
}

Status Encryptor::EncryptFile(const Context& ctx, platform::FileReader& plain, uint64_t plainSize, Writer& encOut,
                              platform::WorkerPool& pool, EncryptCallOptions opts) const {
  return sealFrom(ctx, plain, plainSize, encOut, opts, [&](const SealParams& params) {
    return writeArtifactStream(ctx, encOut, params, plain, plainSize, pool);
  });
}

Result<crypto::Digest> Encryptor::sealTo(const Context& ctx, ByteView plaintext, Writer& encOut,
                                         const encryptCallConfig& call) const {
  auto prep = prepare(ctx, plaintext, call);
  if (!prep) return Fail(prep.error());
  // This may view the bundle inside prep, which therefore has to outlive the write.
  const ByteView toSeal = prep->signedData ? ByteView(*prep->signedData) : plaintext;
  SealParams params{prep->key.DEK.view(), prep->key.KeyID, prep->key.WrappedDEK, cfg_.salt,
                    static_cast<uint32_t>(cfg_.chunkSize), toSeal};
  return writeArtifact(ctx, encOut, params);
}

Result<SealedArtifact> Encryptor::Encrypt(const Context& ctx, ByteView plaintext, EncryptCallOptions opts) const {
  if (auto s = validateConfig(); !s) return Fail(s.error());
  auto call = parseEncryptCallOptions(opts);
  if (!call) return Fail(call.error());
  auto prep = prepare(ctx, plaintext, *call);
  if (!prep) return Fail(prep.error());
  const ByteView toSeal = prep->signedData ? ByteView(*prep->signedData) : plaintext;
  SealParams params{prep->key.DEK.view(), prep->key.KeyID, prep->key.WrappedDEK, cfg_.salt,
                    static_cast<uint32_t>(cfg_.chunkSize), toSeal};
  return sealArtifactBytes(ctx, params);
}

// Without a DEK store this makes a new key, so the file entry does not match artifacts sealed by
// other calls. With a shared store, the entry is for the key those artifacts use.
Result<KeystoreWriteResult> Encryptor::WriteWrappedDEKKeystoreFile(const Context& ctx, const std::string& path,
                                                                  EncryptCallOptions opts) const {
  if (path.empty()) return Fail("keystore path is empty");
  auto call = parseEncryptCallOptions(opts);
  if (!call) return Fail(call.error());
  auto key = resolveDEKAndWrapped(ctx, call->extra.Fields);
  if (!key) return Fail(key.error());
  // A configured keystore has already received the key by now, and keeps it even if writing this
  // file fails.
  if (auto s = wrappedDEKKeystoreFile(path).Save(key->KeyID, key->WrappedDEK); !s) return Fail(s.error());
  return KeystoreWriteResult{key->KeyID, key->WrappedDEK};
}

}  // namespace qarn::encrypt
