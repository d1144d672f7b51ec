// Well-known folders and path helpers over POSIX.
#include "platform/com/shell_folders.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com/internal/home_folder.h"

namespace {

// Creates `path` and its missing parents; true when it is a directory after.
bool MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash), mode)) {
    return false;
  }
  if (mkdir(path.c_str(), mode) == 0) return true;
  // Another process may have made it in the meantime.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" {

HRESULT SHGetFolderPathA(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPSTR pszPath) {
  if (pszPath == nullptr) return E_INVALIDARG;
  pszPath[0] = '\0';
  if ((csidl & ~CSIDL_FLAG_CREATE) != CSIDL_LOCAL_APPDATA) return E_INVALIDARG;
  std::string folder;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid and ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    folder = xdg;
  } else {
    std::string home = comrt::HomeFolder();
    if (home.empty()) return E_FAIL;
    folder = home + "/.local/share";
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.size() + 1 > static_cast<size_t>(MAX_PATH)) return E_FAIL;
  if (!MakeDirectories(folder, 0700)) return E_FAIL;
  std::memcpy(pszPath, folder.c_str(), folder.size() + 1);
  return S_OK;
}

BOOL PathAppendA(LPSTR pszPath, LPCSTR pszMore) {
  if (pszPath == nullptr || pszMore == nullptr) return FALSE;
  size_t base = strnlen(pszPath, MAX_PATH);
  if (base >= static_cast<size_t>(MAX_PATH)) return FALSE;
  while (*pszMore == '/') ++pszMore;
  size_t more = std::strlen(pszMore);
  bool separator = base > 0 && pszPath[base - 1] != '/' && more > 0;
  size_t total = base + (separator ? 1 : 0) + more;
  if (total + 1 > static_cast<size_t>(MAX_PATH)) return FALSE;
  if (separator) pszPath[base++] = '/';
  std::memcpy(pszPath + base, pszMore, more + 1);
  return TRUE;
}

BOOL PathIsDirectoryA(LPCSTR pszPath) {
  struct stat st {};
  if (pszPath == nullptr || stat(pszPath, &st) != 0) return FALSE;
  return S_ISDIR(st.st_mode) ? static_cast<BOOL>(FILE_ATTRIBUTE_DIRECTORY) : FALSE;
}

BOOL PathFileExistsA(LPCSTR pszPath) {
  struct stat st {};
  return pszPath != nullptr && stat(pszPath, &st) == 0 ? TRUE : FALSE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (lpPathName == nullptr) return FALSE;
  return mkdir(lpPathName, 0777) == 0 ? TRUE : FALSE;
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
  if (from == nullptr || to == nullptr) return FALSE;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return TRUE;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return FALSE;
  // The file system cannot rename without replacing. A hard link fails when
  // the destination exists, which keeps the no-replace promise for files.
  if (link(from, to) == 0) {
    if (unlink(from) == 0) return TRUE;
    unlink(to);
    return FALSE;
  }
  if (errno != EPERM) return FALSE;
  // Directories cannot be linked; check, then rename (a small race remains
  // only on file systems without the no-replace rename).
  struct stat st {};
  if (lstat(to, &st) == 0 || errno != ENOENT) return FALSE;
  return rename(from, to) == 0 ? TRUE : FALSE;
}

}  // extern "C"
