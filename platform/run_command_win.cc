/*
 * Runs the command through _popen with standard error redirected, reads the pipe to its end, and
 * returns _pclose's result.
 */
#include "platform/run_command.h"

#include <stdio.h>

namespace platform {

int RunCommand(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = _popen((command + " 2>&1").c_str(), "rb");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  return _pclose(pipe);
}

}  // namespace platform
