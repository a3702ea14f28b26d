// The process's standard streams as raw byte streams. No line-ending or
// character conversion happens in either direction (a Windows port switches
// the descriptors to binary mode here).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "common/io.h"

namespace qarn::platform {

// StdinReader, StdoutWriter and StderrWriter are unbuffered; wrap the first two
// in BufferedReader/BufferedWriter. Interrupted system calls are retried; a
// closed pipe on output is an error ("write stdout: broken pipe"), never a
// signal that ends the process (callers that spawn children or write to pipes
// install that behaviour once with IgnoreBrokenPipe).
Reader& StdinReader();
Writer& StdoutWriter();
Writer& StderrWriter();

// TryReadStdin and TryWriteStdout do what StdinReader().Read and
// StdoutWriter().Write do, as far as that needs no waiting: they return the
// bytes moved (a write may take fewer than offered; a read returns 0 at the
// end of input), or nullopt when the stream has nothing to read or no room
// right now, or cannot tell without waiting; then nothing was moved. Errors
// read as those of Read and Write.
Result<std::optional<size_t>> TryReadStdin(std::span<uint8_t> out);
Result<std::optional<size_t>> TryWriteStdout(ByteView in);

// StdoutSlotWriter writes to the standard output slot as it is at the time
// of each write (descriptor 1, or the standard output handle on Windows):
// the process's standard output until ReserveStdoutForFrames, standard error
// after it. Output that is not a response frame (a console log line) goes
// here, never through StdoutWriter.
Writer& StdoutSlotWriter();

// WriteStderr writes `text` as is (no newline added) and ignores errors: it
// is the last word of a failing process.
void WriteStderr(std::string_view text);

// ReserveStdoutForFrames makes standard output private to StdoutWriter: the
// stream moves to a descriptor only StdoutWriter uses, and the standard output
// slot itself is pointed at standard error. A stray write from any library
// (printf, std::cout, a write to the slot) then lands on standard error and
// can never break into the framed response. Call it once at start-up, before
// any thread starts and before StdoutWriter is used. Without a standard
// output, StdoutWriter fails on every write as before ("write stdout: bad file
// descriptor"). Children started later inherit standard error as their output.
void ReserveStdoutForFrames();

// IsTerminal reports whether standard output / standard input is a terminal.
bool StdoutIsTerminal();
bool StdinIsTerminal();

// IgnoreBrokenPipe makes writes to a closed pipe fail with an error instead
// of ending the process.
void IgnoreBrokenPipe();

}  // namespace qarn::platform
