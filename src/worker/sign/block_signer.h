// BlockSigner: the data, bundle and file flows that every signer shares. A
// concrete signer supplies only signBlockBytes, which turns data that already
// carries its length prefix into a serialized sign block; the flows decide
// what is signed, what is skipped and where the block goes.
#pragma once

#include "common/extra_config.h"
#include "worker/crypto/sha256.h"
#include "worker/sign/signblock.h"
#include "worker/sign/signer.h"

namespace qarn::sign {

class BlockSigner : public Signer {
 public:
  // SignBundle appends a block to a bundle, whose bytes 0..3 are its length
  // prefix. A bundle that already ends in the sign-block magic is returned
  // unchanged unless the signature is to be overwritten; data that is not a
  // bundle fails with "invalid bundle" (or is returned unchanged with
  // skipInvalidBundle).
  Result<Bytes> SignBundle(const Context& ctx, ByteView bundle, SignOptions options = {}) const final;

  // SignData signs arbitrary data, adding a length prefix when the data does
  // not start with its own length. Data that already ends in a valid block is
  // returned as is (or just its block) unless the signature is overwritten.
  Result<Bytes> SignData(const Context& ctx, ByteView data, SignOptions options = {}) const final;

  // SignDataInPlace is SignData working in the data's own buffer: the prefix
  // is inserted and the block appended there (room reserved beforehand
  // avoids any reallocation).
  Status SignDataInPlace(const Context& ctx, Bytes& data, SignOptions options = {}) const final;

  // SignDataInBuffer is SignData around the data where it lies (see Signer).
  Result<SignedData> SignDataInBuffer(const Context& ctx, std::span<uint8_t> buffer, size_t offset, size_t size,
                                      SignOptions options = {}) const final;

  // SignFiles signs each input bundle into the output of the same index.
  // Each output is written to a temporary file beside it, flushed and
  // renamed over it, so a failure leaves the file that was there (an input
  // signed in place included) byte for byte, and an output that replaces a
  // file keeps that file's permission bits (new ones get 0644). Files written
  // before a failure stay written; writing nothing at all fails with "no
  // matched files found".
  Status SignFiles(const Context& ctx, std::span<const std::string> inputs, std::span<const std::string> outputs,
                   SignOptions options = {}) const final;

  // SignFilesInDir signs the files under `dir` whose absolute paths match
  // `pattern`, each into name_signed.ext beside it (or over it with
  // overwrite).
  Status SignFilesInDir(const Context& ctx, const std::string& dir, const std::string& pattern,
                        SignOptions options = {}) const final;

 protected:
  virtual Result<Bytes> signBlockBytes(const Context& ctx, ByteView unsigned_data) const = 0;

  // signBlockBytesAfter is signBlockBytes for data whose bytes after the
  // prefix `payloadState` has already taken in; a signer that does not hash
  // the payload itself signs the data as signBlockBytes does.
  virtual Result<Bytes> signBlockBytesAfter(const Context& ctx, ByteView unsigned_data,
                                            crypto::Sha256Hasher /*payloadState*/) const {
    return signBlockBytes(ctx, unsigned_data);
  }
};

// DigestSigner is a BlockSigner whose signature is made over the one
// SHA-256 digest every signer shares; a concrete signer implements only
// signDigest, "sign this digest". The extra config and certificate block are
// hashed and stored the same way for all of them.
// FilesToSign is the selection SignFilesInDir makes: the inputs in walk
// order and the output of each.
struct FilesToSign {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// SelectFilesInDir returns the files under `dir` (made absolute) whose paths
// match `pattern`, less those the ignore patterns leave out, with their
// outputs: name_signed.ext beside each, or the file itself with overwrite.
// Errors: the option and walk errors, "no matched files found".
Result<FilesToSign> SelectFilesInDir(const std::string& dir, const std::string& pattern, SignOptions options = {});

class DigestSigner : public BlockSigner {
 public:
  DigestSigner(ExtraConfig extra, Bytes certificate_block, uint64_t sign_id)
      : extra_(std::move(extra)), certificateBlock_(std::move(certificate_block)), signID_(sign_id) {}

  SignAlgorithm Algorithm() const override { return SignAlgorithmRSAPKCS1v15SHA256; }

  // Sign returns the raw signature over SHA-256(data ‖ extra-config JSON);
  // the whole data is hashed, its first four bytes included, and no
  // certificate block enters the digest.
  Result<Bytes> Sign(const Context& ctx, ByteView data) const override;

 protected:
  // signBlockBytes signs the digest of the data after its length prefix and
  // wraps the signature in a block with the certificate and extra config.
  Result<Bytes> signBlockBytes(const Context& ctx, ByteView unsigned_data) const final;
  Result<Bytes> signBlockBytesAfter(const Context& ctx, ByteView unsigned_data,
                                    crypto::Sha256Hasher payloadState) const final;

  virtual Result<Bytes> signDigest(const Context& ctx, const crypto::Digest& digest) const = 0;

 private:
  Result<Bytes> blockOverDigest(const Context& ctx, const crypto::Digest& digest) const;

  // extraMap is the extra config to hash and store, or nullptr when there are
  // no fields, so that such blocks carry no JSON at all.
  const ExtraMap* extraMap() const { return extra_.Fields.empty() ? nullptr : &extra_.Fields; }

  const ExtraConfig extra_;
  const Bytes certificateBlock_;
  const uint64_t signID_;
};

}  // namespace qarn::sign
