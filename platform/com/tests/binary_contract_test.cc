// What a client outside this build relies on: the runtime's export list,
// text of numbers that does not depend on the process's locale, and
// objects that are not C++ objects (a client written in C).
#include <elf.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/com/bstr.h"
#include "platform/com/error_info.h"
#include "platform/com/variant.h"

namespace {

// The defined, exported symbols of a shared library's dynamic symbol table.
std::set<std::string> DynamicExports(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return names;
  auto section = [&](size_t index) {
    Elf64_Shdr s{};
    size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
    if (index < header.e_shnum && at + sizeof s <= file.size()) std::memcpy(&s, file.data() + at, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM || symbols.sh_entsize != sizeof(Elf64_Sym)) continue;
    Elf64_Shdr strings = section(symbols.sh_link);
    for (size_t at = symbols.sh_offset; at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size &&
                                         at + sizeof(Elf64_Sym) <= file.size();
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + at, sizeof sym);
      unsigned bind = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL) continue;
      if (ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT) continue;
      size_t name = strings.sh_offset + sym.st_name;
      if (sym.st_name == 0 || name >= file.size()) continue;
      names.insert(std::string(file.data() + name, strnlen(file.data() + name, file.size() - name)));
    }
  }
  return names;
}

TEST(ComBinaryContract, ExportsAreTheRuntimeFunctionsOnly) {
  const std::set<std::string> expected = {
      "CLSIDFromProgID", "CLSIDFromString", "CoCreateInstance", "CoGetClassObject", "ComBstrFromAnsi",
      "ComGuidFromStringA", "ComGuidToStringA", "ComHResultText", "ComWideToAnsi", "CreateDirectoryA",
      "CreateErrorInfo", "GetErrorInfo", "GetSystemTime", "MoveFileA", "PathAppendA", "PathFileExistsA",
      "PathIsDirectoryA", "RegCloseKey", "RegCreateKeyExA", "RegDeleteTreeA", "RegEnumKeyExA", "RegEnumValueA",
      "RegOpenKeyA", "RegOpenKeyExA", "RegQueryValueExA", "RegSetValueExA", "SHGetFolderPathA", "SetErrorInfo",
      "StringFromGUID2", "SysAllocString", "SysAllocStringLen", "SysFreeString", "SysStringByteLen",
      "SysStringLen", "SystemTimeToVariantTime", "VariantChangeType", "VariantClear", "VariantCopy",
      "VariantCopyInd", "VariantInit", "VariantTimeToSystemTime",
  };
  std::set<std::string> exported = DynamicExports(COMRT_LIBRARY_PATH);
  ASSERT_FALSE(exported.empty()) << "no dynamic symbols read from " << COMRT_LIBRARY_PATH;
  std::set<std::string> unexpected, missing;
  for (const std::string& name : exported) {
    if (!expected.count(name)) unexpected.insert(name);
  }
  for (const std::string& name : expected) {
    if (!exported.count(name)) missing.insert(name);
  }
  std::string report;
  for (const std::string& name : unexpected) report += " +" + name;
  for (const std::string& name : missing) report += " -" + name;
  EXPECT_TRUE(report.empty()) << report;
}

// A numeric locale whose decimal point is a comma: one the machine has, or
// one compiled for this test into a private folder. Null when neither works.
class CommaLocale {
 public:
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8", "de_DE"}) {
      if (Open(name)) return;
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/comrt-locale-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    folder_ = pattern;
    std::string command = "localedef -i de_DE -f UTF-8 -c '" + folder_ + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(folder_ + "/de_DE.UTF-8/LC_NUMERIC")) return;
    setenv("LOCPATH", folder_.c_str(), 1);
    Open("de_DE.UTF-8");
  }
  ~CommaLocale() {
    if (locale_) freelocale(locale_);
    if (!folder_.empty()) {
      unsetenv("LOCPATH");
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }
  locale_t get() const { return locale_; }

 private:
  bool Open(const char* name) {
#if defined(__SANITIZE_ADDRESS__)
    // The C library keeps the search path of a LOCPATH locale for good.
    __lsan_disable();
    locale_t l = newlocale(LC_NUMERIC_MASK, name, nullptr);
    __lsan_enable();
#else
    locale_t l = newlocale(LC_NUMERIC_MASK, name, nullptr);
#endif
    if (!l) return false;
    if (std::strcmp(nl_langinfo_l(RADIXCHAR, l), ",") != 0) {
      freelocale(l);
      return false;
    }
    locale_ = l;
    return true;
  }

  locale_t locale_ = nullptr;
  std::string folder_;
};

