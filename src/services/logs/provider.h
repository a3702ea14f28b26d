// The provider interfaces of the logger. A provider turns records into
// output; the logger's worker is the only thread that calls a provider once
// the logger is started, so providers need no locking of their own.
#pragma once

#include <string_view>

#include "common/error.h"
#include "services/logs/log_msg.h"

namespace qarn::logs {

// LogProvider receives plain records as rendered text lines.
class LogProvider {
 public:
  virtual ~LogProvider() = default;
  virtual Status Destroy() = 0;
  virtual Status Flush() = 0;
  virtual Status Init() = 0;
  virtual void SetLevel(int level) = 0;
  virtual Status WriteMsg(std::string_view text, int level) = 0;
  // True for a provider that delivers to the local log agent; a logger that
  // already has one does not add another.
  virtual bool SendsToLogAgent() const { return false; }
};

// KVLogProvider also receives key-value records as maps.
class KVLogProvider : public LogProvider {
 public:
  virtual Status WriteMsgKVs(int level, std::string_view msg, const StringMap& headers, const StringMap& kvs) = 0;
};

// LogProviderPlus receives plain records whole.
class LogProviderPlus : public LogProvider {
 public:
  virtual int Level() const = 0;
  virtual Status Write(const LogMsg& record) = 0;
};

}  // namespace qarn::logs
