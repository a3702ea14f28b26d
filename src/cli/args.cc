/*
 * Sorts a command's arguments in one left-to-right pass into named options and positionals,
 * checking each name against the two lists the caller passes. Switches are stored as pairs with an
 * empty value, so all lookups search the same ordered list. The first error ends the parse and no
 * partial result is returned.
 */
#include "cli/args.h"

#include <algorithm>

namespace qarn::cli {
namespace {

bool Contains(std::initializer_list<std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

Result<Args> Args::Parse(std::span<const std::string> argv, std::initializer_list<std::string_view> valued,
                         std::initializer_list<std::string_view> switches) {
  Args a;
  bool optionsDone = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // An option needs at least one character after the dashes, so "-", "-x" and "--" all enter
    // this branch.
    if (optionsDone || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      if (arg == "--") {
        optionsDone = true;
        continue;
      }
      a.positional_.push_back(arg);
      continue;
    }
    std::string_view body = std::string_view(arg).substr(2);
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    if (Contains(valued, name)) {
      if (eq != std::string_view::npos) {
        a.options_.emplace_back(name, std::string(body.substr(eq + 1)));
      } else if (i + 1 < argv.size()) {
        // The next argument is taken as the value whatever it looks like, so "--out --key" sets
        // out to "--key"; advancing i keeps it from being parsed again.
        a.options_.emplace_back(name, argv[++i]);
      } else {
        return Fail("option --" + name + " needs a value");
      }
    } else if (Contains(switches, name)) {
      if (eq != std::string_view::npos) return Fail("option --" + name + " takes no value");
      a.options_.emplace_back(name, "");
    } else {
      return Fail("unknown option --" + name);
    }
  }
  return a;
}

std::optional<std::string> Args::Last(std::string_view name) const {
  for (auto it = options_.rbegin(); it != options_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> Args::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : options_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

bool Args::Has(std::string_view name) const { return Last(name).has_value(); }

}  // namespace qarn::cli
