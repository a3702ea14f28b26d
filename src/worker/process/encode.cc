#include "worker/process/encode.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/context.h"
#include "platform/heap.h"
#include "worker/crypto/init.h"
#include "worker/encrypt/dek_store.h"
#include "worker/encrypt/encryptor.h"
#include "worker/json/decode.h"
#include "worker/json/reader.h"
#include "worker/json/writer.h"
#include "worker/sign/signer.h"
#include "worker/process/ipc_errors.h"
#include "worker/process/local_signer.h"
#include "worker/process/wrapping_key.h"

namespace qarn::worker {
namespace {

// Artifacts are sealed in records of 128 KiB of plaintext.
constexpr int64_t kEncodeChunkSize = 0x20000;
constexpr size_t kMaxErrorDetail = 256;

// decodeRequestBody decodes the body, in place, into an encodeRequestBody.
// The input text can be tens of megabytes, so it stays where it was decoded;
// in the rare case that it had to be decoded into storage of its own it is
// moved to `textStorage`.
Result<encodeRequestBody> decodeRequestBody(std::span<uint8_t> body, std::unique_ptr<std::string>* textStorage) {
  auto doc = json::ParseInPlace(std::span<char>(reinterpret_cast<char*>(body.data()), body.size()));
  if (!doc) return Fail(doc.error());
  encodeRequestBody req;
  const json::Value* inputJSON = nullptr;  // the last non-null "input_json"
  auto st = json::DecodeObject(
      *doc, {
                json::Field{"input_json",
                            [&inputJSON](const json::Value& v) -> Status {
                              if (v.is_null()) return {};
                              if (v.type() != json::Value::Type::kString) return Fail("input_json is not a string");
                              inputJSON = &v;
                              return {};
                            }},
                BindSigningBody("signing", &req.Signing),
                json::Field{"encryption",
                            [&req](const json::Value& v) { return decodeWrappingSection(v, &req.Encryption); }},
            });
  if (!st) return Fail(st.error());
  if (inputJSON != nullptr) {
    req.InputJSON = inputJSON->text();
    if (!inputJSON->borrowed()) {
      *textStorage = std::make_unique<std::string>(req.InputJSON);
      req.InputJSON = **textStorage;
    }
  }
  return req;
}

ipcResult<void> checkEncryption(const encryptionBody& e) {
  if (!e.enabled()) return {};
  if (e.WrapKeyPath.empty() && e.WrapKey.empty()) return Reject(ipc::kMissingWrapKey);
  if (!e.WrapKey.empty() && !isValidBase64(e.WrapKey)) return Reject(ipc::kInvalidWrapKey);
  if (!e.KeyID) return Reject(ipc::kMissingEncryptionKeyID);
  if (e.Salt.empty()) return Reject(ipc::kMissingEncryptionSalt);
  if (!e.DEK.empty()) {
    if (auto dek = decodeDEK(e.DEK); !dek) return Reject(dek.error());
  }
  return {};
}

encodeResult failure(const ipc::ErrorDef& def) {
  encodeResult r;
  r.error = def.error();
  return r;
}

encodeResult failure(IPCError err) {
  encodeResult r;
  r.error = std::move(err);
  return r;
}

// sealer is the encryption's half of a request that does not depend on the
// payload: the wrapping key, the encryptor and the data key with its wrap.
// It is made beside the encoding and signing (prepareSealer on the helper
// thread) and used once they are done; the data key waits in `keys`, which
// the encryptor draws it from, and is wiped with it.
struct sealer {
  encryptionBody section;
  std::shared_ptr<encrypt::DEKStore> keys = std::make_shared<encrypt::DEKStore>();
  std::optional<encrypt::Encryptor> encryptor;
  std::optional<IPCError> error;  // the first failure, reported where sealing would have met it
};

void prepareSealer(sealer& s) {
  const encryptionBody& e = s.section;
  auto key = loadWrappingKey(e.WrapKey, e.WrapKeyPath);
  if (!key) {
    s.error = key.error();
    return;
  }
  std::vector<encrypt::EncryptorOption> opts{
      encrypt::WithChunkSize(kEncodeChunkSize),
      encrypt::WithSaltBytes(AsBytes(e.Salt)),
  };
  auto wrapping = wrappingOptions(e.KeyID.value_or(0), std::move(*key), e.DEK);
  if (!wrapping) {
    s.error = wrapping.error();
    return;
  }
  for (auto& opt : *wrapping) opts.push_back(std::move(opt));
  opts.push_back(encrypt::WithDEKStore(s.keys));
  auto encryptor = encrypt::NewEncryptor(opts);
  if (!encryptor) {
    s.error = ipc::kEncryptorInitFailed.error();
    return;
  }
  // The data key and its wrap, as Encrypt would make them; a failure here is
  // met again, and reported, by Encrypt.
  const encrypt::encryptorConfig& cfg = encryptor->config();
  (void)s.keys->getOrInit(Background(), cfg.keyWrapper.get(), cfg.wrapKEKID, {});
  s.encryptor = std::move(*encryptor);
}

// seal seals the payload with a prepared sealer.
encodeResult seal(const sealer& s, ByteView payload) {
  if (s.error) return failure(*s.error);
  auto sealed = s.encryptor->Encrypt(Background(), payload);
  if (!sealed) return failure(ipc::kEncryptFailed);
  encodeResult r;
  r.result.Output = std::move(sealed->artifact);
  return r;
}

}  // namespace

ipcResult<encodeRequest> parseEncodeRequestBody(ByteView body, std::string_view contentType) {
  Bytes copy(body.begin(), body.end());
  auto req = parseEncodeRequestBodyInPlace(copy, contentType);
  if (req) req->storage.body = std::move(copy);  // the vector's storage, and so InputJSON, stays put
  return req;
}

ipcResult<encodeRequest> parseEncodeRequestBodyInPlace(std::span<uint8_t> body, std::string_view contentType) {
  using R = encodeRequest;
  if (contentType != kContentTypeJSON) return Reject(ipc::kUnsupportedContentType);
  if (body.empty()) return Reject(ipc::kEmptyRequestBody);
  std::unique_ptr<std::string> textStorage;
  auto req = decodeRequestBody(body, &textStorage);
  if (!req) return Reject(ipc::kInvalidRequestBody);
  if (req->InputJSON.empty()) return Reject(ipc::kMissingInputJson);
  if (auto st = json::validateStrictJSONBytes(req->InputJSON); !st) {
    return Reject(IPCError{std::string(ipc::kCodeInvalidParams), invalidInputJSONMessage(req->InputJSON, st.error())});
  }
  R out;
  if (req->Signing && req->Signing->Enabled) {
    auto keyID = parseEnabledLocalSigningBody(req->Signing);
    if (!keyID) return Reject(keyID.error());
    out.Signing = std::move(req->Signing);
    out.SigningKeyID = *keyID;
  }
  if (!req->Encryption) return Reject(ipc::kMissingEncryption);
  if (auto st = checkEncryption(*req->Encryption); !st) return Reject(st.error());
  out.InputJSON = req->InputJSON;
  out.storage.text = std::move(textStorage);
  out.Encryption = std::move(*req->Encryption);
  return out;
}

ipcResult<encodeRequest> parseEncodeForIPC(std::span<uint8_t> body, const meta& request) {
  return parseEncodeRequestBodyInPlace(body, request.ContentType);
}

std::pair<int, int> byteOffsetToLineCol(std::string_view text, uint64_t offset) {
  int line = 1;
  int column = 1;
  const uint64_t n = offset == 0 ? 0 : std::min<uint64_t>(text.size(), offset - 1);
  for (uint64_t i = 0; i < n; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::string invalidInputJSONMessage(std::string_view text, const Error& err) {
  const uint64_t offset = err.offset.value_or(0);
  if (offset == 0) return ipc::InvalidInputJson(err.message).Message;
  auto [line, column] = byteOffsetToLineCol(text, offset);
  return ipc::InvalidInputJsonAt(err.message, line, column).Message;
}

std::string safeErrorDetail(const std::optional<Error>& err) {
  if (!err) return "";
  std::string detail = err->cause.empty() ? err->message : err->cause;
  if (detail.size() > kMaxErrorDetail) {
    detail.resize(kMaxErrorDetail);
    detail += "...";
  }
  return detail;
}

encodeResult handleEncode(encodeRequest req, const encodeStages& stages, platform::HelperThread* helper) {
  std::shared_ptr<sealer> sealing;
  if (req.Encryption.enabled()) {
    sealing = std::make_shared<sealer>();
    sealing->section = std::move(req.Encryption);
  }
  // The sealer is prepared on the helper thread, with OpenSSL's one-time
  // work for sealing (the first cipher fetch builds every cipher's method
  // object), while this thread signs. It starts once this thread has done
  // its own first fetches, so that the two never build OpenSSL's method
  // objects at the same time: a thread that meets the other's lock sleeps,
  // and a wake-up costs more here than the work.
  platform::HelperJob sealerReady;
  auto startSealer = [&] {
    if (!sealing) return;
    auto prepare = [sealing] {
      prepareSealer(*sealing);
      crypto::WarmUpCrypto(crypto::kWarmUpSealing);
    };
    if (helper != nullptr) {
      sealerReady = helper->Run(std::move(prepare));
      // Its last job: the thread ends after it rather than sleep, so that
      // the process's exit need not wake it.
      helper->Close();
    } else {
      prepare();
    }
  };
  const bool signing = req.Signing && req.Signing->Enabled;
  if (!signing) startSealer();

  native::encodeOutcome encoded = stages.encode(req.InputJSON);
  req.InputJSON = {};
  req.storage = {};  // the input is not needed again

  if (!encoded.ok()) {
    std::string message = encoded.result.ErrorMsg;
    const std::string detail = safeErrorDetail(encoded.error);
    if (!detail.empty() && message.find(detail) == std::string::npos) message += ": " + detail;
    encoded.result.ErrorMsg = message;
    return encodeResult{std::move(encoded.result), ipc::EncodeFailed(std::move(message))};
  }

  Bytes payload = std::move(encoded.result.Output);

  if (signing) {
    auto signer = newLocalSigner(*req.Signing, req.SigningKeyID);
    if (!signer) return failure(signer.error());
    crypto::WarmUpCrypto(crypto::kWarmUpSigning);
    startSealer();
    const sign::SignOption opts[] = {sign::WithOverwriteSignature()};
    auto signedBundle = (*signer)->SignBundle(Background(), payload, opts);
    if (!signedBundle) return failure(ipc::kSignFailed);
    payload = std::move(*signedBundle);
  }

  if (!sealing) {
    encoded.result.Output = std::move(payload);
    return encodeResult{std::move(encoded.result), std::nullopt};
  }

  sealerReady.Wait();
  encodeResult sealed = seal(*sealing, payload);
  if (sealed.error) return sealed;
  encoded.result.Output = std::move(sealed.result.Output);
  return encodeResult{std::move(encoded.result), std::nullopt};
}

std::string encodeResponseMeta::ToJson() const {
  json::Writer w;
  w.BeginObject();
  Meta.WriteFields(w);
  if (CodecStatus != 0) w.Key("codec_status").Int(CodecStatus);
  if (!ErrorMsg.empty()) w.Key("error_msg").String(ErrorMsg);
  if (!KeritCode.empty()) w.Key("kerit_code").String(KeritCode);
  if (!KeritDebug.empty()) w.Key("kerit_debug").String(KeritDebug);
  if (!SectionSize.empty()) w.Key("section_size").String(SectionSize);
  w.EndObject();
  return w.Take();
}

namespace {

encodeResponseMeta withCodecFields(meta m, const native::nativeEncodeResult& r) {
  encodeResponseMeta out;
  out.Meta = std::move(m);
  out.CodecStatus = r.Status;
  out.ErrorMsg = r.ErrorMsg;
  out.KeritCode = r.KeritCode;
  out.KeritDebug = r.KeritDebug;
  out.SectionSize = r.SectionSize;
  return out;
}

}  // namespace

encodeResponseMeta okEncodeMeta(std::string id, const native::nativeEncodeResult& result) {
  return withCodecFields(okMeta(std::move(id), std::string(kContentTypeOctetStream)), result);
}

encodeResponseMeta errorEncodeMeta(std::string id, IPCError err, const native::nativeEncodeResult& result) {
  return withCodecFields(errorMeta(std::move(id), std::move(err)), result);
}

namespace {

// encodeReply is the envelope and body of a request that passed validation.
handlerResult encodeReply(const meta& request, encodeResult res) {
  if (res.error) return handlerResult::Reply(errorEncodeMeta(request.ID, std::move(*res.error), res.result));
  Bytes payload = std::move(res.result.Output);
  return handlerResult::Reply(okEncodeMeta(request.ID, res.result), std::move(payload));
}

}  // namespace

handlerResult encodeHandlerWith(const meta& request, std::span<uint8_t> body, const encodeStages& stages,
                                platform::HelperThread* helper) {
  auto req = parseEncodeForIPC(body, request);
  if (!req) return handlerResult::Failure(req.error());
  return encodeReply(request, handleEncode(std::move(*req), stages, helper));
}

handlerResult encodeHandler(const meta& request, std::span<uint8_t> body) {
  static const encodeStages kLinked{};
  auto req = parseEncodeForIPC(body, request);
  if (!req) return handlerResult::Failure(req.error());
  // Half of the encryption runs on a helper thread (handleEncode), which
  // starts now and faults in its heap while this thread encodes: OpenSSL's
  // method objects are some 300 KiB of small allocations, and a new thread
  // allocates from a heap of its own. A request refused above starts none.
  auto helper = platform::HelperThread::Start("encode helper");
  (void)helper.Run([] { platform::PrefaultThreadHeap(320 << 10); });
  return encodeReply(request, handleEncode(std::move(*req), kLinked, &helper));
}

}  // namespace qarn::worker
