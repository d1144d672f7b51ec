// Type information over the type-library tables (type_library.h): one
// ITypeInfo for each interface of the library and one for the coclass, as
// IDispatch::GetTypeInfo and IProvideClassInfo::GetClassInfo hand them out.
//
// An interface is described by its dispatch view: TKIND_DISPATCH, with
// TYPEFLAG_FDUAL for a dual interface; its functions are FUNC_DISPATCH with
// the member's DISPID, its parameters (VT_PTR to the type for an [out]
// one) and, for a method with an [out, retval] parameter, that parameter's
// type as the result. The coclass is TKIND_COCLASS, and its interfaces are
// reached through GetRefTypeOfImplType, GetImplTypeFlags and
// GetRefTypeInfo. GetIDsOfNames agrees with IDispatch's; Invoke calls the
// instance's methods (a dual interface) or its IDispatch::Invoke (a
// dispatch interface). No type library object, type comparer or variable
// is served.
//
// Each type information object lives as long as the module; a reference a
// client holds keeps the module loaded, as a class factory reference does.
#pragma once

#include "type_library.h"

namespace quarnet4::typeinfo {

// The type information of an interface or of the coclass, with a reference
// for the caller. E_POINTER for a null out, TYPE_E_ELEMENTNOTFOUND for a
// description that is not one of the library's.
HRESULT OfInterface(const typelib::InterfaceDesc& iface, ITypeInfo** out);
HRESULT OfClass(const typelib::CoClassDesc& coclass, ITypeInfo** out);

}  // namespace quarnet4::typeinfo
