// Removing a program's own files when it is told to stop: a tool that binds
// socket files leaves none behind when it is interrupted (Ctrl-C), ended
// (kill) or loses its terminal.
#pragma once

#include <string>
#include <vector>

namespace qarn::platform {

// RemoveFilesOnStopSignal has `paths` removed when the process receives
// SIGINT, SIGTERM or SIGHUP (on Windows: Ctrl-C, Ctrl-Break or the console
// closing), after which the process ends as that signal ends it. A later
// call replaces the list; an empty list removes nothing. Pass only files the
// program created itself.
void RemoveFilesOnStopSignal(const std::vector<std::string>& paths);

}  // namespace qarn::platform
