// A child program for the process tests on systems without /bin/sh:
//   cat CODE      copy standard input to standard output, "to stderr" to
//                 standard error, exit with CODE
//   args ARG...   each argument on its own line, to check the quoting
//   where NAME    the working directory and the value of NAME, one a line
//   ignore        "done" without reading standard input
//   touch MIB     write to every page of MIB mebibytes, then exit
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/buffered.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/stdio.h"

using namespace qarn;
using namespace qarn::platform;

namespace {

void Out(const std::string& s) { (void)StdoutWriter().Write(AsBytes(s)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string mode = argv[1];
  if (mode == "cat" && argc == 3) {
    uint8_t buf[64 * 1024];
    for (;;) {
      auto n = StdinReader().Read(buf);
      if (!n || *n == 0) break;
      if (!StdoutWriter().Write(ByteView(buf, *n))) return 101;
    }
    WriteStderr("to stderr");
    ExitProcess(std::atoi(argv[2]));
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) Out(std::string(argv[i]) + "\n");
    return 0;
  }
  if (mode == "where" && argc == 3) {
    auto dir = Absolute(".");
    const char* v = std::getenv(argv[2]);
    Out((dir ? *dir : std::string("?")) + "\n" + (v ? v : "(unset)") + "\n");
    return 0;
  }
  if (mode == "touch" && argc == 3) {
    const size_t n = static_cast<size_t>(std::atoi(argv[2])) << 20;
    auto* volatile p = static_cast<volatile char*>(std::malloc(n + 1));
    if (p == nullptr) return 102;
    for (size_t i = 0; i < n; i += 4096) p[i] = 1;
    std::free(const_cast<char*>(p));
    return 0;
  }
  if (mode == "ignore") {
    Out("done\n");
    return 0;
  }
  return 100;
}
