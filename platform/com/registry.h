// The registry: a tree of keys holding typed values, kept in files.
//
// Storage. Each hive (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER) is one text file
// in the folder named by $QUARNET_REGISTRY_DIR, else
// $XDG_CONFIG_HOME/quarnet/registry, else ~/.config/quarnet/registry (the
// folder is created on the first write). Every change is made under an
// exclusive lock on the hive's lock file, written to a temporary file and
// renamed over the hive, so several processes may share one folder: readers
// always see a whole hive, and a handle reads the files afresh, so it sees
// what other handles and processes wrote before.
//
// Names. Key names compare without regard to ASCII case and keep the case
// they were created with; value names likewise. "\" separates key names;
// a key name is at most 255 bytes. The empty value name (or a null one) is
// the key's default value.
//
// Values are stored as given: the type and the exact bytes (an 8-bit string
// is stored with whatever terminator the caller counted in cbData, and
// returned the same way).
//
// HKEY_CLASSES_ROOT is a view over two keys: the user's classes
// (HKEY_CURRENT_USER\Software\Classes) over the machine's
// (HKEY_LOCAL_MACHINE\Software\Classes).
//   - Opening a key finds it in either; the subkeys listed are those of both
//     (the user's first), the values those of the user's key when it exists
//     there, else the machine's.
//   - Values are written to the user's key when it exists, else to the
//     machine's; a new key is created under the machine's classes unless it
//     already exists under the user's.
//   - RegDeleteTreeA removes the user's copy when there is one, else the
//     machine's.
// Access masks are accepted and not enforced (the files' own permissions
// protect the folder). Handles other than the predefined keys must be
// closed with RegCloseKey; a closed or unknown handle gives
// ERROR_INVALID_HANDLE, and a key deleted behind an open handle gives
// ERROR_KEY_DELETED.
//
// On Windows this is the system's registry (winreg.h, advapi32).
#pragma once

#include "platform/com/com_types.h"

#if defined(_WIN32)

#include <winreg.h>

#else  // the stand-in

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

// The predefined keys: the 32-bit values sign-extended to pointer size.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000u))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001u))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u))))

// Results (Win32 error codes).
inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_PATH_NOT_FOUND = 3;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
inline constexpr LSTATUS ERROR_BADDB = 1009;
inline constexpr LSTATUS ERROR_BADKEY = 1010;
inline constexpr LSTATUS ERROR_CANTREAD = 1012;
inline constexpr LSTATUS ERROR_CANTWRITE = 1013;
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Options and dispositions of RegCreateKeyExA.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Access masks (accepted, not enforced).
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

extern "C" {

// Opens `lpSubKey` under `hKey`, creating it (and missing keys on the way)
// when absent. `*lpdwDisposition` (optional) tells which happened.
COMRT_API LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                  DWORD dwOptions, REGSAM samDesired,
                                  LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                  LPDWORD lpdwDisposition);

// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist. A null
// or empty `lpSubKey` gives a new handle to `hKey` itself.
COMRT_API LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                PHKEY phkResult);

// RegOpenKeyExA with full access.
COMRT_API LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);

// Stores `cbData` bytes of type `dwType` under the name `lpValueName`
// (null or "" = the default value), replacing any value of that name.
COMRT_API LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                 const BYTE* lpData, DWORD cbData);

// Reads a value. `lpType` and `lpData` are optional; with `lpData` null,
// `*lpcbData` receives the size. A buffer too small gives ERROR_MORE_DATA
// with the size needed in `*lpcbData`. ERROR_FILE_NOT_FOUND when the value
// does not exist.
COMRT_API LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// The value at position `dwIndex` (0-based, in the order of creation):
// `*lpcchValueName` holds the name buffer's size in bytes on entry and the
// name's length on return. ERROR_NO_MORE_ITEMS past the last value;
// ERROR_MORE_DATA when the name or the data does not fit.
COMRT_API LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName,
                                LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                LPBYTE lpData, LPDWORD lpcbData);

// The subkey at position `dwIndex` (0-based), with the same conventions.
// Keys have no class here: `lpClass` receives "" and `lpftLastWriteTime`
// zero when given.
COMRT_API LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                                LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                                PFILETIME lpftLastWriteTime);

// Removes `lpSubKey` with all its subkeys and values; with a null
// `lpSubKey`, removes the subkeys and values of `hKey` and keeps the key.
// ERROR_FILE_NOT_FOUND when the key does not exist.
COMRT_API LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

// Closes a handle. Closing a predefined key does nothing.
COMRT_API LSTATUS RegCloseKey(HKEY hKey);

}  // extern "C"

#endif  // _WIN32
