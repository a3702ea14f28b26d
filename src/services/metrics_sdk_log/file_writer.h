// FileWriter appends log records to a file named after the current time
// segment ("<abs path>.YYYY-MM-DD_HH"), keeps a symbolic link at the base
// path pointing at it, and moves to a new file when the day (or, hourly, the
// hour) changes. Writes go through a small buffer; a background thread
// flushes it every few seconds until Close. The thread is detached: the
// process may end without a final flush.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/append_file.h"
#include "platform/local_time.h"

namespace qarn::metrics_sdk_log {

enum class RotationWindow { kDaily = 0, kHourly = 1 };

// Receives finished records (each ending in a line feed).
class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  virtual Status Write(std::string_view record) = 0;
};

class FileWriter : public RecordWriter, public std::enable_shared_from_this<FileWriter> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    RotationWindow window = RotationWindow::kDaily;
    int max_files = 0;  // 0 keeps every file
    std::chrono::milliseconds flush_interval{5000};
    Clock clock;        // system clock when empty
  };
  static constexpr size_t kBufferSize = 8192;
  static constexpr size_t kFlushAbove = 4096;

  // Opens the file for the current time (creating its directory) and starts
  // the flush thread.
  static Result<std::shared_ptr<FileWriter>> Open(const std::string& path, Options opts);
  static Result<std::shared_ptr<FileWriter>> Open(const std::string& path) { return Open(path, Options{}); }
  ~FileWriter() override;

  Status Write(std::string_view record) override;
  Status Flush();
  // Stops the flush thread after one last flush; later writes fail.
  void Close();

  // The file records go to now.
  std::string CurrentFile() const;
  // The file name for time `t`.
  std::string FileNameFor(std::chrono::system_clock::time_point t) const;

 private:
  explicit FileWriter(std::string base, Options opts);
  Status OpenFor(std::chrono::system_clock::time_point t);  // mu_ held
  bool NeedsSwitch(const platform::CivilTime& now) const;   // mu_ held
  Status FlushLocked();
  void RemoveOldFiles();
  void FlushLoop();

  const std::string base_;
  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  platform::AppendFile file_;
  platform::CivilTime segment_;
  std::string buf_;
};

}  // namespace qarn::metrics_sdk_log
