/*
 * Fills the descriptor table with duplicates of one /dev/null descriptor, raising the soft limit
 * first, and closes them on destruction.
 */
#include "platform/descriptor_hold.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

DescriptorHold::DescriptorHold(int count) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Headroom of 1024 beyond count: count 2000 asks for 3024, capped at the hard limit.
  if (limit.rlim_cur < static_cast<rlim_t>(count + 1024)) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, count + 1024);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int i = 0; i < count && base >= 0; ++i) {
    const int fd = dup(base);
    if (fd < 0) break;
    held_.push_back(fd);
  }
  if (base >= 0) close(base);
}

DescriptorHold::~DescriptorHold() {
  for (intptr_t fd : held_) close(static_cast<int>(fd));
}

}  // namespace platform
