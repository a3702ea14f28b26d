// Error and Result: every fallible operation returns its value or an Error.
//
// An Error carries a short lower-case message ("invalid sign block size") and a
// kind that callers may branch on without parsing text. Errors from lower
// layers are passed up unchanged; context is added only at boundaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace qarn {

enum class ErrorKind {
  kGeneric,
  kEof,            // input ended before the first byte of a value ("EOF")
  kUnexpectedEof,  // input ended inside a value ("unexpected EOF")
  kNotFound,       // a file or directory does not exist
  kIo,             // any other operating-system error
  kSyntax,         // malformed text; `offset` says where
  kMalformedKey,   // key bytes that do not parse as a key
  kWrongKeyType,   // a well-formed key of another algorithm than the one asked for
  kAuthFailed,     // a tag or wrapped key that does not verify under the key given
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kGeneric;
  // For operating-system errors on a path: the bare cause ("no such file or
  // directory") without the operation and path that `message` carries.
  std::string cause;
  // For syntax errors: bytes consumed up to and including the offending byte.
  std::optional<uint64_t> offset;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::kGeneric)
      : message(std::move(msg)), kind(k) {}

  const std::string& what() const { return message; }
  bool operator==(const Error& o) const { return message == o.message && kind == o.kind; }
};

// Result and Status are tl::expected with the one error type, marked
// [[nodiscard]] so that no failure can be dropped without a decision.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result() = default;
  Result(const tl::expected<T, Error>& e) : tl::expected<T, Error>(e) {}         // NOLINT: implicit on purpose
  Result(tl::expected<T, Error>&& e) : tl::expected<T, Error>(std::move(e)) {}    // NOLINT: implicit on purpose
};
using Status = Result<void>;

inline tl::unexpected<Error> Fail(std::string msg, ErrorKind k = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(msg), k));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

inline Error EofError() { return Error("EOF", ErrorKind::kEof); }
inline Error UnexpectedEofError() { return Error("unexpected EOF", ErrorKind::kUnexpectedEof); }

}  // namespace qarn
