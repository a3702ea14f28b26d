#include "tool/cli/binary_output.h"

#include "tool/cli/output.h"
#include "platform/file.h"
#include "platform/stdio.h"
#include "platform/worker_pool.h"

#include <algorithm>

namespace qarn::cli {

Status WriteBinaryOutput(const std::optional<std::string>& out, ByteView data) {
  if (out) return platform::WriteFile(*out, data, 0644);
  if (platform::StdoutIsTerminal()) {
    return Fail(std::to_string(data.size()) + " binary bytes not written to a terminal; use --out FILE or a pipe");
  }
  return WriteStdout(data);
}

Result<platform::FileReplacer> PrepareFile(const std::string& path, ByteView data, platform::FileMode perm) {
  auto file = platform::FileReplacer::Create(path, perm);
  if (!file) return Fail(file.error());
  if (auto n = file->Write(data); !n) return Fail(n.error());
  return std::move(*file);
}

Result<platform::FileReplacer> PrepareOwnerOnlyFile(const std::string& path, ByteView data) {
  constexpr platform::FileMode kOwnerOnly = 0600;
  auto file = platform::FileReplacer::Create(path, kOwnerOnly);
  if (!file) return Fail(file.error());
  // A target written in place (a device, a pipe) keeps its own mode.
  if (!file->temp_path().empty()) {
    if (auto st = file->SetPermissions(kOwnerOnly); !st) return Fail(st.error());
  }
  if (auto n = file->Write(data); !n) return Fail(n.error());
  return std::move(*file);
}

Status OutputFile::Ensure() {
  if (file_) return {};
  // Unnamed until complete: an interrupted seal or open leaves nothing, not
  // even after a SIGKILL. Not flushed: the output can be made again from its
  // input, and flushing hundreds of megabytes would take longer than making
  // them (as age, openssl or cp do not).
  auto f = platform::FileReplacer::Create(path_, 0644, {.unnamed = true, .flush = false});
  if (!f) return Fail(f.error());
  file_.emplace(std::move(*f));
  return {};
}

Result<size_t> OutputFile::Write(ByteView in) {
  if (auto st = Ensure(); !st) return Fail(st.error());
  return file_->Write(in);
}

Status OutputFile::Commit() {
  if (auto st = Ensure(); !st) return st;
  return file_->Commit();
}

Result<platform::FileReplacer*> OutputFile::File() {
  if (auto st = Ensure(); !st) return Fail(st.error());
  return &*file_;
}

unsigned ThreadsFor(uint64_t bytes) {
  constexpr uint64_t kMiB = 1u << 20;
  if (bytes < 4 * kMiB) return 1;
  return static_cast<unsigned>(std::min<uint64_t>(platform::CoreCount(), bytes / kMiB));
}

Result<Bytes> ReadInputFile(const std::string& path) {
  if (path == "-") return ReadAll(platform::StdinReader());
  return platform::ReadFile(path);
}

}  // namespace qarn::cli
