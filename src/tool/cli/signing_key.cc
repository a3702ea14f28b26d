#include "tool/cli/signing_key.h"

#include <string_view>
#include <utility>

#include "worker/crypto/pem.h"
#include "platform/file.h"
#include "worker/process/local_signer.h"

namespace qarn::cli {
namespace {

// PemLabel is the label of the first "-----BEGIN LABEL-----" line, or empty.
std::string_view PemLabel(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = text.find(kBegin);
  if (at == std::string_view::npos) return {};
  text.remove_prefix(at + kBegin.size());
  size_t end = text.find("-----");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end);
}

// KeyHint says what to do with a PEM file that holds no usable RSA key, when
// its label or headers give it away.
std::string_view KeyHint(std::string_view pem) {
  const std::string_view label = PemLabel(pem);
  if (label.find("ENCRYPTED") != std::string_view::npos || pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
    return "encrypted PEM keys are not supported: decrypt it with openssl pkey";
  }
  if (label == "EC PRIVATE KEY") return "this is an EC key: signing needs an RSA key (PKCS#1 or PKCS#8)";
  if (label == "OPENSSH PRIVATE KEY") return "OpenSSH keys are not supported: convert it with ssh-keygen -p -m PKCS8";
  if (label == "PUBLIC KEY" || label == "RSA PUBLIC KEY" || label == "CERTIFICATE") {
    return "this is not a private key";
  }
  return {};
}

}  // namespace

Result<SigningKey> ReadSigningKey(const std::string& path) {
  auto file = platform::ReadFile(path);
  if (!file) return Fail(file.error());
  const SecretBytes pem(std::move(*file));
  auto key = worker::parseRSAPrivateKeyFromPEM(pem.view());
  if (!key) {
    std::string msg = path + ": " + key.error().message;
    if (std::string_view hint = KeyHint(AsChars(pem.view())); !hint.empty()) msg += " (" + std::string(hint) + ")";
    return Fail(msg);
  }
  auto der = crypto::DecodeFirstPemBlock(pem.view());
  if (!der) return Fail(path + ": " + der.error().message);
  return SigningKey{std::move(*key), std::move(*der)};
}

}  // namespace qarn::cli
