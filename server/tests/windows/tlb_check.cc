// Holds the type library embedded in quarnet4.dll (TYPELIB resource 1)
// against the type information the module's object serves itself: for the
// coclass, IKvServer, IQuarNetVersion and _IKvClient, their GUIDs, names,
// help strings and flags, and for each member its DISPID, name, invoke and
// function kind, result and parameters (names, directions, types), and
// for the dual interfaces each function's place in the table. The
// object is made through the module's own DllGetClassObject, so nothing
// needs to be registered. Enumerations count as VT_I4, the type automation
// passes them as.
//
//   quarnet4_tlb_check <path of quarnet4.dll>
//
// Prints one line per difference and exits 1; 0 when the two agree; 2 when
// the library or the object cannot be had.
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"
#include "quarnet4/kvserver.h"

namespace {

using comrt::ComPtr;

int g_differences = 0;

// More than any interface of the library has.
constexpr UINT kMaxFunctions = 256;

void Difference(const std::string& where, const std::string& what) {
  std::printf("%s: %s\n", where.c_str(), what.c_str());
  ++g_differences;
}

std::string Hex(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value) & 0xffffffffUL);
  return text;
}

std::string GuidText(REFGUID guid) {
  char text[kGuidStringLength + 1] = {};
  ComGuidToStringA(guid, text, sizeof text);
  return text;
}

std::string Take(BSTR text) {
  std::string ansi = comrt::BstrToAnsi(text);
  SysFreeString(text);
  return ansi;
}

const char* VtName(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_I1: return "I1";
    case VT_I2: return "I2";
    case VT_I4: return "I4";
    case VT_INT: return "INT";
    case VT_UI1: return "UI1";
    case VT_UI2: return "UI2";
    case VT_UI4: return "UI4";
    case VT_UINT: return "UINT";
    case VT_R4: return "R4";
    case VT_R8: return "R8";
    case VT_DATE: return "DATE";
    case VT_BSTR: return "BSTR";
    case VT_BOOL: return "BOOL";
    case VT_VARIANT: return "VARIANT";
    case VT_VOID: return "VOID";
    case VT_HRESULT: return "HRESULT";
    case VT_DISPATCH: return "DISPATCH";
    case VT_UNKNOWN: return "UNKNOWN";
    default: return nullptr;
  }
}

std::string TypeText(ITypeInfo* owner, const TYPEDESC& type) {
  if (type.vt == VT_PTR) return type.lptdesc ? TypeText(owner, *type.lptdesc) + "*" : "null*";
  if (type.vt == VT_USERDEFINED) {
    ComPtr<ITypeInfo> ref;
    if (FAILED(owner->GetRefTypeInfo(type.hreftype, ref.Receive()))) return "unresolved";
    TYPEATTR* attr = nullptr;
    if (FAILED(ref->GetTypeAttr(&attr))) return "unresolved";
    std::string text;
    if (attr->typekind == TKIND_ENUM) {
      text = "I4";
    } else if (attr->typekind == TKIND_ALIAS) {
      text = TypeText(ref.get(), attr->tdescAlias);
    } else {
      BSTR name = nullptr;
      ref->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
      text = Take(name);
    }
    ref->ReleaseTypeAttr(attr);
    return text;
  }
  const char* name = VtName(type.vt);
  return name ? name : "VT" + std::to_string(type.vt);
}

std::string Direction(USHORT flags) {
  std::string text;
  if (flags & PARAMFLAG_FIN) text += "in";
  if (flags & PARAMFLAG_FOUT) text += text.empty() ? "out" : ",out";
  if (flags & PARAMFLAG_FRETVAL) text += ",retval";
  return text.empty() ? "none" : text;
}

// What one side says about a type: its attributes and its members by
// DISPID, each as one line of text.
struct TypeView {
  std::string attributes;
  std::map<MEMBERID, std::string> members;
  std::vector<std::string> implemented;  // a coclass's interfaces
};

