// Where the artifact tools (open, seal) put their result bytes.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::cli {

// WriteBinaryOutput writes `data` to the file `out` (mode 0644) when given,
// else to standard output, which is refused when it is a terminal.
Status WriteBinaryOutput(const std::optional<std::string>& out, ByteView data);

// ReadInputFile reads a whole file; "-" reads standard input.
Result<Bytes> ReadInputFile(const std::string& path);

// ParseDecimal parses plain decimal digits into T; anything else, or a value
// out of T's range, is absent.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace qarn::cli
