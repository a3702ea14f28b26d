#include "worker/process/sign_data.h"

#include <utility>

#include "common/base64.h"
#include "common/context.h"
#include "platform/processors.h"
#include "worker/json/decode.h"
#include "worker/json/reader.h"
#include "worker/process/ipc_errors.h"
#include "worker/process/local_signer.h"

namespace qarn::worker {
namespace {

// kSignBlockRoom is the room left after decoded data for the prefix and the
// sign block, which are then added without moving the data elsewhere. A
// block that does not fit (a large certificate or extra config) still works,
// through one reallocation.
constexpr size_t kSignBlockRoom = 64 * 1024;

// Data from this size on is hashed on a second thread while it is decoded;
// below it the thread would cost more than it saves. The decoder tells the
// hasher about its progress every kProgressStep bytes.
constexpr size_t kFollowingHashMin = 1 << 20;
constexpr size_t kProgressStep = 64 * 1024;
// A body from this size on has its data decoded and hashed while it arrives.
constexpr size_t kEarlyHashMin = 1 << 20;

// expectedDecodedSize is the size `text` decodes to when it holds no line
// breaks (then it is a whole number of quanta).
size_t expectedDecodedSize(std::string_view text) {
  size_t n = text.size() / 4 * 3;
  if (text.size() % 4 != 0) return n;
  if (!text.empty() && text.back() == '=') --n;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --n;
  return n;
}

// decodeInPlace decodes the Base64 at `text` over itself, with a hasher
// following it when the data is large and there is a second core.
Result<size_t> decodeInPlace(std::span<char> text, signDataRequest& req) {
  if (text.size() / 4 * 3 < kFollowingHashMin || platform::CoreCount() < 2) return DecodeBase64InPlace(text);
  req.hasher = std::make_unique<sign::FollowingHasher>(reinterpret_cast<const uint8_t*>(text.data()),
                                                       expectedDecodedSize(std::string_view(text.data(), text.size())));
  sign::FollowingHasher* hasher = req.hasher.get();
  auto n = DecodeBase64InPlace(text, kProgressStep, [hasher](size_t done) { hasher->Publish(done); });
  if (n) {
    hasher->Finish(*n);
    req.prehashed = hasher->Source();
  } else {
    hasher->Abandon();
  }
  return n;
}

// decodeSignDataBody fills the request from a parsed body.
// With a non-empty `inPlaceBody` (the text the document was parsed from in
// place), Base64 that lies in it is decoded over itself.
ipcResult<void> decodeSignDataBody(const json::Value& doc, signDataRequest& req,
                                   std::span<uint8_t> inPlaceBody = {}, EarlyData* early = nullptr) {
  signDataRequestBody& rb = req.body;
  // "data" may be tens of megabytes of Base64: it is decoded straight from
  // the parsed document instead of being copied into the record first.
  const json::Value* dataText = nullptr;
  auto st = json::DecodeObject(doc, {
                                        json::Field{"data", [&dataText](const json::Value& v) -> Status {
                                                      if (v.is_null()) {
                                                        dataText = nullptr;
                                                        return {};
                                                      }
                                                      if (v.type() != json::Value::Type::kString) {
                                                        return Fail("data is not a string");
                                                      }
                                                      dataText = &v;
                                                      return {};
                                                    }},
                                        BindSigningBody("signing", &rb.Signing),
                                        json::Bind("overwrite_signature", &rb.OverwriteSignature),
                                        json::Bind("output_mode", &rb.OutputMode),
                                    });
  if (!st) return Reject(ipc::kInvalidRequestBody);

  if (dataText == nullptr) return Reject(ipc::kMissingData);
  const std::string_view text = dataText->text();
  const auto* bodyStart = reinterpret_cast<const char*>(inPlaceBody.data());
  if (!inPlaceBody.empty() && text.data() >= bodyStart && text.data() + text.size() <= bodyStart + inPlaceBody.size()) {
    const size_t offset = static_cast<size_t>(text.data() - bodyStart);
    rb.Data.emplace();
    req.dataInBody = true;
    size_t decoded = 0;
    if (auto buffer = early != nullptr ? early->Claim(offset, text.size(), &decoded) : std::nullopt) {
      // Decoded while the body arrived, into memory with room around it.
      req.dataBuffer = *buffer;
      req.dataOffset = 4;
      req.dataSize = decoded;
      req.prehashed = early->Source();
      return {};
    }
    auto n = decodeInPlace(std::span<char>(reinterpret_cast<char*>(inPlaceBody.data()) + offset, text.size()), req);
    if (!n) return Reject(ipc::kInvalidData);
    req.dataBuffer = inPlaceBody;
    req.dataOffset = offset;
    req.dataSize = *n;
    return {};
  }
  auto data = DecodeBase64(text, kSignBlockRoom);
  if (!data) return Reject(ipc::kInvalidData);
  rb.Data.emplace();  // present; the decoded bytes are req.data
  req.data = std::move(*data);
  return {};
}

// checkSignDataRequest runs the checks that follow decoding.
ipcResult<signDataRequest> checkSignDataRequest(signDataRequest req) {
  signDataRequestBody& rb = req.body;
  auto keyID = parseEnabledLocalSigningBody(rb.Signing);
  if (!keyID) return Reject(std::move(keyID.error()));
  req.keyID = *keyID;

  if (!rb.OutputMode.empty() && rb.OutputMode != kOutputModeSignedData && rb.OutputMode != kOutputModeSignBlock) {
    return Reject(ipc::kInvalidOutputMode);
  }
  return req;
}

}  // namespace

ipcResult<signDataRequest> parseSignDataRequestBody(ByteView body, std::string_view contentType) {
  if (contentType != kContentTypeJSON) return Reject(ipc::kUnsupportedContentType);
  if (body.empty()) return Reject(ipc::kEmptyRequestBody);
  signDataRequest req;
  {
    auto doc = json::Parse(AsChars(body));
    if (!doc) return Reject(ipc::kInvalidRequestBody);
    if (auto st = decodeSignDataBody(*doc, req); !st) return Reject(std::move(st.error()));
  }
  return checkSignDataRequest(std::move(req));
}

ipcResult<signDataRequest> parseSignDataRequestBodyInPlace(std::span<uint8_t> body, std::string_view contentType,
                                                           EarlyData* early) {
  if (contentType != kContentTypeJSON) return Reject(ipc::kUnsupportedContentType);
  if (body.empty()) return Reject(ipc::kEmptyRequestBody);
  signDataRequest req;
  // The parser rewrites the body: the decoding begun while it arrived is
  // finished first.
  if (early != nullptr) early->Settle();
  {
    auto doc = json::ParseInPlace(std::span<char>(reinterpret_cast<char*>(body.data()), body.size()));
    if (!doc) return Reject(ipc::kInvalidRequestBody);
    if (auto st = decodeSignDataBody(*doc, req, body, early); !st) return Reject(std::move(st.error()));
  }
  return checkSignDataRequest(std::move(req));
}

ipcResult<signDataRequest> parseSignDataForIPC(std::span<uint8_t> body, const meta& request, EarlyData* early) {
  return parseSignDataRequestBodyInPlace(body, request.ContentType, early);
}

std::vector<sign::SignOption> buildSignDataOptions(const signDataRequestBody& body) {
  std::vector<sign::SignOption> options;
  if (body.OverwriteSignature) options.push_back(sign::WithOverwriteSignature());
  if (body.OutputMode == kOutputModeSignBlock) options.push_back(sign::WithSignOutput(sign::SignOutputSignBlock));
  return options;
}

ipcResult<Bytes> handleSignData(const signDataRequestBody& body, Bytes data, uint32_t keyID) {
  auto signer = newLocalSigner(*body.Signing, keyID);
  if (!signer) return Reject(std::move(signer.error()));
  std::vector<sign::SignOption> options = buildSignDataOptions(body);
  if (auto st = (*signer)->SignDataInPlace(Background(), data, options); !st) return Reject(ipc::kSignFailed);
  return data;
}

ipcResult<sign::SignedData> handleSignDataInBody(const signDataRequestBody& body, std::span<uint8_t> buffer,
                                                 size_t offset, size_t size, uint32_t keyID,
                                                 const sign::PrehashSource& prehashed) {
  // The key is read and parsed while a hasher may still work.
  auto signer = newLocalSigner(*body.Signing, keyID);
  if (!signer) return Reject(std::move(signer.error()));
  std::vector<sign::SignOption> options = buildSignDataOptions(body);
  if (prehashed) options.push_back(sign::WithPrehashedPayload(prehashed));
  auto out = (*signer)->SignDataInBuffer(Background(), buffer, offset, size, options);
  if (!out) return Reject(ipc::kSignFailed);
  return std::move(*out);
}

handlerResult signDataHandlerWith(const meta& request, std::span<uint8_t> body, EarlyData* early) {
  auto req = parseSignDataForIPC(body, request, early);
  if (!req) return handlerResult::Failure(std::move(req.error()));
  if (req->dataInBody) {
    auto out =
        handleSignDataInBody(req->body, req->dataBuffer, req->dataOffset, req->dataSize, req->keyID, req->prehashed);
    if (!out) return handlerResult::Failure(std::move(out.error()));
    auto meta = okMeta(request.ID, std::string(kContentTypeOctetStream));
    if (out->isOwned) return handlerResult::Reply(meta, std::move(out->owned));
    return handlerResult::ReplyView(meta, out->view);
  }
  auto out = handleSignData(req->body, std::move(req->data), req->keyID);
  if (!out) return handlerResult::Failure(std::move(out.error()));
  return handlerResult::Reply(okMeta(request.ID, std::string(kContentTypeOctetStream)), std::move(*out));
}

handlerResult signDataHandler(const meta& request, std::span<uint8_t> body) {
  return signDataHandlerWith(request, body, nullptr);
}

methodHandler signDataEarlyStart(const meta& request, const BodyArrival& body) {
  if (body.size() < kEarlyHashMin || request.ContentType != kContentTypeJSON || platform::CoreCount() < 2) return {};
  auto early = std::make_shared<EarlyData>(body, kSignBlockRoom);
  return [early](const meta& m, std::span<uint8_t> b) { return signDataHandlerWith(m, b, early.get()); };
}

}  // namespace qarn::worker
