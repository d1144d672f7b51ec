// One file for both systems: only the pipe's open and close, and what the
// close returns, differ.
#include "platform/run_command.h"

#include <stdio.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace platform {
namespace {

#if defined(_WIN32)
// Text mode: the program's CR LF line ends arrive as LF, as on POSIX.
FILE* OpenPipe(const std::string& command) { return _popen(command.c_str(), "rt"); }
// _pclose gives the exit code itself.
int ClosePipe(FILE* pipe) { return _pclose(pipe); }
#else
FILE* OpenPipe(const std::string& command) { return popen(command.c_str(), "r"); }
int ClosePipe(FILE* pipe) {
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

}  // namespace

int RunCommand(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = OpenPipe(command + " 2>&1");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  return ClosePipe(pipe);
}

}  // namespace platform
