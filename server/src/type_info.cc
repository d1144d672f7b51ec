/*
 * Serves ITypeInfo for the module's interfaces and its coclass straight from the static typelib
 * descriptions, with no type library behind them. Each described type has one static TypeInfo in
 * g_types, and an HREFTYPE is its index there. GetRefTypeOfImplType and GetRefTypeInfo use that
 * table to turn a coclass's interfaces into their type infos. AddRef and Release only lock and
 * unlock the module, as the objects live as long as it does. Descriptions from GetTypeAttr and
 * GetFuncDesc are heap blocks that only the matching Release methods free.
 */
#include "type_info.h"

#include <new>

#include "dispatch.h"
#include "module.h"
#include "platform/com/bstr.h"
#include "platform/com/com_ptr.h"

namespace quarnet4::typeinfo {
namespace {

// A FUNCDESC with room for what it points at.
struct FuncDescBlock {
  FUNCDESC desc;
  // The parameters, and the types their out pointers point at, live in the same block as the
  // FUNCDESC, so one delete in ReleaseFuncDesc frees all of it.
  ELEMDESC params[typelib::kMaxParams];
  TYPEDESC pointees[typelib::kMaxParams + 1];
};

// IDispatch's seven slots come first in every dual interface's table.
constexpr int kDispatchSlots = 7;

class TypeInfo final : public ITypeInfo {
 public:
  constexpr TypeInfo(const typelib::InterfaceDesc* iface, const typelib::CoClassDesc* coclass)
      : iface_(iface), coclass_(coclass) {}

  const typelib::InterfaceDesc* iface() const { return iface_; }
  const typelib::CoClassDesc* coclass() const { return coclass_; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) {
      *ppv = static_cast<ITypeInfo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The returned counts are fixed values; the real lifetime is the module's lock count, taken here
  // and given back in Release.
  ULONG AddRef() override {
    module::Lock();
    return 2;
  }
  ULONG Release() override {
    module::Unlock();
    return 1;
  }

  HRESULT GetTypeAttr(TYPEATTR** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    TYPEATTR* attr = new (std::nothrow) TYPEATTR{};
    if (!attr) return E_OUTOFMEMORY;
    attr->memidConstructor = MEMBERID_NIL;
    attr->memidDestructor = MEMBERID_NIL;
    attr->cbAlignment = alignof(void*);
    attr->wMajorVerNum = 1;
    attr->wMinorVerNum = 0;
    attr->tdescAlias.vt = VT_EMPTY;
    if (iface_) {
      attr->guid = *iface_->iid;
      attr->typekind = TKIND_DISPATCH;
      attr->cbSizeInstance = sizeof(void*);
      attr->cFuncs = static_cast<WORD>(iface_->memberCount);
      // The declared table holds only IDispatch's seven slots; GetFuncDesc places dual members
      // after them through oVft.
      attr->cbSizeVft = kDispatchSlots * sizeof(void*);
      attr->wTypeFlags = TYPEFLAG_FDISPATCHABLE;
      if (iface_->dual) attr->wTypeFlags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
    } else {
      attr->guid = *coclass_->clsid;
      attr->typekind = TKIND_COCLASS;
      attr->cbSizeInstance = sizeof(void*);
      attr->cImplTypes = static_cast<WORD>(coclass_->interfaceCount);
      // A coclass reports its interfaces through cImplTypes, which are then read one by one with
      // GetRefTypeOfImplType and GetImplTypeFlags.
      attr->wTypeFlags = TYPEFLAG_FCANCREATE;
    }
    *out = attr;
    return S_OK;
  }

  HRESULT GetTypeComp(ITypeComp** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    return E_NOTIMPL;
  }

  HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // Only an interface has functions, so a coclass, or an index at or past memberCount, gets
    // TYPE_E_ELEMENTNOTFOUND.
    if (!iface_ || index >= iface_->memberCount) return TYPE_E_ELEMENTNOTFOUND;
    const typelib::MemberDesc& member = iface_->members[index];
    FuncDescBlock* block = new (std::nothrow) FuncDescBlock{};
    if (!block) return E_OUTOFMEMORY;
    FUNCDESC& desc = block->desc;
    desc.memid = member.dispid;
    desc.funckind = FUNC_DISPATCH;
    desc.invkind = INVOKE_FUNC;
    desc.callconv = CC_STDCALL;
    // In a dual interface the member's slot follows IDispatch's, so with 8-byte pointers index 2
    // gives (7 + 2) * 8 = 72.
    desc.oVft = iface_->dual ? static_cast<SHORT>((kDispatchSlots + index) * sizeof(void*)) : 0;
    desc.elemdescFunc.tdesc.vt = VT_VOID;
    uint32_t pointee = 0;
    SHORT count = 0;
    // The retval is not counted as a parameter: a member (in BSTR, out long, retval BSTR) gives
    // cParams 2, a BSTR result, and a second parameter of VT_PTR to VT_I4.
    for (uint32_t p = 0; p < member.paramCount; ++p) {
      const typelib::ParamDesc& param = member.params[p];
      if (param.direction == typelib::Direction::RetVal) {
        desc.elemdescFunc.tdesc.vt = param.vt;  // a dispatch call gives it back as its result
        continue;
      }
      ELEMDESC& elem = block->params[count++];
      // An out parameter becomes a VT_PTR whose lptdesc points into pointees in the same block, so
      // there is nothing more to free.
      if (param.direction == typelib::Direction::Out) {
        block->pointees[pointee].vt = param.vt;
        elem.tdesc.vt = VT_PTR;
        elem.tdesc.lptdesc = &block->pointees[pointee++];
        elem.paramdesc.wParamFlags = PARAMFLAG_FOUT;
      } else {
        elem.tdesc.vt = param.vt;
        elem.paramdesc.wParamFlags = PARAMFLAG_FIN;
      }
    }
    desc.cParams = count;
    desc.lprgelemdescParam = count ? block->params : nullptr;
    *out = &block->desc;
    return S_OK;
  }

