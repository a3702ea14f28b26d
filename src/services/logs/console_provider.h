// ConsoleProvider writes each text line to standard output, optionally
// wrapped in the colour of its level.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "services/logs/provider.h"

namespace qarn::logs {

class ConsoleProvider final : public LogProvider {
 public:
  using Output = std::function<void(std::string_view)>;

  // The default output is standard output, as is, with no line end added.
  explicit ConsoleProvider(Output out = {});

  Status Destroy() override { return {}; }
  Status Flush() override { return {}; }
  Status Init() override { return {}; }
  void SetLevel(int level) override { level_ = level; }
  // WriteMsg drops texts below the provider's level. With colour on, the
  // text is wrapped in ESC "[" colour "m" ... ESC "[0m"; a level without a
  // colour is then a fault (std::out_of_range). Always returns no error.
  Status WriteMsg(std::string_view text, int level) override;

  void SetColor(bool on) { color_ = on; }
  int level() const { return level_; }
  bool color() const { return color_; }

 private:
  int level_ = 0;
  bool color_ = false;
  Output out_;
};

// NewConsoleProvider returns a provider writing to standard output, colour
// off, level 0.
std::shared_ptr<ConsoleProvider> NewConsoleProvider();

}  // namespace qarn::logs
