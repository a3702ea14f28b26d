#include "services/logs/console_provider.h"

#include <string>

#include "services/logs/level.h"
#include "platform/stdio.h"

namespace qarn::logs {

ConsoleProvider::ConsoleProvider(Output out) : out_(std::move(out)) {
  if (!out_) {
    // The standard output slot, which the frame guard points at standard
    // error while a request is served; the response stream itself stays
    // private to the frame writer.
    out_ = [](std::string_view text) { (void)platform::StdoutSlotWriter().Write(AsBytes(text)); };
  }
}

Status ConsoleProvider::WriteMsg(std::string_view text, int level) {
  if (level < level_) return {};
  if (!color_) {
    out_(text);
    return {};
  }
  std::string wrapped;
  const std::string_view color = LevelColor(level);
  wrapped.reserve(text.size() + color.size() + 7);
  wrapped += "\x1b[";
  wrapped += color;
  wrapped += 'm';
  wrapped += text;
  wrapped += "\x1b[0m";
  out_(wrapped);
  return {};
}

std::shared_ptr<ConsoleProvider> NewConsoleProvider() { return std::make_shared<ConsoleProvider>(); }

}  // namespace qarn::logs
