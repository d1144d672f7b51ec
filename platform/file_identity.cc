/*
 * Compares the device and inode numbers from fstat of the stream and stat of the path.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace platform {

bool IsSameFile(std::FILE* open, const char* path) {
  struct stat opened, named;
  if (fstat(fileno(open), &opened) != 0 || stat(path, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace platform
