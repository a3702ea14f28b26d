/*
 * Serves a request to store a wrapped data key in a keystore file and answers with the key id. The
 * handler first validates the JSON body, which touches no key file, and then hands the path and
 * the encryption section to handleGenerateKeystore. That step loads the wrapping key, builds an
 * encryptor and lets it write the file. A failure in either half becomes an error reply, and
 * nothing after it runs.
 */
#include "worker/process/generate_keystore.h"

#include <utility>
#include <vector>

#include "common/context.h"
#include "worker/encrypt/encryptor.h"
#include "worker/json/decode.h"
#include "worker/json/reader.h"
#include "worker/json/writer.h"
#include "worker/process/ipc_errors.h"
#include "worker/process/wrapping_key.h"

namespace qarn::worker {
namespace {

// Encryption stays unset when the section is absent, which lets the caller tell a missing section
// from one with empty fields.
Result<generateKeystoreRequestBody> decodeRequestBody(ByteView body) {
  auto v = json::Parse(AsChars(body));
  if (!v) return Fail(v.error());
  generateKeystoreRequestBody req;
  auto st = json::DecodeObject(*v, {
                                       json::Bind("keystore_path", &req.KeystorePath),
                                       json::Field{"encryption",
                                                   [&req](const json::Value& e) {
                                                     return decodeWrappingSection(e, &req.Encryption);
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

ipcResult<generateKeystoreRequest> parseGenerateKeystoreRequestBody(ByteView body,
                                                                                 std::string_view contentType) {
  using R = generateKeystoreRequest;
  if (contentType != kContentTypeJSON) return Reject(ipc::kUnsupportedContentType);
  if (body.empty()) return Reject(ipc::kEmptyRequestBody);
  auto req = decodeRequestBody(body);
  // The parser's or decoder's own message is dropped here, so malformed JSON and a badly shaped
  // record get the same answer.
  if (!req) return Reject(ipc::kInvalidRequestBody);
  if (req->KeystorePath.empty()) return Reject(ipc::kMissingKeystorePath);
  if (!req->Encryption) return Reject(ipc::kMissingEncryption);
  // This refers into req, so it must not be used once the section is moved out in the return
  // below.
  const generateKeystoreEncryptionBody& enc = *req->Encryption;
  // An absent id and an explicit 0 are refused alike, so for a validated request the value_or(0)
  // in handleGenerateKeystore does not fall back.
  if (!enc.KeyID || *enc.KeyID == 0) return Reject(ipc::kMissingEncryptionKeyID);
  if (enc.WrapKeyPath.empty() && enc.WrapKey.empty()) return Reject(ipc::kMissingWrapKey);
  // Only the Base64 form is checked at this point. Whether the text holds a usable key, or the
  // path a readable file, shows up when handleGenerateKeystore loads it.
  if (!enc.WrapKey.empty() && !isValidBase64(enc.WrapKey)) return Reject(ipc::kInvalidWrapKey);
  if (!enc.DEK.empty()) {
    // The decoded bytes are discarded: the request carries the DEK on as text, and wrappingOptions
    // receives that text later.
    if (auto dek = decodeDEK(enc.DEK); !dek) return Reject(dek.error());
  }
  return R{std::move(req->KeystorePath), std::move(*req->Encryption)};
}

ipcResult<generateKeystoreRequest> parseGenerateKeystoreForIPC(ByteView body, const meta& request) {
  return parseGenerateKeystoreRequestBody(body, request.ContentType);
}

// Errors from loading the key and building the options are passed on as they are, while encryptor
// and write failures are replaced by fixed codes without their cause. The id returned is the one
// the write reports, not the one in the request.
ipcResult<uint32_t> handleGenerateKeystore(const std::string& keystorePath,
                                                        const generateKeystoreEncryptionBody& encryption) {
  auto key = loadWrappingKey(encryption.WrapKey, encryption.WrapKeyPath);
  if (!key) return Reject(key.error());
  // This encryptor only wraps and stores a key: no chunk size, no salt.
  auto opts = wrappingOptions(encryption.KeyID.value_or(0), std::move(*key), encryption.DEK);
  if (!opts) return Reject(opts.error());
  auto enc = encrypt::NewEncryptor(*opts);
  if (!enc) return Reject(ipc::kEncryptorInitFailed);
  auto written = enc->WriteWrappedDEKKeystoreFile(Background(), keystorePath);
  if (!written) return Reject(ipc::kKeystoreWriteFailed);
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
