// The worker with one more method, "StrayOutput", that writes to standard
// output behind the frame writer's back the ways a library might: a raw
// write to the descriptor, C stdio and C++ streams. Its response echoes the
// request id as an error so the frame can be checked byte for byte.
// "DefaultLoggerRecord" hands one record to the default logger (whose
// console provider writes to standard output) and waits until it is written.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "services/logs/logger.h"
#include "worker/process/handler.h"
#include "worker/process/run.h"

namespace {

qarn::worker::methodTable strayTable() {
  auto table = qarn::worker::defaultHandlers();
  table["StrayOutput"] = [](const qarn::worker::meta&, std::span<uint8_t>) {
    (void)!::write(STDOUT_FILENO, "stray-write\n", 12);
    std::printf("stray-printf\n");
    std::fflush(stdout);
    std::cout << "stray-cout" << std::endl;
    return qarn::worker::handlerResult::Failure({"TEST.STRAY", "wrote to stdout"});
  };
  table["DefaultLoggerRecord"] = [](const qarn::worker::meta&, std::span<uint8_t>) {
    auto record = std::make_shared<qarn::logs::LogMsg>();
    record->Msg = "logged-while-serving";
    record->Level = 4;
    record->Time = qarn::logs::LogTime::Now();
    auto logger = qarn::logs::DefaultLogger();
    if (!logger || !logger->Submit(record)) {
      return qarn::worker::handlerResult::Failure({"TEST.NOT_LOGGED", "no default logger"});
    }
    logger->Flush();
    return qarn::worker::handlerResult::Failure({"TEST.LOGGED", "logged a record"});
  };
  return table;
}

}  // namespace

int main() { qarn::worker::runWorker(strayTable); }
