// The sign_data method: sign a byte string with the local RSA key named in the
// request and return the signed data or the sign block alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "worker/process/early_data.h"
#include "worker/sign/following_hasher.h"
#include "worker/sign/signer.h"
#include "worker/process/handler.h"
#include "worker/process/meta.h"
#include "worker/process/signing_body.h"

namespace qarn::worker {

inline constexpr std::string_view kOutputModeSignedData = "signed_data";
inline constexpr std::string_view kOutputModeSignBlock = "sign_block";

// signDataRequestBody is the request body of sign_data.
struct signDataRequestBody {
  // "data": Base64, "" is empty data. The parser records only whether it was
  // given and hands the decoded bytes out separately (signDataRequest::data).
  std::optional<std::string> Data;
  std::optional<signingBody> Signing;  // "signing": required, enabled
  bool OverwriteSignature = false;     // "overwrite_signature"
  std::string OutputMode;              // "output_mode": "", "signed_data" or "sign_block"
};

// signDataRequest is a validated request: the record, the decoded data and
// the signing key id.
struct signDataRequest {
  signDataRequestBody body;
  Bytes data;
  // With dataInBody, the decoded data is not in `data` but at
  // dataBuffer[dataOffset, dataOffset + dataSize): in the request body it was
  // decoded over (parseSignDataRequestBodyInPlace), or in the memory it was
  // decoded into while the body arrived (EarlyData), with room around it.
  bool dataInBody = false;
  std::span<uint8_t> dataBuffer;
  size_t dataOffset = 0;
  size_t dataSize = 0;
  uint32_t keyID = 0;
  // Large data decoded in place is hashed while it arrives or while it is
  // decoded, on a second core where there is one: `prehashed` offers that
  // hash to the signer, and `hasher` owns a hash taken beside the decode.
  std::unique_ptr<sign::FollowingHasher> hasher;
  sign::PrehashSource prehashed;
};

// parseSignDataRequestBody validates a request without touching the file
// system. Checks, in order: content type ("PROTO.UNSUPPORTED_CONTENT_TYPE"),
// "empty request body", "invalid request body", "missing data", "invalid
// data", the signing section (parseEnabledLocalSigningBody), "invalid
// output_mode".
ipcResult<signDataRequest> parseSignDataRequestBody(ByteView body, std::string_view contentType);

// parseSignDataRequestBodyInPlace is parseSignDataRequestBody decoding the
// body in place (json::ParseInPlace) and the Base64 over its own text, so the
// data is never copied (dataInBody); on failure the body's contents are
// unspecified.
// With `early`, data it decoded while the body arrived is taken from there.
ipcResult<signDataRequest> parseSignDataRequestBodyInPlace(std::span<uint8_t> body, std::string_view contentType,
                                                           EarlyData* early = nullptr);

// parseSignDataForIPC is parseSignDataRequestBodyInPlace with the request's
// content type.
ipcResult<signDataRequest> parseSignDataForIPC(std::span<uint8_t> body, const meta& request,
                                               EarlyData* early = nullptr);

// buildSignDataOptions turns the record into sign options: overwrite first,
// then the sign-block output mode. An empty list is valid.
std::vector<sign::SignOption> buildSignDataOptions(const signDataRequestBody& body);

// handleSignData builds the local signer (its IPCError is returned) and signs
// `data` in its own buffer ("APP.SIGN_FAILED" / "sign failed" when that
// fails).
ipcResult<Bytes> handleSignData(const signDataRequestBody& body, Bytes data, uint32_t keyID);

// handleSignDataInBody is handleSignData for data decoded in place, at
// buffer[offset, offset + size) (the request body, or EarlyData's memory):
// the result is a view of `buffer` where it fits (sign::SignedData).
// With `prehashed`, the signer may use a hash of the data taken ahead (the
// bytes are the same either way).
ipcResult<sign::SignedData> handleSignDataInBody(const signDataRequestBody& body, std::span<uint8_t> buffer,
                                                 size_t offset, size_t size, uint32_t keyID,
                                                 const sign::PrehashSource& prehashed = {});

// signDataHandler is the methodHandler of "sign_data"; success is an ok
// envelope with content type application/octet-stream and the output bytes.
handlerResult signDataHandler(const meta& request, std::span<uint8_t> body);

// signDataHandlerWith is signDataHandler taking the data, decoded and
// hashed, from `early` where it decoded exactly the request's data.
handlerResult signDataHandlerWith(const meta& request, std::span<uint8_t> body, EarlyData* early);

// signDataEarlyStart is the early start of "sign_data": a large body gets an
// EarlyData, and the handler it returns uses it.
methodHandler signDataEarlyStart(const meta& request, const BodyArrival& body);

}  // namespace qarn::worker
