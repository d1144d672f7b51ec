// Registration as a setup tool drives it: the module's exports, loaded with
// dlopen, writing into a private registry folder.
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using server_test::GuidText;
using server_test::ModuleExports;
using server_test::RegKeyExists;
using server_test::RegString;

// The GUID texts used in key paths and values, built by the same helper the lookups use.
const std::string kClsid = GuidText(CLSID_KvServer);
const std::string kLibid = GuidText(LIBID_QuarNET4Lib);
const std::string kClassKey = "CLSID\\" + kClsid;

// realpath turns the module path into the absolute form compared with the InprocServer32 value. If
// it fails, the configured path is used unchanged.
std::string ModuleRealPath() {
  char resolved[PATH_MAX];
  return realpath(QUARNET4_MODULE_PATH, resolved) ? resolved : QUARNET4_MODULE_PATH;
}

struct Entry {
  std::string key;
  const char* name;  // null: the default value
  std::string value;
};

// Paths are relative to a Software\\Classes root. Twelve fixed entries describe the two ProgIDs
// and the class key, followed by one Interface key per interface whose default value is the
// interface's name.
std::vector<Entry> ExpectedEntries() {
  std::string module = ModuleRealPath();
  std::vector<Entry> entries = {
      {"QuarNET4.KvServer", nullptr, "KvServer Class"},
      {"QuarNET4.KvServer\\CLSID", nullptr, kClsid},
      {"QuarNET4.KvServer\\CurVer", nullptr, "QuarNET4.KvServer.1"},
      {"QuarNET4.KvServer.1", nullptr, "KvServer Class"},
      {"QuarNET4.KvServer.1\\CLSID", nullptr, kClsid},
      {kClassKey, nullptr, "KvServer Class"},
      {kClassKey + "\\ProgID", nullptr, "QuarNET4.KvServer.1"},
      {kClassKey + "\\VersionIndependentProgID", nullptr, "QuarNET4.KvServer"},
      {kClassKey + "\\InprocServer32", nullptr, module},
      {kClassKey + "\\InprocServer32", "ThreadingModel", "Free"},
      {kClassKey + "\\TypeLib", nullptr, kLibid},
      {kClassKey + "\\Version", nullptr, "1.0"},
  };
  // Each registered interface, paired with the name its Interface key must hold as its default
  // value.
  const std::pair<const IID*, const char*> interfaces[] = {
      {&IID_IKvServer, "IKvServer"}, {&IID_IQuarNetVersion, "IQuarNetVersion"}, {&DIID__IKvClient, "_IKvClient"}};
  for (const auto& [iid, name] : interfaces) {
    std::string key = "Interface\\" + GuidText(*iid);
    entries.push_back({key, nullptr, name});
  }
  return entries;
}

// Every entry under the given classes key; an empty list when none is there.
void ExpectRegisteredUnder(HKEY root) {
  // RegString gives nullopt when the key or value is missing or is not REG_SZ, so a missing entry
  // fails as a mismatch against the expected text.
  for (const Entry& e : ExpectedEntries()) {
    EXPECT_EQ(RegString(root, "Software\\Classes\\" + e.key, e.name), e.value) << e.key;
  }
  // Programmable is checked only for existence; no value under it is compared.
  EXPECT_TRUE(RegKeyExists(root, "Software\\Classes\\" + kClassKey + "\\Programmable"));
}

// Only the existence of each key is checked, so a key left behind with any content still fails.
void ExpectNothingUnder(HKEY root) {
  for (const Entry& e : ExpectedEntries()) {
    EXPECT_FALSE(RegKeyExists(root, "Software\\Classes\\" + e.key)) << e.key;
  }
}

// TempHome points the registry into a fresh folder for each test, so every test starts from an
// empty registry. ModuleExports::Get loads the module once per process.
class Registration : public testing::Test {
 protected:
  server_test::TempHome home_;
  const ModuleExports& module_ = ModuleExports::Get();
};

TEST_F(Registration, MachineWideWritesEveryKey) {
  // No DllInstall call comes first, so registration goes machine-wide.
  ASSERT_EQ(module_.DllRegisterServer(), S_OK);
  ExpectRegisteredUnder(HKEY_LOCAL_MACHINE);
  ExpectNothingUnder(HKEY_CURRENT_USER);
  // A client finds the class and the interfaces through the merged view.
  CLSID clsid{};
  // CLSIDFromProgID reads through HKEY_CLASSES_ROOT, which resolves the ProgIDs written under
  // HKEY_LOCAL_MACHINE.
  EXPECT_EQ(CLSIDFromProgID(OLESTR("QuarNET4.KvServer"), &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KvServer);
  EXPECT_EQ(CLSIDFromProgID(OLESTR("QuarNET4.KvServer.1"), &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KvServer);
  // The same merged view serves Interface keys read through HKEY_CLASSES_ROOT.
  EXPECT_EQ(RegString(HKEY_CLASSES_ROOT, "Interface\\" + GuidText(IID_IKvServer)), "IKvServer");
  // The module holds no type library to load: no entry points at it.
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\TypeLib\\" + kLibid));
  EXPECT_FALSE(
      RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\Interface\\" + GuidText(IID_IKvServer) + "\\TypeLib"));
}

TEST_F(Registration, UnregisterRemovesEveryKeyButTheClassRoot) {
  // An unrelated class under CLSID must survive, showing that unregistering removes only this
  // class's subtree and leaves the CLSID key itself.
  server_test::RegSetString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}",
                            nullptr, "another class");
  // What an earlier build registered for its type library goes too.
  server_test::RegSetString(HKEY_LOCAL_MACHINE, "Software\\Classes\\TypeLib\\" + kLibid + "\\1.0\\0\\win64", nullptr,
                            "old.so");
  ASSERT_EQ(module_.DllRegisterServer(), S_OK);
  ASSERT_EQ(module_.DllUnregisterServer(), S_OK);
  ExpectNothingUnder(HKEY_LOCAL_MACHINE);
  // The TypeLib tree planted before registering is removed as well, even though registration
  // writes none.
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\TypeLib\\" + kLibid));
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID"));
  EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}"),
            "another class");
  CLSID clsid{};
  // Once the entries are gone, the ProgID lookup fails with CO_E_CLASSSTRING.
  EXPECT_EQ(CLSIDFromProgID(OLESTR("QuarNET4.KvServer"), &clsid), CO_E_CLASSSTRING);
  // Unregistering what is not registered is no failure.
  EXPECT_EQ(module_.DllUnregisterServer(), S_OK);
}

