// The option parser every qarn subcommand uses, so they all follow the same
// conventions:
//   --name value, --name=value   an option that takes a value
//   --switch                     an option that takes none
//   -h                           --help, for a command that takes --help
//   -o FILE, -oFILE              --out FILE, for a command that takes --out
//   --out -                      standard output (see OutIsStdout)
//   -                            a positional meaning standard input
//   --                           ends the options; every later word is positional
// Any other word that starts with "-" is an unknown option, never a file name
// (a file called "-x" is given as "./-x" or after "--").
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qarn::cli {

class Args {
 public:
  // Parse accepts the options named in `valued` (which take a value) and
  // `switches` (which do not). Errors: "unknown option --x",
  // "unknown option -x", "option --x needs a value",
  // "option --x takes no value".
  static Result<Args> Parse(std::span<const std::string> argv, std::initializer_list<std::string_view> valued,
                            std::initializer_list<std::string_view> switches = {});

  // Last returns the last value given for `name`.
  std::optional<std::string> Last(std::string_view name) const;
  // All returns every value given for `name`, in order.
  std::vector<std::string> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  // OutIsStdout tells that the last --out named standard output ("-").
  // Standard output is where a command writes when it is given no --out,
  // so Parse records such an --out as no --out at all: Last("out") and
  // Has("out") see none, and a command needs no code of its own for it.
  // A command that must write a file asks this to say why it has none.
  bool OutIsStdout() const { return outIsStdout_; }

 private:
  std::vector<std::pair<std::string, std::string>> options_;  // (name, value) in order
  std::vector<std::string> positional_;
  bool outIsStdout_ = false;
};

// kStdio is the file name that means standard input (for a file read) or
// standard output (for --out).
inline constexpr std::string_view kStdio = "-";

}  // namespace qarn::cli
