// Signer: attaches sign blocks to data. The encode pipeline signs bundles with
// SignBundle and the sign-data method signs arbitrary data with SignData;
// every signer (local RSA, or one that has a remote service sign digests)
// runs the same flows and differs only in how a digest becomes a signature.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "worker/crypto/sha256.h"

namespace qarn::sign {

using SignAlgorithm = uint8_t;
inline constexpr SignAlgorithm SignAlgorithmRSAPKCS1v15SHA256 = 2;

using SignOutputMode = uint8_t;
inline constexpr SignOutputMode SignOutputSignedData = 0;
inline constexpr SignOutputMode SignOutputSignBlock = 1;

// SignFileEvent tells a SignFiles caller what became of one input, as soon
// as it is decided: written (the output is in place), skipped because it
// already carries a sign block, skipped because it is not a bundle, or the
// failure that ends the call. `error` is set for kFailed only.
enum class SignFileOutcome : uint8_t { kWritten, kSkippedSigned, kSkippedInvalid, kFailed };
struct SignFileEvent {
  SignFileOutcome outcome;
  const std::string& input;
  const std::string& output;
  const Error* error = nullptr;
};
using SignFileObserver = std::function<void(const SignFileEvent&)>;

// PrehashedPayload is a SHA-256 state that has taken in exactly the bytes at
// [begin, begin + size) of the buffer being signed, hashed ahead by the
// caller (while the bytes were being decoded, say).
struct PrehashedPayload {
  const uint8_t* begin = nullptr;
  size_t size = 0;
  crypto::Sha256Hasher state;
};

// A PrehashSource is asked once for the state over `payload`, the bytes
// the signer is about to hash, before the signer writes anything into the
// buffer: it hands the state over when it covers exactly those bytes
// (waiting for it to complete if need be), and otherwise stops hashing and
// returns nothing. The signer uses the state only when its range is the
// payload's, and hashes the payload itself otherwise.
using PrehashSource = std::function<std::optional<PrehashedPayload>(ByteView payload)>;

// signConfig: per-call options, all off by default.
struct SignConfig {
  bool skipInvalidBundle = false;   // pass over data that is not a bundle
  bool overwrite = false;           // SignFilesInDir writes over its inputs
  bool overwriteSignature = false;  // re-sign data that already carries a block
  std::vector<std::string> ignorePatterns;
  SignOutputMode outputMode = SignOutputSignedData;
  SignFileObserver observer;  // told about every input SignFiles handles
  PrehashSource prehashed;    // SignDataInBuffer's payload hashed ahead
};

// A SignOption edits a SignConfig and may fail. Empty options are skipped.
using SignOption = std::function<Status(SignConfig&)>;
using SignOptions = std::span<const SignOption>;

SignOption WithSignOutput(SignOutputMode mode);  // mode > 1: "invalid sign output mode"
SignOption WithOverwriteSignature();
SignOption WithSkipInvalidBundle();
SignOption WithOverwrite();
SignOption WithIgnorePatterns(std::vector<std::string> patterns);
SignOption WithSignFileObserver(SignFileObserver observer);
SignOption WithPrehashedPayload(PrehashSource source);

// parseSignOptions applies the options in order; the first error is returned.
Result<SignConfig> parseSignOptions(SignOptions options);

// SignedData is what SignDataInBuffer returns: a view of the caller's
// buffer, or bytes of its own when the signed form did not fit there.
struct SignedData {
  ByteView view;
  Bytes owned;
  bool isOwned = false;
  ByteView bytes() const { return isOwned ? ByteView(owned) : view; }
};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual SignAlgorithm Algorithm() const = 0;
  virtual Result<Bytes> Sign(const Context& ctx, ByteView data) const = 0;
  virtual Result<Bytes> SignBundle(const Context& ctx, ByteView bundle, SignOptions options = {}) const = 0;
  virtual Result<Bytes> SignData(const Context& ctx, ByteView data, SignOptions options = {}) const = 0;
  // SignDataInPlace replaces `data` with what SignData would return. Signers
  // that can reuse the data's storage do, so signing tens of megabytes makes
  // no copy; on failure `data` is unspecified.
  virtual Status SignDataInPlace(const Context& ctx, Bytes& data, SignOptions options = {}) const {
    auto out = SignData(ctx, data, options);
    if (!out) return Fail(out.error());
    data = std::move(*out);
    return {};
  }
  // SignDataInBuffer is SignData for the data at buffer[offset, offset +
  // size), in a buffer the caller no longer needs around the data: the length
  // prefix goes into the 4 bytes before the data and the sign block after it,
  // so the data is neither copied nor moved. Without that room (or from a
  // signer that cannot) the result is a copy. On failure the buffer's
  // contents are unspecified.
  virtual Result<SignedData> SignDataInBuffer(const Context& ctx, std::span<uint8_t> buffer, size_t offset,
                                              size_t size, SignOptions options = {}) const {
    auto out = SignData(ctx, ByteView(buffer).subspan(offset, size), options);
    if (!out) return Fail(out.error());
    SignedData r;
    r.owned = std::move(*out);
    r.isOwned = true;
    return r;
  }
  virtual Status SignFiles(const Context& ctx, std::span<const std::string> inputs,
                           std::span<const std::string> outputs, SignOptions options = {}) const = 0;
  virtual Status SignFilesInDir(const Context& ctx, const std::string& dir, const std::string& pattern,
                                SignOptions options = {}) const = 0;
};

using SignerPtr = std::shared_ptr<const Signer>;

}  // namespace qarn::sign
