// Standard Base64 ("+" and "/" alphabet, "=" padding required).
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn {

// DecodeBase64 decodes standard padded Base64. Carriage returns and line
// feeds anywhere in the text are skipped; any other byte outside the alphabet,
// or missing or misplaced padding, fails with "illegal base64 data at input
// byte N". Unused low bits of the last quantum are ignored. The result has
// room for `spareCapacity` more bytes, for a caller that appends to it.
Result<Bytes> DecodeBase64(std::string_view text, size_t spareCapacity = 0);

// EncodeBase64 returns the padded standard encoding of `data`.
std::string EncodeBase64(ByteView data);

}  // namespace qarn
