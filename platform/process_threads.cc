/*
 * Lists the entries of /proc/self/task, one directory per thread named by its id.
 */
#include "platform/process_threads.h"

#include <dirent.h>

#include <cstdlib>

namespace platform {

bool ProcessThreadIds(std::vector<uint32_t>* ids) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  ids->clear();
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ids->push_back(static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10)));
  closedir(dir);
  return true;
}

}  // namespace platform
