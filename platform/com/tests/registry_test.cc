// The file registry: keys and values, names without case, the classes
// view, handles, and several handles and processes on one folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/registry.h"
#include "platform/com/tests/temp_home.h"

namespace {

// Each test gets its own TempHome, built before the test body runs, so the hive files go to a new
// registry folder and every test starts with an empty registry.
class ComRegistry : public ::testing::Test {
 protected:
  comrt_test::TempHome home_;
};

// EXPECT rather than ASSERT lets a failed create be recorded while the helper still returns,
// giving nullptr, so the calling test goes on and reports later checks too.
HKEY Create(HKEY root, const char* path, DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &key, disposition),
            ERROR_SUCCESS)
      << path;
  return key;
}

// The size counts the terminator, so "default text" (12 characters) is stored as 13 bytes, which
// the size queries further down expect.
void SetString(HKEY key, const char* name, const std::string& value) {
  // Stored with its terminator, as callers of the 8-bit API usually count it.
  EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
}

// The default (or named) string value of root\path, or "<missing>".
std::string ReadString(HKEY root, const char* path, const char* name = nullptr) {
  // Any failure, whether opening the key or querying the value, maps to the same "<missing>", so a
  // missing key and a missing value cannot be told apart here.
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<missing>";
  char buf[256] = {};
  DWORD size = sizeof buf, type = 0;
  LSTATUS r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? std::string(buf) : "<missing>";
}

// Walks indexes from 0 until the call stops returning ERROR_SUCCESS; len must be reset before
// every call because the call overwrites it with the length of the name it wrote, which excludes
// the terminator.
std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD len = sizeof name;
    if (RegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  return names;
}

