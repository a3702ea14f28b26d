/*
 * Sorts a command's words into named options and positionals in one left-to-right pass that stops
 * at the first error. The caller supplies the option names it accepts, so the same word can be
 * valid for one command and unknown to another. One-letter forms become long names before they are
 * stored, so the lookups deal in long names alone.
 */
#include "tool/cli/args.h"

#include <algorithm>

namespace qarn::cli {
namespace {

bool Contains(std::initializer_list<std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The one-letter forms and the long options they stand for.
struct ShortForm {
  char letter;
  std::string_view name;
};
constexpr ShortForm kShortForms[] = {{'h', "help"}, {'o', "out"}};

std::optional<std::string_view> LongNameOf(char letter) {
  for (const ShortForm& s : kShortForms) {
    if (s.letter == letter) return s.name;
  }
  return std::nullopt;
}

}  // namespace

Result<Args> Args::Parse(std::span<const std::string> argv, std::initializer_list<std::string_view> valued,
                         std::initializer_list<std::string_view> switches) {
  Args a;
  auto add = [&a](std::string name, std::string value) {
    if (name == "out") {
      // "--out -" is standard output, which is also where no --out writes;
      // a later --out wins over an earlier one either way.
      std::erase_if(a.options_, [](const auto& o) { return o.first == "out"; });
      // Assigned on each --out, not just set: "--out - --out f" ends with false and "f" stored,
      // "--out f --out -" with true and no entry.
      a.outIsStdout_ = value == kStdio;
      if (a.outIsStdout_) return;
    }
    a.options_.emplace_back(std::move(name), std::move(value));
  };

  bool optionsDone = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // The size test makes "" and "-" positional and keeps the arg[1] reads below within the word.
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      a.positional_.push_back(arg);  // includes a lone "-": standard input
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    if (arg[1] != '-') {
      // A short form: "-h", "-o FILE" or "-oFILE".
      auto name = LongNameOf(arg[1]);
      if (name && Contains(valued, *name)) {
        if (arg.size() > 2) {
          add(std::string(*name), arg.substr(2));
        } else if (i + 1 < argv.size()) {
          // The next word is taken whatever it looks like, so "-o -h" stores "-h" as the value.
          add(std::string(*name), argv[++i]);
        } else {
          return Fail("option -" + std::string(1, arg[1]) + " needs a value");
        }
      } else if (name && Contains(switches, *name) && arg.size() == 2) {
        add(std::string(*name), "");
      } else {
        // Also reached by "-hx", since a switch letter must stand alone, and by "-o" when the
        // command does not list "out".
        return Fail("unknown option " + arg);
      }
      continue;
    }
    std::string_view body = std::string_view(arg).substr(2);
    size_t eq = body.find('=');
    // Only the first '=' splits: "--set=a=b" gives the name "set" and the value "a=b". Without
    // '=', eq is npos and the whole body is the name.
    std::string name(body.substr(0, eq));
    if (Contains(valued, name)) {
      if (eq != std::string_view::npos) {
        add(name, std::string(body.substr(eq + 1)));
      } else if (i + 1 < argv.size()) {
        add(name, argv[++i]);
      } else {
        return Fail("option --" + name + " needs a value");
      }
    } else if (Contains(switches, name)) {
      if (eq != std::string_view::npos) return Fail("option --" + name + " takes no value");
      // The empty value still makes an entry, which is what Has looks for.
      add(name, "");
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
