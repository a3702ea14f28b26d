// WrappedDEK and its byte form, embedded in artifact headers and keystore
// files: wrap algorithm code (u8), ciphertext length L (u32 LE), ciphertext.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::encrypt {

// WrappedDEK is a data key encrypted under a key-encryption key.
struct WrappedDEK {
  Bytes Ct;             // the wrapped key
  uint8_t WrapAlg = 0;  // wrap algorithm code (see key_wrapper.h)
};

inline constexpr size_t kWrappedDEKHeaderLen = 5;

// serializeWrappedDEK returns code, length and ciphertext, 5 + L bytes.
Bytes serializeWrappedDEK(const WrappedDEK& w);

// parseWrappedDEKBytes reads a serialized wrapped DEK that must fill `data`
// exactly. Too short for the header or for L: "unexpected EOF"; bytes after
// the ciphertext: "invalid wrapped_dek encoding". The ciphertext is copied;
// the code is returned as found, without validation.
Result<WrappedDEK> parseWrappedDEKBytes(ByteView data);

}  // namespace qarn::encrypt