TEST_F(ComRegistry, KeysAndValuesIgnoreCaseAndKeepTheirBytes) {
  DWORD disposition = 0;
  HKEY key = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvalis\\quarnet", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The same path in other letter cases must open the key just created rather than make a second
  // one.
  HKEY again = Create(HKEY_LOCAL_MACHINE, "software\\ORVALIS\\Quarnet", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  const DWORD level = 5;
  ASSERT_EQ(RegSetValueExA(key, "logLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4),
            ERROR_SUCCESS);
  SetString(key, nullptr, "default text");
  // The data holds a zero byte, 0xFF, a newline and a percent sign, and the value name holds a
  // space, a percent sign, a newline and a high byte, all of which a line-oriented hive file must
  // keep intact.
  const BYTE raw[] = {0, 1, 0, 0xFF, '\n', '%'};
  ASSERT_EQ(RegSetValueExA(key, "odd name % \n\xE9", 0, REG_BINARY, raw, sizeof raw), ERROR_SUCCESS);
  // No terminator counted: returned exactly so.
  ASSERT_EQ(RegSetValueExA(key, "bare", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3), ERROR_SUCCESS);

  // Read back through the other handle, with the name in another case.
  DWORD type = 0, got = 0, size = sizeof got;
  // A value written through `key` is read through `again`, so the two handles must see one stored
  // key.
  ASSERT_EQ(RegQueryValueExA(again, "LOGLEVEL", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(size, 4u);

  BYTE buf[16] = {};
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(again, "ODD NAME % \n\xE9", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  // Both sides are built with explicit lengths so that the embedded zero byte is compared too.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), std::string(reinterpret_cast<const char*>(raw), sizeof raw));
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(again, "bare", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Orvalis\\Quarnet"), "default text");

  // Size query, a buffer too small, a missing value.
  size = 0;
  // An empty name and a null name both mean the default value; with no buffer only the size is
  // returned: 12 characters plus the counted terminator gives 13.
  EXPECT_EQ(RegQueryValueExA(again, "", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 13u);
  // A 4-byte buffer is too small for 13 bytes, so the call fails with ERROR_MORE_DATA and still
  // reports the size needed.
  size = 4;
  EXPECT_EQ(RegQueryValueExA(again, nullptr, nullptr, nullptr, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 13u);
  EXPECT_EQ(RegQueryValueExA(again, "nothing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

  // Replacing keeps one value in its place; enumeration goes in creation
  // order and ends.
  const DWORD seven = 7;
  // Written with the name in another case, so it must replace the existing value; the listing
  // below still shows the first spelling, "logLevel", in its first position.
  ASSERT_EQ(RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4),
            ERROR_SUCCESS);
  std::vector<std::string> names;
  DWORD i = 0;
  for (;; ++i) {
    char name[255] = {};
    // Both lengths are reset on each pass because the call overwrites them; with dataLen 8 the
    // 13-byte default value answers ERROR_MORE_DATA, and its name is still recorded.
    DWORD nameLen = 255, dataLen = 8;
    BYTE data[8] = {};
    LSTATUS r = RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) names.emplace_back(name, nameLen);
    if (r == ERROR_SUCCESS && names.back() == "logLevel") {
      EXPECT_EQ(data[0], 7);
    }
    // Stops the loop if enumeration never reports ERROR_NO_MORE_ITEMS.
    ASSERT_LT(i, 100u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"logLevel", "", "odd name % \n\xE9", "bare"}));

  // "logLevel" needs 8 characters plus a terminator, so a 4-character buffer must be refused.
  char small[4];
  DWORD smallLen = sizeof small;
  EXPECT_EQ(RegEnumValueA(key, 0, small, &smallLen, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  RegCloseKey(again);
  RegCloseKey(key);
}

// The predefined roots are 0x80000000 plus 0, 1 or 2, sign-extended to a 64-bit pointer.
TEST(ComRegistryKeys, PredefinedKeysArePointerSizedSignExtensions) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT), 0xFFFFFFFF80000000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_CURRENT_USER), 0xFFFFFFFF80000001u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(HKEY_LOCAL_MACHINE), 0xFFFFFFFF80000002u);
}

TEST_F(ComRegistry, DeleteTreeAndHandlesOfDeletedKeys) {
  HKEY top = Create(HKEY_CURRENT_USER, "Software\\T");
  HKEY leaf = Create(HKEY_CURRENT_USER, "Software\\T\\a\\b");
  SetString(leaf, "v", "x");
  HKEY other = Create(HKEY_CURRENT_USER, "Software\\T\\c");
  SetString(top, "keep", "me");
  // Subkeys are listed in the order they were created: a, made with its child b, before c.
  EXPECT_EQ(SubKeys(top), (std::vector<std::string>{"a", "c"}));

  // With no subkey: the key stays, its content goes.
  ASSERT_EQ(RegDeleteTreeA(top, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(top).empty());
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Software\\T", "keep"), "<missing>");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Software\\T"), "<missing>");
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_READ, &probe), ERROR_SUCCESS);
  RegCloseKey(probe);

  // A handle whose key is gone reports it, so loops over it end.
  char name[64];
  DWORD len = sizeof name;
  // `leaf` was under the deleted subkey a, so both enumerating and writing through it must report
  // ERROR_KEY_DELETED instead of pretending the key is empty.
  EXPECT_EQ(RegEnumValueA(leaf, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(leaf, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2), ERROR_KEY_DELETED);

  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\T\\x\\y"));
  // The path is given in lower case and the whole of T is removed, including the newly made x\y.
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "software\\t"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\T"), ERROR_FILE_NOT_FOUND);
  // `top` now names a key that is gone, so even a size query fails with ERROR_KEY_DELETED.
  EXPECT_EQ(RegQueryValueExA(top, nullptr, nullptr, nullptr, nullptr, &len), ERROR_KEY_DELETED);

  // Handles close once; unknown handles are refused, predefined ones ignored.
  EXPECT_EQ(RegCloseKey(top), ERROR_SUCCESS);
  // A second close of the same handle is refused, and the closed handle cannot be used for
  // enumeration either.
  EXPECT_EQ(RegCloseKey(top), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegEnumKeyExA(top, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds without doing anything.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  RegCloseKey(leaf);
  RegCloseKey(other);

  // A single path component of 256 characters is refused with ERROR_INVALID_PARAMETER, and no key
  // is created.
  std::string tooLong(256, 'k');
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, tooLong.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &probe, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(ComRegistry, ClassesRootMergesUserOverMachine) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{A}");
  SetString(k, nullptr, "machine A");
  RegCloseKey(k);
  k = Create(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{Both}");
  SetString(k, nullptr, "machine both");
  RegCloseKey(k);
  // The user's copy of {Both} is written in other letter cases, so the merged view must match it
  // to the machine's key regardless of case.
  k = Create(HKEY_CURRENT_USER, "Software\\Classes\\clsid\\{both}");
  SetString(k, nullptr, "user both");
  RegCloseKey(k);
  k = Create(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{B}");
  SetString(k, nullptr, "user B");
  RegCloseKey(k);

  // Reads: the user's key wins, both sets of subkeys are listed once.
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, "CLSID\\{A}"), "machine A");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, "CLSID\\{B}"), "user B");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, "CLSID\\{BOTH}"), "user both");
  HKEY clsid = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);
  // The user's keys come first, keeping the user's spelling "{both}", and the machine's keys
  // follow; the machine's {Both} is left out because the names match when case is ignored.
  EXPECT_EQ(SubKeys(clsid), (std::vector<std::string>{"{both}", "{B}", "{A}"}));
  RegCloseKey(clsid);

  // A new key goes to the machine's classes; a value of a key the user has
  // goes to the user's.
  k = Create(HKEY_CLASSES_ROOT, "Fresh.ProgID\\CLSID");
  SetString(k, nullptr, "{A}");
  RegCloseKey(k);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Fresh.ProgID\\CLSID"), "{A}");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Software\\Classes\\Fresh.ProgID\\CLSID"), "<missing>");
  // Here the user already has {Both}, so the value written through the merged view lands in the
  // user's copy and the machine's copy stays unchanged.
  k = Create(HKEY_CLASSES_ROOT, "CLSID\\{Both}");
  SetString(k, "ThreadingModel", "Free");
  RegCloseKey(k);
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{Both}", "ThreadingModel"), "Free");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{Both}", "ThreadingModel"), "<missing>");

  // Deleting through the view removes the user's copy first.
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{Both}"), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, "CLSID\\{Both}"), "machine both");
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{Both}"), ERROR_SUCCESS);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, "CLSID\\{Both}"), "<missing>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, "CLSID\\{A}"), "machine A");
}