  HRESULT GetVarDesc(UINT, VARDESC** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }

  // The member's name, then its parameters' names (not the retval's).
  HRESULT GetNames(MEMBERID memid, BSTR* names, UINT max, UINT* count) override {
    if (!names || !count) return E_INVALIDARG;
    *count = 0;
    // A coclass has no members, so its lookup finds no names.
    const typelib::MemberDesc* member = iface_ ? typelib::FindMember(*iface_, memid) : nullptr;
    if (!member) return TYPE_E_ELEMENTNOTFOUND;
    UINT n = 0;
    // With max 0 nothing is written, and the call returns S_OK with a count of 0.
    if (n < max) names[n++] = comrt::AnsiToBstr(member->name);
    for (uint32_t p = 0; p < member->paramCount && n < max; ++p) {
      if (member->params[p].direction == typelib::Direction::RetVal) continue;
      names[n++] = comrt::AnsiToBstr(member->params[p].name);
    }
    // If any conversion failed, every name already written is freed and its slot cleared, so the
    // caller owns nothing on E_OUTOFMEMORY.
    for (UINT i = 0; i < n; ++i) {
      if (!names[i]) {
        for (UINT j = 0; j < n; ++j) {
          SysFreeString(names[j]);
          names[j] = nullptr;
        }
        return E_OUTOFMEMORY;
      }
    }
    *count = n;
    return S_OK;
  }

  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* out) override;

  HRESULT GetImplTypeFlags(UINT index, INT* out) override {
    if (!out) return E_INVALIDARG;
    *out = 0;
    if (!coclass_ || index >= coclass_->interfaceCount) return TYPE_E_ELEMENTNOTFOUND;
    *out = coclass_->interfaces[index].flags;
    return S_OK;
  }

  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    if (!iface_) {
      // A coclass has no dispatch ids, so every id asked for is set to MEMBERID_NIL.
      for (UINT i = 0; ids && i < count; ++i) ids[i] = MEMBERID_NIL;
      return DISP_E_UNKNOWNNAME;
    }
    return dispatch::GetIDsOfNames(*iface_, IID_NULL, names, count, ids);
  }

