/*
 * Serves the request that wraps a data key and writes it to a keystore file.
 * generateKeystoreHandler first has the JSON body parsed and checked, then handleGenerateKeystore
 * loads the wrapping key as PKIX DER, builds an encryptor from it and has that write the keystore.
 * The reply carries the key id that the write returned. Failures travel as IPCError values, and
 * the first one ends the request.
 */
#include "worker/generate_keystore.h"

#include <utility>
#include <vector>

#include "common/context.h"
#include "encrypt/encryptor.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"
#include "worker/ipc_errors.h"
#include "worker/wrapping_key.h"

namespace qarn::worker {
namespace {

template <typename T>
tl::expected<T, IPCError> reject(const ipc::ErrorDef& def) {
  return tl::unexpected(def.error());
}

Status decodeEncryption(const json::Value& v, std::optional<generateKeystoreEncryptionBody>* out) {
  if (v.is_null()) {
    // An explicit null clears the section, so the request is later refused as lacking encryption.
    out->reset();
    return {};
  }
  // A section already present is kept and filled further: if "encryption" and "Encryption" both
  // appear, the second overwrites only the fields it sets.
  if (!*out) out->emplace();
  generateKeystoreEncryptionBody& e = **out;
  return json::DecodeObject(v, {
                                   json::Bind("wrap_key_path", &e.WrapKeyPath),
                                   json::Bind("wrap_key", &e.WrapKey),
                                   json::Bind("key_id", &e.KeyID),
                                   json::Bind("dek", &e.DEK),
                               });
}

Result<generateKeystoreRequestBody> decodeRequestBody(ByteView body) {
  auto v = json::Parse(AsChars(body));
  if (!v) return Fail(v.error());
  generateKeystoreRequestBody req;
  auto st = json::DecodeObject(*v, {
                                       json::Bind("keystore_path", &req.KeystorePath),
                                       json::Field{"encryption",
                                                   [&req](const json::Value& e) {
                                                     return decodeEncryption(e, &req.Encryption);
                                                   }},
                                   });
  if (!st) return Fail(st.error());
  return req;
}

}  // namespace

std::string generateKeystoreResult::ToJson() const {
  json::Writer w;
  w.BeginObject().Key("key_id").Uint(KeyID).EndObject();
  return w.Take();
}

tl::expected<generateKeystoreRequest, IPCError> parseGenerateKeystoreRequestBody(ByteView body,
                                                                                 std::string_view contentType) {
  using R = generateKeystoreRequest;
  if (contentType != kContentTypeJSON) return reject<R>(ipc::kUnsupportedContentType);
  if (body.empty()) return reject<R>(ipc::kEmptyRequestBody);
  auto req = decodeRequestBody(body);
  // The JSON error text is dropped in favour of a fixed definition. A body of just null decodes
  // without error and fails at the next check, for want of a keystore path.
  if (!req) return reject<R>(ipc::kInvalidRequestBody);
  if (req->KeystorePath.empty()) return reject<R>(ipc::kMissingKeystorePath);
  if (!req->Encryption) return reject<R>(ipc::kMissingEncryption);
  const generateKeystoreEncryptionBody& enc = *req->Encryption;
  // An absent, null or 0 id gets the same answer.
  if (!enc.KeyID || *enc.KeyID == 0) return reject<R>(ipc::kMissingEncryptionKeyID);
  if (enc.WrapKeyPath.empty() && enc.WrapKey.empty()) return reject<R>(ipc::kMissingWrapKey);
  // Only the encoding of an inline key is checked here; its content, like the path, is left to
  // handleGenerateKeystore.
  if (!enc.WrapKey.empty() && !isValidBase64(enc.WrapKey)) return reject<R>(ipc::kInvalidWrapKey);
  if (!enc.DEK.empty()) {
    // Decoded only to report a bad key early; the result is discarded and the text itself goes on
    // to wrappingOptions.
    if (auto dek = decodeDEK(enc.DEK); !dek) return tl::unexpected(dek.error());
  }
  return R{std::move(req->KeystorePath), std::move(*req->Encryption)};
}

tl::expected<generateKeystoreRequest, IPCError> parseGenerateKeystoreForIPC(ByteView body, const meta& request) {
  return parseGenerateKeystoreRequestBody(body, request.ContentType);
}

// Expects values that passed the parser: a missing key id is not refused here but handed on as 0.
tl::expected<uint32_t, IPCError> handleGenerateKeystore(const std::string& keystorePath,
                                                        const generateKeystoreEncryptionBody& encryption) {
  auto pkix = loadWrappingKeyPKIXDER(encryption.WrapKey, encryption.WrapKeyPath);
  if (!pkix) return tl::unexpected(pkix.error());
  // This encryptor only wraps and stores a key: no chunk size, no salt.
  auto opts = wrappingOptions(encryption.KeyID.value_or(0), std::move(*pkix), encryption.DEK);
  if (!opts) return tl::unexpected(opts.error());
  auto enc = encrypt::NewEncryptor(*opts);
  if (!enc) return reject<uint32_t>(ipc::kEncryptorInitFailed);
  auto written = enc->WriteWrappedDEKKeystoreFile(Background(), keystorePath);
  if (!written) return reject<uint32_t>(ipc::kKeystoreWriteFailed);
  return written->keyID;
}

handlerResult generateKeystoreHandler(const meta& request, ByteView body) {
  auto req = parseGenerateKeystoreForIPC(body, request);
  if (!req) return handlerResult::Failure(req.error());
  auto keyID = handleGenerateKeystore(req->KeystorePath, req->Encryption);
  if (!keyID) return handlerResult::Failure(keyID.error());
  const std::string json = generateKeystoreResult{*keyID}.ToJson();
  return handlerResult::Reply(okMeta(request.ID, std::string(kContentTypeJSON)), ToBytes(json));
}

}  // namespace qarn::worker