TEST_F(Registration, RegisteringAgainReplacesTheClassKey) {
  std::string classes = "Software\\Classes\\";
  // Stale keys under the class key, including one nested under Programmable, must be gone after
  // registering again. Registration therefore replaces the whole class key rather than adding to
  // it.
  server_test::RegSetString(HKEY_LOCAL_MACHINE, classes + kClassKey + "\\Stale", nullptr, "x");
  server_test::RegSetString(HKEY_LOCAL_MACHINE, classes + kClassKey + "\\Programmable\\Stale", nullptr, "x");
  // A key under the version-independent ProgID must survive, so only the class key is replaced
  // wholesale.
  server_test::RegSetString(HKEY_LOCAL_MACHINE, classes + "QuarNET4.KvServer\\Kept", nullptr, "x");
  ASSERT_EQ(module_.DllRegisterServer(), S_OK);
  // Registering twice in a row must succeed and leave the same entries.
  ASSERT_EQ(module_.DllRegisterServer(), S_OK);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, classes + kClassKey + "\\Stale"));
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, classes + kClassKey + "\\Programmable\\Stale"));
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, classes + "QuarNET4.KvServer\\Kept"));
  ExpectRegisteredUnder(HKEY_LOCAL_MACHINE);
}

TEST_F(Registration, InstallFalseUnregisters) {
  // DllInstall with TRUE registers like DllRegisterServer, and with FALSE it unregisters. A null
  // command line keeps registration machine-wide.
  ASSERT_EQ(module_.DllInstall(TRUE, nullptr), S_OK);
  ExpectRegisteredUnder(HKEY_LOCAL_MACHINE);
  ASSERT_EQ(module_.DllInstall(FALSE, nullptr), S_OK);
  ExpectNothingUnder(HKEY_LOCAL_MACHINE);
}

TEST_F(Registration, PerUserSwitchStaysOn) {
  // The "user" command line moves registration under HKEY_CURRENT_USER.
  ASSERT_EQ(module_.DllInstall(TRUE, OLESTR("user")), S_OK);
  ExpectRegisteredUnder(HKEY_CURRENT_USER);
  // After the switch, DllUnregisterServer also works on HKEY_CURRENT_USER.
  ASSERT_EQ(module_.DllUnregisterServer(), S_OK);
  ExpectNothingUnder(HKEY_CURRENT_USER);
  // No command line now, but the process stays per-user.
  ASSERT_EQ(module_.DllInstall(TRUE, nullptr), S_OK);
  ASSERT_EQ(module_.DllRegisterServer(), S_OK);
  ExpectRegisteredUnder(HKEY_CURRENT_USER);
  ExpectNothingUnder(HKEY_LOCAL_MACHINE);
  CLSID clsid{};
  // Per-user entries are also found through the merged HKEY_CLASSES_ROOT view.
  EXPECT_EQ(CLSIDFromProgID(OLESTR("QuarNET4.KvServer"), &clsid), S_OK);
}

struct CommandLineCase {
  const char* name;
  const char16_t* commandLine;
  bool perUser;
};

// gtest prints a parameter through PrintTo, so a failure shows the case's name instead of raw
// bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class InstallCommandLine : public Registration, public testing::WithParamInterface<CommandLineCase> {};

TEST_P(InstallCommandLine, SwitchesToPerUserOnlyForUser) {
  ASSERT_EQ(module_.DllInstall(TRUE, GetParam().commandLine), S_OK);
  ExpectRegisteredUnder(GetParam().perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE);
  ExpectNothingUnder(GetParam().perUser ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER);
}

// Names each instance after its case, for example
// CommandLines/InstallCommandLine.SwitchesToPerUserOnlyForUser/Upper.
std::string CommandLineName(const testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; }

// Only the whole word "user" switches, in any letter case. "users", "use", an empty string and
// null all stay machine-wide.
INSTANTIATE_TEST_SUITE_P(CommandLines, InstallCommandLine,
                         testing::Values(CommandLineCase{"Lower", OLESTR("user"), true},
                                         CommandLineCase{"Upper", OLESTR("USER"), true},
                                         CommandLineCase{"Mixed", OLESTR("User"), true},
                                         CommandLineCase{"Longer", OLESTR("users"), false},
                                         CommandLineCase{"Shorter", OLESTR("use"), false},
                                         CommandLineCase{"Empty", OLESTR(""), false},
                                         CommandLineCase{"Null", nullptr, false}),
                         CommandLineName);

}  // namespace
