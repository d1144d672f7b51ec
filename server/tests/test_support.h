// Helpers of the server's tests: a private home folder per test, files,
// the module's exports as a client loads them, and registry reads.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/comrt.h"
#include "quarnet4/kvserver.h"

namespace server_test {

// A fresh folder per test standing in for the user's home: the registry,
// the local application data and HOME point into it. Removed afterwards.
class TempHome {
 public:
  TempHome() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/quarnet4-XXXXXX";
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
    setenv("HOME", root_.c_str(), 1);
    setenv("QUARNET_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  std::string DataHome() const { return root_ + "/data"; }
  std::string Profile() const { return root_ + "/data/Orvalis"; }

 private:
  std::string root_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The module's exports, loaded as a registration tool loads them.
struct ModuleExports {
  HRESULT (*DllCanUnloadNow)();
  HRESULT (*DllGetClassObject)(REFCLSID, REFIID, void**);
  HRESULT (*DllRegisterServer)();
  HRESULT (*DllUnregisterServer)();
  HRESULT (*DllInstall)(BOOL, const OLECHAR*);

  static const ModuleExports& Get() {
    static ModuleExports exports = Load();
    return exports;
  }

 private:
  static ModuleExports Load() {
    void* handle = dlopen(QUARNET4_MODULE_PATH, RTLD_NOW);
    if (!handle) ADD_FAILURE() << dlerror();
    ModuleExports e{};
    auto get = [&](const char* name) {
      void* p = handle ? dlsym(handle, name) : nullptr;
      if (!p) ADD_FAILURE() << "missing export " << name;
      return p;
    };
    e.DllCanUnloadNow = reinterpret_cast<HRESULT (*)()>(get("DllCanUnloadNow"));
    e.DllGetClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(get("DllGetClassObject"));
    e.DllRegisterServer = reinterpret_cast<HRESULT (*)()>(get("DllRegisterServer"));
    e.DllUnregisterServer = reinterpret_cast<HRESULT (*)()>(get("DllUnregisterServer"));
    e.DllInstall = reinterpret_cast<HRESULT (*)(BOOL, const OLECHAR*)>(get("DllInstall"));
    return e;
  }
};

inline std::string GuidText(REFGUID guid) {
  char text[kGuidStringLength + 1] = {};
  ComGuidToStringA(guid, text, sizeof(text));
  return text;
}

// A string value of a registry key, or nothing when the key or the value
// does not exist. name null: the default value.
inline std::optional<std::string> RegString(HKEY root, const std::string& path, const char* name = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char data[1024] = {};
  DWORD size = sizeof(data) - 1;
  DWORD type = 0;
  LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::string(data);
}

inline bool RegKeyExists(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

inline void RegSetDword(HKEY root, const std::string& path, const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void RegSetString(HKEY root, const std::string& path, const char* name, const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The thread's error object, taken out of the slot: description, source
// and GUID. Nothing when the slot is empty.
struct ThreadError {
  std::string description;
  std::string source;
  GUID guid;
};

inline std::optional<ThreadError> TakeThreadError() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return std::nullopt;
  ThreadError e{};
  comrt::Bstr description, source;
  info->GetDescription(description.Receive());
  info->GetSource(source.Receive());
  info->GetGUID(&e.guid);
  info->Release();
  e.description = description.Ansi();
  e.source = source.Ansi();
  return e;
}

// Releases a COM pointer at the end of its scope.
using comrt::ComPtr;

}  // namespace server_test
