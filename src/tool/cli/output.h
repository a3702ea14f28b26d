// Output of the qarn tool: results on standard output, diagnostics on
// standard error.
#pragma once

#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::cli {

// Print writes text to standard output.
void Print(std::string_view text);

// WriteStdout writes bytes to standard output.
qarn::Status WriteStdout(ByteView data);

// StderrLine writes text and a newline to standard error as they are.
void StderrLine(std::string_view text);

// PrintError writes "qarn: " + text + newline to standard error.
void PrintError(std::string_view text);

}  // namespace qarn::cli
