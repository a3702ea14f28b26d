/*
 * Finds the AES key in the environment or a key file, opens and seals Base64 text with AES-GCM,
 * and decodes RSA private keys. DecryptString looks the key up itself on each call, while
 * EncryptString takes it from the caller, so a round trip works only if both use the same key.
 * Each step passes its failure on as an error result.
 */
#include "worker/sign/encryption_key.h"

#include <string>

#include "common/base64.h"
#include "worker/crypto/aes_gcm.h"
#include "worker/crypto/random.h"
#include "worker/crypto/rsa_private_key.h"
#include "platform/environment.h"
#include "platform/file.h"

namespace qarn::sign {
namespace {

constexpr size_t kDefaultKeySize = 32;

// Returns a view into s, so the text behind it must outlive the result; all-whitespace input gives
// an empty view.
std::string_view trimSpace(std::string_view s) {
  const char* kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

Result<SecretBytes> decodeKeyText(std::string_view text) {
  auto key = DecodeBase64(text);
  if (!key) return Fail(key.error());
  return SecretBytes(std::move(*key));
}

// defaultEncryptionKey reads the deployment's default key from the file
// named by VEXA_SIGNER_ENCRYPTION_KEY_FILE. No key is built into the program,
// so a deployment without the setting cannot decrypt anything.
Result<SecretBytes> defaultEncryptionKey() {
  std::optional<std::string> path = platform::GetNonEmptyEnv(kEncryptionKeyFileEnv);
  if (!path) return Fail("signer encryption key is not configured");
  auto content = platform::ReadFile(*path);
  if (!content) return Fail(content.error());
  // The Base64 text reveals the key as much as the key itself does, so it is held as a secret too.
  // It must stay alive while the trimmed view is decoded.
  SecretBytes text(std::move(*content));
  auto key = decodeKeyText(trimSpace(AsChars(text.view())));
  if (!key) return Fail(key.error());
  if (key->size() != kDefaultKeySize) return Fail("invalid signer encryption key file");
  return key;
}

}  // namespace

Result<SecretBytes> GetEncryptionKey() {
  // Unlike the file's content, the variable is not trimmed here and its decoded length is not
  // checked.
  if (std::optional<std::string> env = platform::GetNonEmptyEnv(kEncryptionKeyEnv)) return decodeKeyText(*env);
  return defaultEncryptionKey();
}

Result<SecretBytes> DecryptString(std::string_view text) {
  auto decoded = DecodeBase64(text);
  if (!decoded) return Fail(decoded.error());
  const Bytes& data = *decoded;
  // Keeps the split below within bounds, and reports malformed text before any key lookup.
  if (data.size() < crypto::kAesGcmNonceSize) return Fail("invalid encrypted data");
  auto key = GetEncryptionKey();
  if (!key) return Fail(key.error());
  ByteView all(data);
  return crypto::AesGcmOpen(key->view(), all.first(crypto::kAesGcmNonceSize),
                            all.subspan(crypto::kAesGcmNonceSize));
}

Result<std::string> EncryptString(ByteView key, std::string_view text) {
  // Each call needs a new nonce: repeating one under the same key breaks GCM's secrecy and
  // authentication.
  uint8_t nonce[crypto::kAesGcmNonceSize];
  if (auto st = crypto::RandomBytes(nonce); !st) return Fail(st.error());
  auto sealed = crypto::AesGcmSeal(key, nonce, AsBytes(text));
  if (!sealed) return Fail(sealed.error());
  Bytes all;
  all.reserve(sizeof nonce + sealed->size());
  // The nonce goes first because DecryptString splits it off the front. A 5-byte text gives 12 + 5
  // + 16 = 33 bytes, or 44 Base64 characters.
  all.insert(all.end(), nonce, nonce + sizeof nonce);
  all.insert(all.end(), sealed->begin(), sealed->end());
  return EncodeBase64(all);
}

Result<crypto::RsaPrivateKey> ParseRSAPrivateKey(std::string_view text) {
  auto decoded = DecodeBase64(text);
  if (!decoded) return Fail(decoded.error());
  SecretBytes der(std::move(*decoded));
  // A PKCS#1 failure is not reported, since the same bytes may still parse as PKCS#8.
  if (auto key = crypto::ParsePkcs1RsaPrivateKeyDer(der.view())) return key;
  auto key = crypto::ParsePkcs8PrivateKeyDer(der.view());
  if (!key) return Fail("invalid PKCS#1 or PKCS#8 format");
  if (!crypto::IsRsaKey(key->get())) return Fail("key is not RSA private key");
  return crypto::RsaPrivateKey{std::move(*key)};
}

}  // namespace qarn::sign
