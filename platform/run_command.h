// Running another program through the system's command interpreter (sh on
// POSIX, cmd on Windows) and collecting what it prints.
#pragma once

#include <string>

namespace platform {

// Runs command with its standard error joined to its standard output,
// which ends up in *output (line ends as '\n' on both systems); waits for
// it to end. Returns its exit status, or -1 when it could not be started or
// did not exit on its own (a signal).
int RunCommand(const std::string& command, std::string* output);

}  // namespace platform
