// Standard Base64 ("+" and "/" alphabet, "=" padding required).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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

// DecodeBase64InPlace is DecodeBase64 writing the decoded bytes over the
// start of `text` itself, for a text the caller no longer needs; it returns
// their count. On failure the text's contents are unspecified.
Result<size_t> DecodeBase64InPlace(std::span<char> text);

// DecodeBase64InPlace with `progress` is the same decode telling another
// thread how far its output is final: progress(n) says that the first n
// decoded bytes at the start of `text` hold their final values and will not
// be written again. It is called with growing counts, about every `step`
// bytes of output (at least 1), not after an error, and possibly for the
// whole result when only line breaks follow it (the return value is what
// says the decode is complete).
Result<size_t> DecodeBase64InPlace(std::span<char> text, size_t step, const std::function<void(size_t)>& progress);

// DecodeBase64Into is DecodeBase64 writing the decoded bytes to `out`,
// which has room for text.size() / 4 * 3 + 32 bytes (wide steps store up to
// 32 bytes at a time; what lies past the returned count is unspecified).
Result<size_t> DecodeBase64Into(std::string_view text, uint8_t* out);

// EncodeBase64 returns the padded standard encoding of `data`.
std::string EncodeBase64(ByteView data);

namespace internal {

// The decoder takes runs of 32 alphabet characters with AVX2 when the
// processor has it; kScalar is the table-driven reference it is fuzzed
// against. SetBase64Level is for tests and fuzz targets (not synchronised
// with decoders on other threads) and returns the level now in use, never
// above what the processor runs.
enum class Base64Level : uint8_t { kScalar = 0, kAvx2 = 1 };
Base64Level SetBase64Level(Base64Level level);

}  // namespace internal

}  // namespace qarn
