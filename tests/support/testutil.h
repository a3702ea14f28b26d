// Small helpers shared by the tests: hex, temporary directories, fixture paths.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/secret.h"

namespace qarn::testing {

// Hex returns lower-case hex; FromHex accepts hex with optional spaces.
std::string Hex(ByteView b);
Bytes FromHex(std::string_view hex);

// Revealed copies a secret into plain bytes so that a test can compare it.
inline Bytes Revealed(const SecretBytes& s) { return Bytes(s.view().begin(), s.view().end()); }

// TempDir is a fresh directory under $TMPDIR that is removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// EntryNames lists the names in `dir` in order (without "." and ".."), to
// show what a command left there; a directory that cannot be listed fails
// the test and lists as empty.
std::vector<std::string> EntryNames(const std::string& dir);

// SetEnv sets an environment variable of this process (nullptr unsets it).
// On Windows an empty value also unsets it: the C runtime cannot hold one.
void SetEnv(const std::string& name, const char* value);

// Unix datagram and sequenced-packet sockets exist on POSIX systems only
// (Windows has the stream kind alone, Wine none): a test that serves an agent
// over them starts with this and is skipped elsewhere. Such binaries carry
// the CTest label "posix".
#ifdef _WIN32
#define QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS() \
  GTEST_SKIP() << "no Unix datagram or sequenced-packet sockets on Windows"
#else
#define QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS() static_cast<void>(0)
#endif

// BinDir is where the build put the executables ($QARN_BIN_DIR overrides).
std::string BinDir();
// SourceDir is the repository root ($QARN_SOURCE_DIR overrides).
std::string SourceDir();

// Eventually waits until `pred` holds or a generous deadline (10 s) passes,
// and says whether it held: tests wait for a background effect this way,
// never for a fixed time.
template <typename P>
bool Eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace qarn::testing
