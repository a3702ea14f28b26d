/*
 * Supplies the tests with hex conversion, scratch directories, directory listings, environment
 * changes and build paths. Failures surface in two ways: TempDir throws, because a test cannot go
 * on without its directory, while EntryNames records a test failure and returns an empty list.
 * BinDir and SourceDir read the environment at each call, so a change made through SetEnv is seen
 * by later calls.
 */
#include "support/testutil.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/file.h"

namespace qarn::testing {

std::string Hex(ByteView b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Pairs up hex digits and skips every other character, even between the two digits of a byte: "9a
// F0" gives 9A F0. A digit left without a partner at the end is dropped.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

#ifdef _WIN32
TempDir::TempDir() {
  // No mkdtemp here: a random name, created exclusively (create_directory
  // is false for a name that exists already).
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary directory");
  std::random_device rd;
  // A name already taken or a failed creation just leads to another random name; after 100
  // attempts the constructor gives up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = base / ("qarn-test-" + Hex(Bytes{static_cast<uint8_t>(rd()), static_cast<uint8_t>(rd()),
                                                              static_cast<uint8_t>(rd()), static_cast<uint8_t>(rd())}));
    if (std::filesystem::create_directory(p, ec)) {
      // Forward slashes, which the system accepts as well: tests put these
      // paths into JSON texts and messages as they are.
      auto u8 = p.generic_u8string();
      path_.assign(u8.begin(), u8.end());
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}
#else
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would land in the file system root.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qarn-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real name only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec, which is ignored here, as a destructor
  // must not throw.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = platform::ListDir(dir);
  EXPECT_TRUE(entries) << dir << ": " << (entries ? "" : entries.error().message);
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

void SetEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  // _putenv_s updates both the C runtime's copy (getenv) and the process's.
  _putenv_s(name.c_str(), value != nullptr ? value : "");
#else
  // The final 1 makes setenv replace a value that is already there.
  if (value != nullptr) ::setenv(name.c_str(), value, 1);
  else ::unsetenv(name.c_str());
#endif
}

std::string BinDir() {
  const char* d = std::getenv("QARN_BIN_DIR");
  // An empty variable falls back to the compiled-in default, like an unset one.
  return d && *d ? d : QARN_DEFAULT_BIN_DIR;
}

std::string SourceDir() {
  const char* d = std::getenv("QARN_SOURCE_DIR");
  return d && *d ? d : QARN_DEFAULT_SOURCE_DIR;
}

}  // namespace qarn::testing
