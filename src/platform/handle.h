// OsHandle owns one open object of the operating system (a file descriptor
// here, a HANDLE or SOCKET on Windows) and closes it when destroyed, so
// portable headers can hold open files and sockets without naming the
// system's types. Only platform sources look at the raw value.
#pragma once

#include <cstdint>
#include <utility>

namespace qarn::platform {

class OsHandle {
 public:
  using Raw = intptr_t;
  static constexpr Raw kInvalid = -1;

  OsHandle() = default;
  explicit OsHandle(Raw raw) : raw_(raw) {}
  OsHandle(OsHandle&& o) noexcept : raw_(std::exchange(o.raw_, kInvalid)) {}
  OsHandle& operator=(OsHandle&& o) noexcept {
    if (this != &o) {
      Close();
      raw_ = std::exchange(o.raw_, kInvalid);
    }
    return *this;
  }
  OsHandle(const OsHandle&) = delete;
  OsHandle& operator=(const OsHandle&) = delete;
  ~OsHandle() { Close(); }

  bool valid() const { return raw_ != kInvalid; }
  Raw raw() const { return raw_; }
  // release gives up ownership without closing.
  Raw release() { return std::exchange(raw_, kInvalid); }
  // Close closes the handle now (a no-op when there is none); closing errors
  // are dropped, as every destructor must.
  void Close();

 private:
  Raw raw_ = kInvalid;
};

}  // namespace qarn::platform
