// A stand-in worker for the `qarn call` tests. It works from the directory
// it was copied into: saves its standard input to request.bin there, writes
// response.bin to standard output and stderr.txt to standard error, and
// exits with the number in code.txt.
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/stdio.h"

using namespace qarn;
using namespace qarn::platform;

int main() {
  auto exe = ExecutablePath();
  if (!exe) return 120;
  const std::string dir = Dir(*exe);
  Bytes request;
  uint8_t buf[64 * 1024];
  for (;;) {
    auto n = StdinReader().Read(buf);
    if (!n) return 121;
    if (*n == 0) break;
    request.insert(request.end(), buf, buf + *n);
  }
  if (!WriteFile(Join(dir, "request.bin"), request, 0644)) return 122;
  auto response = ReadFile(Join(dir, "response.bin"));
  auto err = ReadFile(Join(dir, "stderr.txt"));
  auto code = ReadFile(Join(dir, "code.txt"));
  if (!response || !err || !code) return 123;
  (void)StdoutWriter().Write(*response);
  (void)StderrWriter().Write(*err);
  ExitProcess(std::atoi(std::string(code->begin(), code->end()).c_str()));
}