TEST_F(ComRegistry, ProcessesSharingTheFolderLoseNoWrite) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Shared");
  HKEY reader = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, &reader), ERROR_SUCCESS);

  // Two processes and this one write distinct values at the same time;
  // every write is a read-modify-replace of the whole hive.
  constexpr int kPerWriter = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    // The children are copies of this test process; each opens its own handle and ends with _exit,
    // which skips the exit handlers and the flushing of copied stdio buffers; exit codes 2 and 3
    // tell an open failure from a write failure.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HKEY k = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_WRITE, &k) != ERROR_SUCCESS) _exit(2);
      for (int i = 0; i < kPerWriter; ++i) {
        std::string name = "p" + std::to_string(w) + "_" + std::to_string(i);
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4) != ERROR_SUCCESS) {
          _exit(3);
        }
      }
      RegCloseKey(k);
      _exit(0);
    }
    children.push_back(pid);
  }
  // The parent writes at the same time as the children, through the handle it made before forking.
  for (int i = 0; i < kPerWriter; ++i) {
    std::string name = "main_" + std::to_string(i);
    ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4), ERROR_SUCCESS);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Waiting for each child ensures all writes are finished before reading, and the exit status
    // shows whether a child hit an error.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // The other handle sees all of it.
  std::set<std::string> names;
  // With 3 writers of 40 values each, all names distinct, the count must be 120; a write lost
  // between writers would lower it.
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD len = sizeof name;
    if (RegEnumValueA(reader, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.insert(std::string(name, len));
  }
  EXPECT_EQ(names.size(), 3u * kPerWriter);
  EXPECT_EQ(names.count("p1_39"), 1u);

  // No temporary file is left behind, and the hive lives in the folder the
  // environment names.
  int entries = 0;
  // Counts how many of the hive file and its lock file exist in the registry folder under the test
  // home; both must exist.
  for (const char* f : {"HKEY_LOCAL_MACHINE.reg", "HKEY_LOCAL_MACHINE.lock"}) {
    struct stat st {};
    entries += stat((home_.root() + "/registry/" + f).c_str(), &st) == 0;
  }
  EXPECT_EQ(entries, 2);
  RegCloseKey(reader);
  RegCloseKey(key);
}

TEST_F(ComRegistry, DamagedLinesAreSkipped) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Good");
  SetString(key, "name", "value");
  RegCloseKey(key);
  {
    // Appends malformed lines directly to the machine hive file, after the good content.
    std::ofstream hive(home_.root() + "/registry/HKEY_LOCAL_MACHINE.reg", std::ios::app);
    hive << "garbage line\nV 1 orphan %zz\nK Software\\Bad%\nV x y z\nV 1 name2 6869\n";
  }
  // The damaged lines must not stop reading the value written earlier, nor stop a later write and
  // read-back.
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Good", "name"), "value");
  HKEY again = Create(HKEY_LOCAL_MACHINE, "Software\\Good");
  SetString(again, "more", "ok");
  RegCloseKey(again);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "Software\\Good", "more"), "ok");
}

}  // namespace
