// qarn-worker: reads one request frame on standard input, writes one response
// frame on standard output, and exits.
#include "crypto/init.h"
#include "platform/buffered.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "worker/handler.h"
#include "worker/serve.h"
#include "worker/services.h"

int main() {
  using namespace qarn;
  crypto::InitCrypto();
  worker::startServices();

  platform::BufferedReader in(platform::StdinReader(), platform::kStdioBufferSize);
  platform::BufferedWriter out(platform::StdoutWriter(), platform::kStdioBufferSize);
  const worker::methodTable table = worker::defaultHandlers();

  int code = worker::serveOnce(in, out, table);
  // Nothing has been written on a failed request, so there is nothing to flush.
  if (code != worker::kExitOK) platform::ExitProcess(code);
  // A flush error cannot be reported anywhere the parent would look.
  (void)out.Flush();
  // Ending without static destructors keeps the service libraries' background
  // threads from running into torn-down globals.
  platform::ExitProcess(worker::kExitOK);
}
