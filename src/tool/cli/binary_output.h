// Where the artifact tools (open, seal) put their result bytes.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/io.h"
#include "platform/file.h"

namespace qarn::cli {

// WriteBinaryOutput writes `data` to the file `out` (mode 0644) when given,
// else to standard output, which is refused when it is a terminal.
Status WriteBinaryOutput(const std::optional<std::string>& out, ByteView data);

// PrepareFile writes `data` into a temporary file beside `path`, created
// with `perm` (less the umask); the file takes the name `path` on Commit, and
// dropped uncommitted it leaves nothing behind.
Result<platform::FileReplacer> PrepareFile(const std::string& path, ByteView data, platform::FileMode perm);

// PrepareOwnerOnlyFile is PrepareFile for a secret: the file is readable and
// writable by its owner alone (0600, whatever the umask) before its first
// byte is written.
Result<platform::FileReplacer> PrepareOwnerOnlyFile(const std::string& path, ByteView data);

// OutputFile streams a result into FILE of --out: the bytes go to a temporary
// file beside it, created on the first write (so every error found before
// any output comes first, as with a result built in memory), and the file
// takes the name FILE only on Commit. Dropped uncommitted, it leaves neither
// FILE changed nor a temporary file behind.
class OutputFile : public Writer {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  Result<size_t> Write(ByteView in) override;
  Status Commit();
  // File creates the temporary file now, for callers that presize and map
  // it instead of writing in order.
  Result<platform::FileReplacer*> File();

 private:
  Status Ensure();
  std::string path_;
  std::optional<platform::FileReplacer> file_;
};

// ThreadsFor is how many threads seal or open `bytes` of data: the cores
// there are, but one for a small file (under 4 MiB) or a single core, and
// never more than one per MiB.
unsigned ThreadsFor(uint64_t bytes);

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