std::string MemberText(ITypeInfo* info, const FUNCDESC& desc) {
  BSTR names[64] = {};
  UINT count = 0;
  info->GetNames(desc.memid, names, 64, &count);
  std::vector<std::string> texts;
  for (UINT i = 0; i < count; ++i) texts.push_back(Take(names[i]));
  std::string text = texts.empty() ? std::string("<no name>") : texts[0];
  text += " kind " + std::to_string(desc.funckind) + " invoke " + std::to_string(desc.invkind) + " (";
  for (SHORT p = 0; p < desc.cParams; ++p) {
    const ELEMDESC& param = desc.lprgelemdescParam[p];
    if (p) text += ", ";
    text += static_cast<UINT>(p + 1) < texts.size() ? texts[static_cast<size_t>(p + 1)] : std::string("<no name>");
    text += " " + Direction(param.paramdesc.wParamFlags) + " " + TypeText(info, param.tdesc);
  }
  text += ") optional " + std::to_string(desc.cParamsOpt) + " -> " + TypeText(info, desc.elemdescFunc.tdesc);
  return text;
}

bool Describe(ITypeInfo* info, TypeView* view) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return false;
  BSTR name = nullptr;
  BSTR doc = nullptr;
  info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr);
  view->attributes = Take(name) + " \"" + Take(doc) + "\" " + GuidText(attr->guid) + " kind " +
                     std::to_string(attr->typekind) + " dual " +
                     std::to_string((attr->wTypeFlags & TYPEFLAG_FDUAL) != 0) + " creatable " +
                     std::to_string((attr->wTypeFlags & TYPEFLAG_FCANCREATE) != 0);
  // The dispatch view of a dual interface in a type library lists
  // IUnknown's and IDispatch's members first, restricted; cFuncs counts
  // them on some systems and not on others, so the functions are read
  // until there are no more.
  for (UINT i = 0; i < kMaxFunctions; ++i) {
    FUNCDESC* desc = nullptr;
    if (FAILED(info->GetFuncDesc(i, &desc))) break;
    if (!(desc->wFuncFlags & FUNCFLAG_FRESTRICTED)) view->members[desc->memid] = MemberText(info, *desc);
    info->ReleaseFuncDesc(desc);
  }
  // An interface's base (IDispatch) is not compared: the module describes
  // the members of its interfaces, not their descent.
  for (UINT i = 0; attr->typekind == TKIND_COCLASS && i < attr->cImplTypes; ++i) {
    HREFTYPE ref = 0;
    INT flags = 0;
    ComPtr<ITypeInfo> implemented;
    std::string text = "interface " + std::to_string(i) + " unreadable";
    if (SUCCEEDED(info->GetRefTypeOfImplType(i, &ref)) && SUCCEEDED(info->GetImplTypeFlags(i, &flags)) &&
        SUCCEEDED(info->GetRefTypeInfo(ref, implemented.Receive()))) {
      BSTR implName = nullptr;
      implemented->GetDocumentation(MEMBERID_NIL, &implName, nullptr, nullptr, nullptr);
      text = Take(implName) + " flags " + std::to_string(flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE));
    }
    view->implemented.push_back(text);
  }
  info->ReleaseTypeAttr(attr);
  return true;
}