TEST(ComBinaryContract, NumbersBecomeTextInTheCLocale) {
  CommaLocale comma;
  if (!comma.get()) GTEST_SKIP() << "no locale with a decimal comma can be made here";
  locale_t previous = uselocale(comma.get());
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");  // the locale is in force for this thread

  struct Case {
    const char* name;
    VARTYPE vt;
    double value;
    const char16_t* text;
  };
  const Case cases[] = {
      {"r8", VT_R8, 1.5, u"1.5"},
      {"r8 negative", VT_R8, -1234.0625, u"-1234.0625"},
      {"r8 fifteen digits", VT_R8, 0.1 + 0.2, u"0.3"},
      {"r8 exponent", VT_R8, 1e20, u"1E+20"},
      {"r8 small", VT_R8, 1.25e-7, u"1.25E-07"},
      {"r4", VT_R4, 0.25, u"0.25"},
      {"r4 seven digits", VT_R4, 3.14159274, u"3.141593"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    src.vt = c.vt;
    if (c.vt == VT_R4) {
      src.fltVal = static_cast<float>(c.value);
    } else {
      src.dblVal = c.value;
    }
    ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), S_OK);
    EXPECT_EQ(std::u16string(dst.bstrVal), c.text);
    // And back: text is read in the C locale too.
    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(VariantChangeType(&back, &dst, 0, VT_R8), S_OK);
    EXPECT_NEAR(back.dblVal, c.value, std::abs(c.value) * 1e-6);
    VariantClear(&dst);
  }
  uselocale(previous);
}

// An object as a C client builds one: a struct whose first member points at
// a table of plain functions. What precedes the table is not C++ type
// information (here two null words), so a check of the object's dynamic C++
// type must not be made on it.
struct CObject;
struct CObjectTable {
  void* notTypeInformation[2];
  HRESULT (*QueryInterface)(CObject*, REFIID, void**);
  ULONG (*AddRef)(CObject*);
  ULONG (*Release)(CObject*);
  HRESULT (*GetGUID)(CObject*, GUID*);
  HRESULT (*GetSource)(CObject*, BSTR*);
  HRESULT (*GetDescription)(CObject*, BSTR*);
  HRESULT (*GetHelpFile)(CObject*, BSTR*);
  HRESULT (*GetHelpContext)(CObject*, DWORD*);
};
struct CObject {
  void* const* table;
  int refs;
};

HRESULT CQueryInterface(CObject* self, REFIID riid, void** ppv) {
  if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
    *ppv = self;
    ++self->refs;
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
ULONG CAddRef(CObject* self) { return static_cast<ULONG>(++self->refs); }
ULONG CRelease(CObject* self) { return static_cast<ULONG>(--self->refs); }
HRESULT CGetGUID(CObject*, GUID* guid) {
  *guid = GUID_NULL;
  return S_OK;
}
HRESULT CGetSource(CObject*, BSTR* text) {
  *text = SysAllocString(u"c source");
  return S_OK;
}
HRESULT CGetDescription(CObject*, BSTR* text) {
  *text = SysAllocString(u"c description");
  return S_OK;
}
HRESULT CGetHelpFile(CObject*, BSTR* text) {
  *text = nullptr;
  return S_OK;
}
HRESULT CGetHelpContext(CObject*, DWORD* context) {
  *context = 0;
  return S_OK;
}

const CObjectTable kCTable = {{nullptr, nullptr}, CQueryInterface, CAddRef, CRelease, CGetGUID,
                              CGetSource,         CGetDescription, CGetHelpFile, CGetHelpContext};

TEST(ComBinaryContract, ObjectsMadeInC) {
  CObject object{reinterpret_cast<void* const*>(&kCTable.QueryInterface), 1};
  auto* unknown = reinterpret_cast<IUnknown*>(&object);

  // Variants hold and let go of it.
  VARIANT held, copy;
  VariantInit(&held);
  VariantInit(&copy);
  held.vt = VT_UNKNOWN;
  held.punkVal = unknown;
  kCTable.AddRef(&object);
  ASSERT_EQ(VariantCopy(&copy, &held), S_OK);
  EXPECT_EQ(object.refs, 3);
  VARIANT asError;
  VariantInit(&asError);
  EXPECT_TRUE(FAILED(VariantChangeType(&asError, &held, 0, VT_DISPATCH)));  // asks it for IDispatch
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(VariantClear(&held), S_OK);
  EXPECT_EQ(object.refs, 1);

  // The thread's error slot holds it and hands it out.
  ASSERT_EQ(SetErrorInfo(0, reinterpret_cast<IErrorInfo*>(&object)), S_OK);
  EXPECT_EQ(object.refs, 2);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  ASSERT_EQ(info, reinterpret_cast<IErrorInfo*>(&object));
  kCTable.Release(&object);  // the reference GetErrorInfo handed over
  EXPECT_EQ(object.refs, 1);
  // Cleared while it holds the object: the slot lets go of it.
  ASSERT_EQ(SetErrorInfo(0, reinterpret_cast<IErrorInfo*>(&object)), S_OK);
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(object.refs, 1);
}

}  // namespace
