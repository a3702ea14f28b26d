#include "services/metrics_sdk_log/file_writer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/background.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/stdio.h"
#include "platform/symlink.h"

namespace qarn::metrics_sdk_log {
namespace {

std::chrono::system_clock::time_point Now(const FileWriter::Clock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

void StderrLine(const std::string& line) {
  std::string l = line;
  if (l.empty() || l.back() != '\n') l.push_back('\n');
  platform::WriteStderr(l);
}

}  // namespace

FileWriter::FileWriter(std::string base, Options opts) : base_(std::move(base)), opts_(std::move(opts)) {
  buf_.reserve(kBufferSize);
}

FileWriter::~FileWriter() = default;

std::string FileWriter::FileNameFor(std::chrono::system_clock::time_point t) const {
  const platform::CivilTime c = platform::LocalTime(t);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%04d-%02d-%02d_%02d", c.year, c.month, c.day, c.hour);
  return base_ + suffix;
}

Result<std::shared_ptr<FileWriter>> FileWriter::Open(const std::string& path, Options opts) {
  auto abs = platform::Absolute(path);
  if (!abs) return Fail(abs.error());
  std::shared_ptr<FileWriter> w(new FileWriter(*abs, std::move(opts)));
  {
    std::lock_guard lock(w->mu_);
    if (auto st = w->OpenFor(Now(w->opts_.clock)); !st) return Fail(st.error());
  }
  // The thread holds the writer until Close; it is never joined, so a process
  // that exits while it sleeps is not held up by it.
  platform::StartBackgroundTask("log file flush", [w](std::stop_token) { w->FlushLoop(); });
  return w;
}

Status FileWriter::OpenFor(std::chrono::system_clock::time_point t) {
  const std::string name = FileNameFor(t);
  if (auto st = platform::MkdirAll(platform::Dir(name), 0777); !st) return st;
  const unsigned perm = platform::HasEnv("IS_PROD_RUNTIME") ? 0666 : 0644;
  auto f = platform::AppendFile::Open(name, perm);
  if (!f) return Fail(f.error());
  // The link only names the current file for whoever reads the logs. Where
  // it cannot be made (Windows grants links to privileged accounts and
  // developer mode only) the records still go to the file that is open.
  (void)platform::ReplaceWithSymlink(platform::Base(name), base_);
  file_ = std::move(*f);
  segment_ = platform::LocalTime(t);
  return {};
}

bool FileWriter::NeedsSwitch(const platform::CivilTime& now) const {
  // The year is compared too, so that a quiet year does not reuse last
  // year's file on the same day of the year.
  const bool new_day = now.year_day != segment_.year_day || now.year != segment_.year;
  if (opts_.window == RotationWindow::kHourly) return new_day || now.hour != segment_.hour;
  return new_day;
}

Status FileWriter::FlushLocked() {
  if (buf_.empty()) return {};
  auto st = file_.Write(AsBytes(buf_));
  buf_.clear();
  return st;
}

Status FileWriter::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

Status FileWriter::Write(std::string_view record) {
  bool switched = false;
  Status result;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("write " + base_ + ": writer closed");
    const auto now = Now(opts_.clock);
    if (NeedsSwitch(platform::LocalTime(now))) {
      // What is buffered belongs to the old file.
      (void)FlushLocked();
      platform::AppendFile old = std::move(file_);
      const platform::CivilTime old_segment = segment_;
      if (auto st = OpenFor(now); !st) {
        StderrLine("write file " + FileNameFor(now) + " error: " + st.error().message);
        file_ = std::move(old);
        segment_ = old_segment;
      } else {
        switched = true;
      }
    }
    const size_t need = record.size() + (record.empty() || record.back() != '\n' ? 1 : 0);
    if (buf_.size() + need > kFlushAbove) result = FlushLocked();
    buf_.append(record);
    if (need > record.size()) buf_.push_back('\n');
    if (buf_.size() > kBufferSize) {
      auto st = FlushLocked();
      if (result) result = st;
    }
  }
  if (switched && opts_.max_files > 0) RemoveOldFiles();
  return result;
}

void FileWriter::RemoveOldFiles() {
  const std::string dir = platform::Dir(base_);
  const std::string prefix = platform::Base(base_) + ".";
  auto entries = platform::ListDir(dir);
  if (!entries) return;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    // Only names that carry a time: prefix + "YYYY-MM-DD_HH".
    if (e.is_dir || e.name.size() != prefix.size() + 13 || e.name.rfind(prefix, 0) != 0) continue;
    names.push_back(e.name);
  }
  // The time suffix sorts the way time does; newest first.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (size_t i = size_t(opts_.max_files); i < names.size(); ++i) {
    (void)platform::Remove(platform::Join(dir, names[i]));
  }
}

void FileWriter::FlushLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, opts_.flush_interval, [&] { return closed_; });
    if (auto st = FlushLocked(); !st) StderrLine("log writes file error: " + st.error().message);
    if (closed_) break;  // after the last flush, even when closed before the first wait
  }
  file_.Close();
}

void FileWriter::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::string FileWriter::CurrentFile() const {
  std::lock_guard lock(mu_);
  return file_.path();
}

}  // namespace qarn::metrics_sdk_log
