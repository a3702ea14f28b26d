// encodeOptions: runs the native qarn encoder on a JSON text and copies its
// result into worker memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/native/qarn_encoder.h"

namespace qarn::native {

// nativeEncodeResult is the worker's own copy of a QarnEncodeResult. Nothing
// in it points into memory of the native library.
struct nativeEncodeResult {
  int64_t Status = 0;       // the native status, sign-extended
  std::string ErrorMsg;     // native message, or the worker's failure text
  Bytes Output;             // the encoded bundle; empty on failure
  std::string KeritCode;    // opaque to the worker
  std::string KeritDebug;   // opaque to the worker
  std::string SectionSize;  // decimal text, never empty ("0" at least)
};

// encodeOutcome is what encodeOptions reports. The codec fields of `result`
// are filled on failure too, because the caller reports them alongside the
// error; `error` is set exactly when the encode failed, with the text of
// `result.ErrorMsg`.
struct encodeOutcome {
  nativeEncodeResult result;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// NativeEncoderApi is the set of C functions encodeOptions calls. The default
// is the linked encoder library and the C allocator's free; tests supply their
// own to observe ownership and ordering.
struct NativeEncoderApi {
  QarnEncodeResult (*encode)(const char* options_json);
  void (*free_result)(QarnEncodeResult* result);
  void (*free_input)(void* input);  // releases the malloc'ed input text
};

// LinkedEncoderApi returns the API of the encoder linked into this binary.
const NativeEncoderApi& LinkedEncoderApi();

// encodeOptions hands `input` (the request's JSON text, exactly as received)
// to the linked encoder. On failure the outcome carries the error and the
// codec fields with an empty Output. The native result and the input copy
// are released on every path; if the input copy cannot be allocated the
// process ends.
encodeOutcome encodeOptions(ByteView input);

// encodeOptionsWith is encodeOptions against the given API.
encodeOutcome encodeOptionsWith(const NativeEncoderApi& api, ByteView input);

// encodeCText is encodeOptions for a text already followed in memory by a NUL
// byte (text.data()[text.size()] == '\0'), such as a string decoded in place
// from the request: the encoder reads it where it is, so a request of tens
// of megabytes is not copied once more. Only the native result is released.
encodeOutcome encodeCText(std::string_view text);

// encodeCTextWith is encodeCText against the given API.
encodeOutcome encodeCTextWith(const NativeEncoderApi& api, std::string_view text);

}  // namespace qarn::native