void Compare(const std::string& where, ITypeInfo* module, ITypeInfo* library) {
  TypeView ours;
  TypeView theirs;
  if (!module || !Describe(module, &ours)) return Difference(where, "the module serves no type information");
  if (!library || !Describe(library, &theirs)) return Difference(where, "not in the type library");
  if (ours.attributes != theirs.attributes) {
    Difference(where, "module " + ours.attributes + " | type library " + theirs.attributes);
  }
  for (const auto& [memid, text] : ours.members) {
    auto found = theirs.members.find(memid);
    if (found == theirs.members.end()) {
      Difference(where + " " + Hex(memid), "only in the module: " + text);
    } else if (found->second != text) {
      Difference(where + " " + Hex(memid), "module " + text + " | type library " + found->second);
    }
  }
  for (const auto& [memid, text] : theirs.members) {
    if (!ours.members.count(memid)) Difference(where + " " + Hex(memid), "only in the type library: " + text);
  }
  if (ours.implemented != theirs.implemented) {
    for (size_t i = 0; i < ours.implemented.size() || i < theirs.implemented.size(); ++i) {
      std::string a = i < ours.implemented.size() ? ours.implemented[i] : "none";
      std::string b = i < theirs.implemented.size() ? theirs.implemented[i] : "none";
      if (a != b) Difference(where + " interface " + std::to_string(i), "module " + a + " | type library " + b);
    }
  }
}

// The function-table offsets of an interface's own functions by DISPID.
std::map<MEMBERID, SHORT> Slots(ITypeInfo* info) {
  std::map<MEMBERID, SHORT> slots;
  for (UINT i = 0; info && i < kMaxFunctions; ++i) {
    FUNCDESC* desc = nullptr;
    if (FAILED(info->GetFuncDesc(i, &desc))) break;
    if (!(desc->wFuncFlags & FUNCFLAG_FRESTRICTED)) slots[desc->memid] = desc->oVft;
    info->ReleaseFuncDesc(desc);
  }
  return slots;
}

// The table view of a dual interface (TKIND_INTERFACE), behind its
// dispatch view.
ComPtr<ITypeInfo> TableView(ITypeInfo* dispatch) {
  HREFTYPE ref = 0;
  ComPtr<ITypeInfo> table;
  if (!dispatch || FAILED(dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) ||
      FAILED(dispatch->GetRefTypeInfo(ref, table.Receive()))) {
    return {};
  }
  return table;
}

// A client that calls a dual interface through its table, and the
// system's marshaler that proxies it, take each function's place from the
// library: it must be the place the module's own description gives (the
// module's table follows IDispatch's seven functions).
void CompareSlots(const std::string& where, ITypeInfo* module, ITypeInfo* library) {
  std::map<MEMBERID, SHORT> ours = Slots(module);
  std::map<MEMBERID, SHORT> theirs = Slots(TableView(library).get());
  for (const auto& [memid, slot] : ours) {
    auto found = theirs.find(memid);
    std::string other = found == theirs.end() ? std::string("none") : std::to_string(found->second);
    if (other != std::to_string(slot)) {
      Difference(where + " " + Hex(memid), "table offset: module " + std::to_string(slot) + " | type library " + other);
    }
  }
}

// The dispatch view of an interface: what IDispatch::GetTypeInfo hands out.
ComPtr<ITypeInfo> LibraryType(ITypeLib* library, REFGUID guid) {
  ComPtr<ITypeInfo> info;
  if (FAILED(library->GetTypeInfoOfGuid(guid, info.Receive()))) return {};
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return {};
  bool dualInterface = attr->typekind == TKIND_INTERFACE && (attr->wTypeFlags & TYPEFLAG_FDUAL);
  info->ReleaseTypeAttr(attr);
  if (dualInterface) {
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> dispatch;
    if (FAILED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) ||
        FAILED(info->GetRefTypeInfo(ref, dispatch.Receive()))) {
      return {};
    }
    return dispatch;
  }
  return info;
}

ComPtr<ITypeInfo> ServedType(IDispatch* object) {
  ComPtr<ITypeInfo> info;
  if (object) object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Receive());
  return info;
}

