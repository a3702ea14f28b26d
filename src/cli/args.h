// A small parser for "--name value", "--name=value" and "--switch" options
// followed or preceded by positional arguments; "--" ends the options.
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
  // "option --x needs a value", "option --x takes no value".
  static Result<Args> Parse(std::span<const std::string> argv, std::initializer_list<std::string_view> valued,
                            std::initializer_list<std::string_view> switches = {});

  // Last returns the last value given for `name`.
  std::optional<std::string> Last(std::string_view name) const;
  // All returns every value given for `name`, in order.
  std::vector<std::string> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::vector<std::pair<std::string, std::string>> options_;  // (name, value) in order
  std::vector<std::string> positional_;
};

}  // namespace qarn::cli
