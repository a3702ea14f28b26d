// Quoted text for notices: a value in double quotes with the escapes of a
// quoted string literal, so that a value with a quote or a line break can
// pass neither for the rest of the line nor for another line. Every notice
// that quotes a value (a metric's name, a map of tags) quotes it this way.
#pragma once

#include <string>
#include <string_view>

namespace qarn {

// Appends `s` quoted: \" \\ \a \b \f \n \r \t \v; other control bytes, DEL
// and every byte that is not part of well-formed UTF-8 as \xNN; the C1
// controls (U+0080 to U+009F) as \u00NN; other characters as they are.
void AppendQuotedText(std::string& out, std::string_view s);
std::string QuotedText(std::string_view s);

}  // namespace qarn
