// The encode method: compile a JSON text with the native qarn encoder,
// optionally sign the bundle, and seal it in an encrypted artifact.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "common/bytes.h"
#include "common/error.h"
#include "platform/helper_thread.h"
#include "worker/native/encode_options.h"
#include "worker/process/handler.h"
#include "worker/process/meta.h"
#include "worker/process/signing_body.h"

namespace qarn::worker {

// encryptionBody is the "encryption" section of an encode request.
struct encryptionBody {
  std::optional<bool> Enabled;    // "enabled": absent or true encrypts
  std::string WrapKeyPath;        // "wrap_key_path": PEM file of the wrapping key
  std::string WrapKey;            // "wrap_key": Base64 DER (PKCS#1 or PKIX); wins over the path
  std::optional<uint32_t> KeyID;  // "key_id": 0 to 4294967295
  std::string Salt;               // "salt": its UTF-8 bytes are the salt, not decoded
  std::string DEK;                // "dek": optional Base64 of a 32-byte data key

  bool enabled() const { return Enabled.value_or(true); }
};

// encodeRequestBody is the request body.
struct encodeRequestBody {
  std::string_view InputJSON;                // "input_json": the encoder's JSON text
  std::optional<signingBody> Signing;         // "signing": used only when enabled
  std::optional<encryptionBody> Encryption;  // "encryption", required
};

// encodeRequest is a validated request.
struct encodeRequest {
  // InputJSON is followed in memory by a NUL byte, so the encoder reads it
  // where it is. It points into the request body, which was decoded in place,
  // or into `storage`.
  std::string_view InputJSON;
  std::optional<signingBody> Signing;  // present only when signing is enabled
  encryptionBody Encryption;
  uint32_t SigningKeyID = 0;  // 0 without signing

  // storage keeps what InputJSON points into when that is not the caller's
  // body: a copy of a read-only body, or the text when it could not be
  // decoded in place. Moving the request keeps its address.
  struct Storage {
    Bytes body;
    std::unique_ptr<std::string> text;
  } storage;
};

// parseEncodeRequestBody validates a request before any file is read or key
// used. Checks, first failure wins: content type, empty body, body not a
// request record ("invalid request body"), "missing input_json", input_json
// not exactly one JSON value (invalidInputJSONMessage), an enabled signing
// section (parseEnabledLocalSigningBody; a disabled or absent one is
// dropped), "missing encryption", then, unless encryption is switched off:
// the wrapping key source, "wrap_key" Base64, key id present (0 is accepted
// here), salt, "dek". The body is decoded in place (json::ParseInPlace) and
// the input text is left where it was decoded, never copied; on failure the
// body's contents are unspecified.
ipcResult<encodeRequest> parseEncodeRequestBodyInPlace(std::span<uint8_t> body, std::string_view contentType);

// parseEncodeRequestBody is parseEncodeRequestBodyInPlace on a copy of a body
// the caller keeps.
ipcResult<encodeRequest> parseEncodeRequestBody(ByteView body, std::string_view contentType);

// parseEncodeForIPC runs parseEncodeRequestBodyInPlace with the request's
// content type.
ipcResult<encodeRequest> parseEncodeForIPC(std::span<uint8_t> body, const meta& request);

// byteOffsetToLineCol returns the 1-based line and column of the byte that
// a reader error's `offset` (bytes consumed up to and including the
// offending byte) points at. Lines and columns count bytes; only a line
// feed starts a new line.
std::pair<int, int> byteOffsetToLineCol(std::string_view text, uint64_t offset);

// invalidInputJSONMessage is "invalid input_json: <reader error>", followed
// by " (line L, column C)" when the error carries a position.
std::string invalidInputJSONMessage(std::string_view text, const Error& err);

// safeErrorDetail is the part of an error fit to show the caller: "" for no
// error, a path error's bare cause (without path and operation), else the
// message; more than 256 bytes are cut to 256 followed by "...".
std::string safeErrorDetail(const std::optional<Error>& err);

// encodeStages are the pieces of handleEncode that tests replace.
struct encodeStages {
  // encode receives the input text followed by a NUL byte.
  std::function<native::encodeOutcome(std::string_view)> encode = native::encodeCText;
};

// encodeResult is what handleEncode reports: the encoder's result, with
// Output replaced by the signed and/or encrypted payload on success. After a
// failure past the native stage the result is empty.
struct encodeResult {
  native::nativeEncodeResult result;
  std::optional<IPCError> error;
};

// handleEncode runs the native encoder, the signing stage (when enabled:
// newLocalSigner, then SignBundle re-signing a bundle that is already
// signed) and the encryption stage (unless switched off). The request is consumed:
// the input text is released as soon as the encoder is done with it.
// The half of the encryption stage that does not need the payload (reading
// the wrapping key, the encryptor, the data key and its wrap) runs on
// `helper` while the payload is encoded and signed, or first without one;
// its errors are reported where the encryption stage comes, after any
// encoding or signing error, as when it ran last.
encodeResult handleEncode(encodeRequest req, const encodeStages& stages = {},
                          platform::HelperThread* helper = nullptr);

// encodeResponseMeta is the meta envelope followed by the codec fields,
// each left out when zero or empty.
struct encodeResponseMeta {
  meta Meta;
  int64_t CodecStatus = 0;  // "codec_status"
  std::string ErrorMsg;     // "error_msg"
  std::string KeritCode;    // "kerit_code"
  std::string KeritDebug;   // "kerit_debug"
  std::string SectionSize;  // "section_size"

  std::string ToJson() const;
};

// okEncodeMeta is the success envelope with the result's codec fields.
encodeResponseMeta okEncodeMeta(std::string id, const native::nativeEncodeResult& result);

// errorEncodeMeta is the failure envelope of a request that passed
// validation: status "error", the error, and the result's codec fields.
encodeResponseMeta errorEncodeMeta(std::string id, IPCError err, const native::nativeEncodeResult& result);

// encodeHandlerWith is encodeHandler with the given stages.
handlerResult encodeHandlerWith(const meta& request, std::span<uint8_t> body, const encodeStages& stages,
                                platform::HelperThread* helper = nullptr);

// encodeHandler is the method table entry: a request that fails validation
// gets a plain error envelope; a later failure gets encodeResponseMeta with
// the codec fields; success returns the payload as the body. A request that
// passed validation starts a helper thread for handleEncode.
handlerResult encodeHandler(const meta& request, std::span<uint8_t> body);

}  // namespace qarn::worker
