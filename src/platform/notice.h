// Notices of the service libraries in the form of the standard logger: the
// local date and time, a space, the text, one line on standard error.
#pragma once

#include <string_view>

namespace qarn::platform {

// WriteStderrNotice writes "YYYY/MM/DD hh:mm:ss " (local time) and `text`,
// ending with one newline (added when `text` lacks it), in one write, so
// notices of concurrent threads never interleave. Errors are ignored.
void WriteStderrNotice(std::string_view text);

}  // namespace qarn::platform
