// A real file system small enough to fill: a 64 KiB tmpfs mounted for the
// length of a test (root or CAP_SYS_ADMIN only; a test skips without it).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qarn::fault {

class SmallFileSystem {
 public:
  // Creates `dir` and mounts the file system there; mounted() tells whether
  // that worked and error() why not.
  explicit SmallFileSystem(std::string dir);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool SetReadOnly(bool ro);

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// FillWith writes the file `filler` until its file system has no free block
// left, and checks it ended on "no space left on device".
::testing::AssertionResult FillWith(const std::string& filler);

}  // namespace qarn::fault
