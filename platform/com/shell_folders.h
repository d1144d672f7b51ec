// Well-known folders and small path helpers.
//
// Paths are 8-bit and use "/" as the separator. MAX_PATH (260 bytes with the
// terminator) bounds every path these functions produce.
//
// On Windows these are the system's (shlobj.h, shlwapi.h: shell32 and
// shlwapi), and paths use "\\".
#pragma once

#include "platform/com/com_types.h"

#if defined(_WIN32)

#include <shlobj.h>
#include <shlwapi.h>

#else  // the stand-in

inline constexpr int MAX_PATH = 260;

// Folder identifiers understood by SHGetFolderPathA.
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;

inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;

extern "C" {

// Writes the folder's path (no trailing "/") into `pszPath`, which holds
// MAX_PATH bytes. Only CSIDL_LOCAL_APPDATA is known: $XDG_DATA_HOME when it
// is an absolute path, else $HOME/.local/share (the home folder from the
// password database when $HOME is unset). The folder and its parents are
// created when missing (mode 0700). E_INVALIDARG for another folder or a
// null buffer, E_FAIL when no home is known, the path does not fit or the
// folder cannot be created. `hwnd`, `hToken` and `dwFlags` are ignored.
COMRT_API HRESULT SHGetFolderPathA(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                   LPSTR pszPath);

// Appends `pszMore` to the path in `pszPath` (MAX_PATH bytes), with one "/"
// between them. FALSE, with the path unchanged, when the result would not
// fit or an argument is null.
COMRT_API BOOL PathAppendA(LPSTR pszPath, LPCSTR pszMore);

// FILE_ATTRIBUTE_DIRECTORY when the path names a directory (following
// symbolic links), else FALSE.
COMRT_API BOOL PathIsDirectoryA(LPCSTR pszPath);

// TRUE when something exists at the path.
COMRT_API BOOL PathFileExistsA(LPCSTR pszPath);

// Creates one directory (its parent must exist) with the default mode
// (0777 less the umask). FALSE when it exists already or cannot be made.
COMRT_API BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// Renames a file or a directory, never replacing an existing destination:
// FALSE when `lpNewFileName` exists or the move fails (also across file
// systems, where nothing is copied).
COMRT_API BOOL MoveFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName);

}  // extern "C"

#endif  // _WIN32
