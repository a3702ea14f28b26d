/*
 * Turns the "signing" object of a request body into a record, then checks it in a separate step.
 * Decoding enforces only JSON types, so an incomplete section gets through it; validation then
 * demands the enabled flag, a key path and a key id, and returns the id as a number.
 */
#include "worker/process/signing_body.h"

#include <utility>

#include "common/base64.h"
#include "worker/process/ipc_errors.h"

namespace qarn::worker {

Status decodeSigningBody(const json::Value& v, std::optional<signingBody>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  signingBody s;
  // Starting from the earlier section lets a repeated "signing" keep the values its second object
  // does not mention.
  if (*out) s = std::move(**out);
  auto st = json::DecodeObject(v, {
                                      json::Bind("enabled", &s.Enabled),
                                      json::Bind("key_path", &s.KeyPath),
                                      json::Bind("key_id", &s.KeyID),
                                      json::Bind("extra_config", &s.ExtraConfig),
                                      json::Bind("certificate_block", &s.CertificateBlock),
                                  });
  *out = std::move(s);
  // The record is stored even when a field failed, so callers must test the status, not whether
  // the section is present.
  return st;
}

std::optional<uint32_t> parseSigningKeyID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Before this step the value is at most 4294967295, so the result stays below 43 billion, far
    // inside 64 bits. "4294967296" is refused at its last digit.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked per digit, so any number of leading zeros is fine and a long
    // text cannot overflow the accumulator.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

ipcResult<uint32_t> parseEnabledLocalSigningBody(std::optional<signingBody>& signing) {
  if (!signing) return Reject(ipc::kMissingSigning);
  if (!signing->Enabled) return Reject(ipc::kSigningMustBeEnabled);
  if (signing->KeyPath.empty()) return Reject(ipc::kMissingSigningKeyPath);
  if (signing->KeyID.empty()) return Reject(ipc::kMissingSigningKeyID);
  std::optional<uint32_t> keyID = parseSigningKeyID(signing->KeyID);
  if (!keyID) return Reject(ipc::kInvalidSigningKeyID);
  if (!signing->ExtraConfig) signing->ExtraConfig.emplace();
  // Decoded only as a check: the bytes are dropped and the record keeps the text.
  if (!signing->CertificateBlock.empty() && !DecodeBase64(signing->CertificateBlock)) {
    return Reject(ipc::kInvalidCertificateBlock);
  }
  return *keyID;
}

}  // namespace qarn::worker
