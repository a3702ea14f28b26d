// Validation of large texts by a structural index: the text is classified 64
// bytes at a time into masks (quotes, backslashes, control bytes, whitespace,
// brackets and separators), the escaped bytes and the in-string regions are
// found from those masks, and only the positions of structural characters,
// opening quotes and the first bytes of numbers and literals are walked by
// the grammar. String bodies and whitespace are never looked at byte by byte.
#pragma once

#include <string_view>

#include "worker/json/string_scan.h"

namespace qarn::json::internal {

// StructuralValidate accepts exactly what QuickValidate accepts (so exactly
// what validateStrictJSONBytes accepts) and, like it, reports nothing: false
// means the text may or may not be valid. At the scalar level it is
// QuickValidate; the SSE2 and AVX2 levels build the index.
bool StructuralValidate(std::string_view text, ScanLevel level);

}  // namespace qarn::json::internal
