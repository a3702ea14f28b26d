/*
 * Turns the signing section of a request into a ready signer. The key file is read and parsed
 * first, and the key then goes to the signer factory as one of a list of options. Each failing
 * step ends the call with its own fixed error, so the message of the step below is dropped.
 */
#include "worker/process/local_signer.h"

#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/extra_config.h"
#include "common/secret.h"
#include "worker/crypto/pem.h"
#include "worker/crypto/rsa_private_key.h"
#include "platform/file.h"
#include "worker/sign/signer_factory.h"
#include "worker/process/ipc_errors.h"

namespace qarn::worker {

Result<crypto::RsaPrivateKey> parseRSAPrivateKeyFromPEM(ByteView pem) {
  auto der = crypto::DecodeFirstPemBlock(pem);  // SecretBytes: wiped on every path
  if (!der) return Fail("invalid private key pem");
  // A failed PKCS#1 parse is no error yet, since the same bytes may be PKCS#8. Only that second
  // form can hold another key type, hence the RSA check after it.
  if (auto key = crypto::ParsePkcs1RsaPrivateKeyDer(der->view())) return std::move(*key);
  auto key = crypto::ParsePkcs8PrivateKeyDer(der->view());
  if (!key) return Fail("invalid private key");
  if (!crypto::IsRsaKey(key->get())) return Fail("private key is not rsa");
  return crypto::RsaPrivateKey{std::move(*key)};
}

ipcResult<sign::SignerPtr> newLocalSigner(const signingBody& signing, uint64_t keyID) {
  // Declared outside the block so that the key outlives the file's bytes, which go at the closing
  // brace.
  crypto::RsaPrivateKey key;
  {
    auto file = platform::ReadFile(signing.KeyPath);
    if (!file) return Reject(ipc::kSigningKeyReadFailed);
    const SecretBytes pem(std::move(*file));
    auto parsed = parseRSAPrivateKeyFromPEM(pem.view());
    if (!parsed) return Reject(ipc::kInvalidSigningKey);
    key = std::move(*parsed);
  }

  // The signer gets its own map; the request record is never shared.
  ExtraConfig extra;
  if (signing.ExtraConfig) extra.Fields = *signing.ExtraConfig;

  std::vector<sign::SignerOption> options{
      sign::WithSignerAlgorithm(sign::SignAlgorithmRSAPKCS1v15SHA256),
      sign::WithSignerPrivateKey(std::move(key)),
      sign::WithSigningKeyID(keyID),
      sign::WithSignerExtraConfig(std::move(extra)),
  };
  // An empty field means no certificate and adds no option.
  if (!signing.CertificateBlock.empty()) {
    auto cert = DecodeBase64(signing.CertificateBlock);
    if (!cert) return Reject(ipc::kInvalidCertificateBlock);
    options.push_back(sign::WithSignerCertificateBlock(*cert));
  }
  auto signer = sign::NewSigner(options);
  if (!signer) return Reject(ipc::kSignerInitFailed);
  return std::move(*signer);
}

}  // namespace qarn::worker
