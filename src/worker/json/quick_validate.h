// A validator for the common case: a large document that is valid. It accepts
// exactly what validateStrictJSONBytes accepts, but reports nothing: any
// doubt is "not known", and the reader then reads the text again to find and
// describe the error. Without error reporting the grammar needs no Status
// per token, so strings, numbers and literals are skipped by small inline
// loops.
#pragma once

#include <string_view>

#include "worker/json/string_scan.h"

namespace qarn::json::internal {

// QuickValidate returns true only when `text` is exactly one JSON value with
// optional whitespace around it, under the reader's rules (nesting up to
// kMaxDepth, numbers by syntax only, string bytes not judged as UTF-8).
// False means the text may or may not be valid.
bool QuickValidate(std::string_view text, ScanLevel level);

}  // namespace qarn::json::internal
