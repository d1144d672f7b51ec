// From a ProgID to a live object in a module loaded through the registry.
#include <string>

#include <gtest/gtest.h>

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/error_info.h"
#include "platform/com/registry.h"
#include "platform/com/tests/module/test_module.h"
#include "platform/com/tests/temp_home.h"

namespace {

// Creates the key path under root, with any missing parents, and stores value as its REG_SZ
// default value. cbData counts the terminator, so readers get the string back with its terminator.
// An ASSERT failure returns from this helper only, so the calling test is marked failed but keeps
// running.
void SetDefault(HKEY root, const std::string& path, const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

std::string ClsidText() {
  // kGuidStringLength + 1 bytes hold the braced text plus its terminator.
  char text[kGuidStringLength + 1];
  ComGuidToStringA(CLSID_TestAdder, text, sizeof text);
  return text;
}

class ComActivation : public ::testing::Test {
 protected:
  // Registers the test module per user, as a per-user registration would.
  void Register(const std::string& modulePath) {
    // The ProgID key's CLSID default names the class, and the class's InprocServer32 default names
    // the module. Both go under the user's classes, which HKEY_CLASSES_ROOT shows first.
    SetDefault(HKEY_CURRENT_USER, "Software\\Classes\\Test.Adder\\CLSID", ClsidText());
    SetDefault(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + ClsidText() + "\\InprocServer32", modulePath);
  }
  comrt_test::TempHome home_;
};

TEST(ComGuid, TextFormsRoundTrip) {
  EXPECT_EQ(ClsidText(), "{6A1C9E52-3B7D-4F0A-9C21-5E8D7B3A1F04}");
  OLECHAR wide[kGuidStringLength + 1];
  // The result counts the terminator when the buffer holds it. One character short, as at the next
  // check, it gives 0.
  EXPECT_EQ(StringFromGUID2(CLSID_TestAdder, wide, kGuidStringLength + 1), kGuidStringLength + 1);
  EXPECT_EQ(std::u16string(wide), u"{6A1C9E52-3B7D-4F0A-9C21-5E8D7B3A1F04}");
  EXPECT_EQ(StringFromGUID2(CLSID_TestAdder, wide, kGuidStringLength), 0);

  GUID g{};
  // Lowercase hex parses to the same GUID.
  ASSERT_EQ(CLSIDFromString(u"{6a1c9e52-3b7d-4f0a-9c21-5e8d7b3a1f04}", &g), S_OK);
  EXPECT_EQ(g, CLSID_TestAdder);
  // The rejected forms are missing braces, one digit short, a non-hex digit, a wrong separator,
  // trailing text and the empty string.
  for (const char* bad : {"6A1C9E52-3B7D-4F0A-9C21-5E8D7B3A1F04", "{6A1C9E52-3B7D-4F0A-9C21-5E8D7B3A1F0}",
                          "{6A1C9E52-3B7D-4F0A-9C21-5E8D7B3A1F0G}", "{6A1C9E52+3B7D-4F0A-9C21-5E8D7B3A1F04}",
                          "{6A1C9E52-3B7D-4F0A-9C21-5E8D7B3A1F04}x", ""}) {
    EXPECT_EQ(ComGuidFromStringA(bad, &g), CO_E_CLASSSTRING) << bad;
  }
  // Standard identifiers keep their well-known values.
  char text[kGuidStringLength + 1];
  ComGuidToStringA(IID_IDispatch, text, sizeof text);
  EXPECT_STREQ(text, "{00020400-0000-0000-C000-000000000046}");
  ComGuidToStringA(IID_IConnectionPointContainer, text, sizeof text);
  EXPECT_STREQ(text, "{B196B284-BAB4-101A-B69C-00AA00341D07}");
}

TEST_F(ComActivation, CreatesTheObjectThroughItsProgID) {
  Register(COMRT_TEST_MODULE_PATH);
  CLSID clsid{};
  // Key names compare without ASCII case, so "test.adder" finds the key registered as
  // "Test.Adder".
  ASSERT_EQ(CLSIDFromProgID(u"test.adder", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestAdder);

  ITestAdder* adder = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ITestAdder,
                             reinterpret_cast<void**>(&adder)),
            S_OK);
  LONG sum = 0;
  EXPECT_EQ(adder->Add(2, 40, &sum), S_OK);
  EXPECT_EQ(sum, 42);

  // One allocator and one error slot for module and client.
  comrt::Bstr name;
  ASSERT_EQ(adder->Name(name.Receive()), S_OK);
  EXPECT_EQ(name.Str(), u"adder");
  // Fail sets error info inside the module, and GetErrorInfo in the client reads that same slot
  // back.
  EXPECT_EQ(adder->Fail(u"went wrong"), E_FAIL);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  comrt::Bstr description;
  info->GetDescription(description.Receive());
  EXPECT_EQ(description.Ansi(), "went wrong");
  info->Release();
  // A count of 0 shows the client held the only reference.
  EXPECT_EQ(adder->Release(), 0u);

  // The factory itself, and the module stays loaded for a second creation.
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // Any non-null outer asks for aggregation, so the factory pointer itself serves as the outer,
  // and the factory refuses with CLASS_E_NOAGGREGATION.
  IUnknown* outer = reinterpret_cast<IUnknown*>(factory);
  void* p = nullptr;
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  factory->Release();
  IUnknown* unk = nullptr;
  // CLSCTX_ALL includes the in-process context, so the registered module is used again.
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  EXPECT_EQ(unk->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
  unk->Release();
}

TEST_F(ComActivation, ReportsWhatIsMissing) {
  CLSID clsid{};
  // Nothing is registered in this test, so a well-formed but unknown ProgID gives the same result
  // as an empty one. Only a null ProgID is an argument error.
  EXPECT_EQ(CLSIDFromProgID(u"Test.Adder", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromProgID(u"", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
  // p starts non-null to show that a failed creation clears the out pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);

  // A ProgID whose CLSID is not a GUID.
  SetDefault(HKEY_CURRENT_USER, "Software\\Classes\\Broken.ProgID\\CLSID", "not a guid");
  EXPECT_EQ(CLSIDFromProgID(u"Broken.ProgID", &clsid), CO_E_CLASSSTRING);

  // Module paths: relative, absent, and a library without DllGetClassObject
  // (this runtime itself).
  const struct {
    std::string path;
    HRESULT hr;
  } cases[] = {
      {"libcomrt_test_module.so", CO_E_DLLNOTFOUND},
      {home_.root() + "/absent.so", CO_E_DLLNOTFOUND},
      {COMRT_LIBRARY_PATH, CO_E_ERRORINDLL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each Register overwrites the same InprocServer32 default, so each case sees only its own
    // module path.
    Register(c.path);
    EXPECT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), c.hr);
  }
  Register(COMRT_TEST_MODULE_PATH);
  // Only an in-process server is registered, so asking for a local server alone finds no class.
  EXPECT_EQ(CoCreateInstance(CLSID_TestAdder, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  // This CLSID differs from CLSID_TestAdder only in the last byte (05 against the 04 shown at
  // 366). The test expects the registered module to load and then to answer
  // CLASS_E_CLASSNOTAVAILABLE for it.
  const CLSID other = {0x6A1C9E52, 0x3B7D, 0x4F0A, {0x9C, 0x21, 0x5E, 0x8D, 0x7B, 0x3A, 0x1F, 0x05}};
  SetDefault(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{6A1C9E52-3B7D-4F0A-9C21-5E8D7B3A1F05}\\InprocServer32",
             COMRT_TEST_MODULE_PATH);
  EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CLASS_E_CLASSNOTAVAILABLE);
}

}  // namespace