ComPtr<ITypeInfo> SourceOf(ITypeInfo* coclass) {
  TYPEATTR* attr = nullptr;
  if (!coclass || FAILED(coclass->GetTypeAttr(&attr))) return {};
  ComPtr<ITypeInfo> source;
  for (UINT i = 0; i < attr->cImplTypes && !source; ++i) {
    INT flags = 0;
    HREFTYPE ref = 0;
    if (SUCCEEDED(coclass->GetImplTypeFlags(i, &flags)) && (flags & IMPLTYPEFLAG_FSOURCE) &&
        SUCCEEDED(coclass->GetRefTypeOfImplType(i, &ref))) {
      coclass->GetRefTypeInfo(ref, source.Receive());
    }
  }
  coclass->ReleaseTypeAttr(attr);
  return source;
}

int Check(const char* modulePath) {
  int units = MultiByteToWideChar(CP_ACP, 0, modulePath, -1, nullptr, 0);
  std::basic_string<OLECHAR> path(static_cast<size_t>(units > 0 ? units : 1), OLECHAR{});
  MultiByteToWideChar(CP_ACP, 0, modulePath, -1, path.data(), units);

  ComPtr<ITypeLib> library;
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Receive());
  if (FAILED(hr)) {
    std::printf("cannot load the type library of %s: 0x%08lx\n", modulePath, static_cast<unsigned long>(hr));
    return 2;
  }
  HMODULE module = LoadLibraryW(path.c_str());
  FARPROC entry = module ? GetProcAddress(module, "DllGetClassObject") : nullptr;
  if (!entry) {
    std::printf("cannot load %s or find its DllGetClassObject\n", modulePath);
    return 2;
  }
  auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void*>(entry));
  ComPtr<IClassFactory> factory;
  ComPtr<IDispatch> server;
  hr = getClassObject(CLSID_KvServer, IID_IClassFactory, factory.ReceiveVoid());
  if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IID_IDispatch, server.ReceiveVoid());
  if (FAILED(hr)) {
    std::printf("cannot create KvServer: 0x%08lx\n", static_cast<unsigned long>(hr));
    return 2;
  }
  ComPtr<IDispatch> version;
  server->QueryInterface(IID_IQuarNetVersion, version.ReceiveVoid());
  ComPtr<IProvideClassInfo> classInfo;
  ComPtr<ITypeInfo> servedClass;
  if (SUCCEEDED(server->QueryInterface(IID_IProvideClassInfo, classInfo.ReceiveVoid()))) {
    classInfo->GetClassInfo(servedClass.Receive());
  }
  ComPtr<ITypeInfo> libraryClass = LibraryType(library.get(), CLSID_KvServer);

  Compare("KvServer", servedClass.get(), libraryClass.get());
  for (const auto& [name, iid, object] : {std::tuple{"IKvServer", &IID_IKvServer, server.get()},
                                          std::tuple{"IQuarNetVersion", &IID_IQuarNetVersion, version.get()}}) {
    ComPtr<ITypeInfo> served = ServedType(object);
    ComPtr<ITypeInfo> described = LibraryType(library.get(), *iid);
    Compare(name, served.get(), described.get());
    CompareSlots(name, served.get(), described.get());
  }
  Compare("_IKvClient", SourceOf(servedClass.get()).get(), LibraryType(library.get(), DIID__IKvClient).get());
  // The event interface the coclass names is the library's _IKvClient.
  ComPtr<ITypeInfo> librarySource = SourceOf(libraryClass.get());
  TYPEATTR* attr = nullptr;
  if (!librarySource || FAILED(librarySource->GetTypeAttr(&attr))) {
    Difference("KvServer", "the type library's coclass names no source interface");
  } else {
    if (attr->guid != DIID__IKvClient) Difference("KvServer", "source interface " + GuidText(attr->guid));
    librarySource->ReleaseTypeAttr(attr);
  }

  if (g_differences) {
    std::printf("%d differences between the type library and the module\n", g_differences);
    return 1;
  }
  std::printf("the type library agrees with the module\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quarnet4_tlb_check <path of quarnet4.dll>\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int result = Check(argv[1]);
  // The module stays loaded: its objects were released above.
  CoUninitialize();
  return result;
}