  HRESULT Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    if (!instance) return E_INVALIDARG;
    if (!iface_) return TYPE_E_WRONGTYPEKIND;
    // A dual interface is called on the instance through its description; otherwise the call goes
    // to the instance's own IDispatch::Invoke with locale 0.
    if (iface_->dual) {
      return dispatch::Invoke(*iface_, instance, memid, IID_NULL, flags, params, result, excepInfo, argErr);
    }
    return static_cast<IDispatch*>(instance)->Invoke(memid, IID_NULL, 0, flags, params, result, excepInfo, argErr);
  }

  // MEMBERID_NIL: the type's own name and help string.
  HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    const char* nameText = nullptr;
    const char* docText = nullptr;
    if (memid == MEMBERID_NIL) {
      nameText = iface_ ? iface_->name : coclass_->name;
      docText = iface_ ? iface_->helpString : coclass_->helpString;
    } else {
      const typelib::MemberDesc* member = iface_ ? typelib::FindMember(*iface_, memid) : nullptr;
      if (!member) return TYPE_E_ELEMENTNOTFOUND;
      // A member yields a name but no help string, so doc comes back null.
      nameText = member->name;
    }
    if (helpContext) *helpContext = 0;
    if (helpFile) *helpFile = nullptr;
    if (doc) *doc = docText ? comrt::AnsiToBstr(docText) : nullptr;
    if (name) *name = comrt::AnsiToBstr(nameText);
    // A failed conversion frees both strings, so the caller gets neither; doc counts as failed
    // only when there was text to convert.
    if ((name && !*name) || (doc && docText && !*doc)) {
      if (name) {
        SysFreeString(*name);
        *name = nullptr;
      }
      if (doc) {
        SysFreeString(*doc);
        *doc = nullptr;
      }
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR* dllName, BSTR* name, WORD* ordinal) override {
    if (dllName) *dllName = nullptr;
    if (name) *name = nullptr;
    if (ordinal) *ordinal = 0;
    return TYPE_E_BADMODULEKIND;
  }

  HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) override;

  HRESULT AddressOfMember(MEMBERID, INVOKEKIND, PVOID* out) override {
    if (out) *out = nullptr;
    return TYPE_E_BADMODULEKIND;
  }

  // A coclass makes a new object of its class, through the module's class
  // factory.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, PVOID* out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!coclass_) return TYPE_E_WRONGTYPEKIND;
    comrt::ComPtr<IClassFactory> factory;
    // outer and riid are passed on unchanged to the factory's CreateInstance.
    HRESULT hr = module::GetClassObject(*coclass_->clsid, IID_IClassFactory, factory.ReceiveVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(outer, riid, out);
  }

  HRESULT GetMops(MEMBERID, BSTR* out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // Returns success with a null string for every member.
    return S_OK;
  }

  HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
    if (lib) *lib = nullptr;
    if (index) *index = 0;
    return E_NOTIMPL;
  }

  // Frees what GetTypeAttr allocated with new.
  void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
  void ReleaseFuncDesc(FUNCDESC* desc) override {
    // The FUNCDESC is the first member of its block.
    delete reinterpret_cast<FuncDescBlock*>(desc);
  }
  void ReleaseVarDesc(VARDESC*) override {}

 private:
  const typelib::InterfaceDesc* iface_;
  const typelib::CoClassDesc* coclass_;
};

// Every type the module describes. An HREFTYPE is an index in this table.
TypeInfo g_types[] = {
    TypeInfo(&typelib::kIKvServer, nullptr),
    TypeInfo(&typelib::kIQuarNetVersion, nullptr),
    TypeInfo(&typelib::kIKvClient, nullptr),
    TypeInfo(nullptr, &typelib::kKvServerClass),
};
// The number of entries in g_types; used as an HREFTYPE it is one past the end and so means not
// found.
constexpr HREFTYPE kTypeCount = sizeof(g_types) / sizeof(g_types[0]);

HRESULT Hand(HREFTYPE ref, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Any index past the table, kTypeCount included, gives TYPE_E_ELEMENTNOTFOUND with *out null.
  if (ref >= kTypeCount) return TYPE_E_ELEMENTNOTFOUND;
  *out = &g_types[ref];
  (*out)->AddRef();
  return S_OK;
}

HRESULT TypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* out) {
  if (!out) return E_INVALIDARG;
  *out = 0;
  if (!coclass_ || index >= coclass_->interfaceCount) return TYPE_E_ELEMENTNOTFOUND;
  for (HREFTYPE ref = 0; ref < kTypeCount; ++ref) {
    // The match is by the address of the interface description, so an interface absent from
    // g_types yields TYPE_E_ELEMENTNOTFOUND.
    if (g_types[ref].iface() == coclass_->interfaces[index].iface) {
      *out = ref;
      return S_OK;
    }
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfo::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) {
  if (!out) return E_INVALIDARG;
  return Hand(ref, out);
}

}  // namespace

HRESULT OfInterface(const typelib::InterfaceDesc& iface, ITypeInfo** out) {
  for (HREFTYPE ref = 0; ref < kTypeCount; ++ref) {
    if (g_types[ref].iface() == &iface) return Hand(ref, out);
  }
  // With no match, Hand(kTypeCount) gives TYPE_E_ELEMENTNOTFOUND and a null *out.
  return Hand(kTypeCount, out);
}

HRESULT OfClass(const typelib::CoClassDesc& coclass, ITypeInfo** out) {
  for (HREFTYPE ref = 0; ref < kTypeCount; ++ref) {
    if (g_types[ref].coclass() == &coclass) return Hand(ref, out);
  }
  // As in OfInterface, an unknown coclass gets TYPE_E_ELEMENTNOTFOUND and a null *out.
  return Hand(kTypeCount, out);
}

}  // namespace quarnet4::typeinfo
