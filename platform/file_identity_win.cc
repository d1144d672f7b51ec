#include "platform/file_identity.h"

#include <io.h>
#include <windows.h>

namespace platform {
namespace {

// The volume and the file's index on it: what makes a file one object.
bool IdentityOf(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, info);
}

bool SameObject(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

// The path is read in the system's code page, as fopen reads it.
bool IsSameFile(std::FILE* open, const char* path) {
  if (!open) return false;
  const int fd = _fileno(open);
  if (fd < 0) return false;
  BY_HANDLE_FILE_INFORMATION opened, named;
  if (!IdentityOf(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &opened)) return false;
  // Opened for no access at all, shared every way: the file is only asked
  // who it is, and nobody else's use of it is disturbed.
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool known = IdentityOf(file, &named);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return known && SameObject(opened, named);
}

}  // namespace platform
