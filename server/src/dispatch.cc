#include "dispatch.h"

#include "platform/com/com_ptr.h"
#include "platform/com/error_info.h"

namespace quarnet4::dispatch {
namespace detail {

VARIANT* Deref(VARIANT* arg) {
  // VT_BYREF|VT_VARIANT: the argument is another variant (a few levels at
  // most, so a variant that points at itself cannot hold the call).
  for (int depth = 0; depth < 4 && arg && arg->vt == (VT_BYREF | VT_VARIANT); ++depth) arg = arg->pvarVal;
  return arg && arg->vt == (VT_BYREF | VT_VARIANT) ? nullptr : arg;
}

HRESULT ToBstr(VARIANT* arg, VARIANT* holder, BSTR* out) {
  arg = Deref(arg);
  if (!arg) return DISP_E_TYPEMISMATCH;
  if (arg->vt == VT_BSTR) {
    *out = arg->bstrVal;  // borrowed, a null string stays null
    return S_OK;
  }
  if (arg->vt == (VT_BYREF | VT_BSTR)) {
    if (!arg->pbstrVal) return DISP_E_TYPEMISMATCH;
    *out = *arg->pbstrVal;
    return S_OK;
  }
  HRESULT hr = VariantChangeType(holder, arg, 0, VT_BSTR);
  if (FAILED(hr)) return hr;
  *out = holder->bstrVal;
  return S_OK;
}

HRESULT ToType(VARIANT* arg, VARTYPE vt, VARIANT* holder) {
  arg = Deref(arg);
  if (!arg) return DISP_E_TYPEMISMATCH;
  return VariantChangeType(holder, arg, 0, vt);
}

INT* OutIntTarget(VARIANT* arg, VARIANT** variantTarget) {
  *variantTarget = nullptr;
  if (!arg) return nullptr;
  if (arg->vt == (VT_BYREF | VT_I4) || arg->vt == (VT_BYREF | VT_INT)) return arg->pintVal;
  if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal) *variantTarget = arg->pvarVal;
  return nullptr;
}

}  // namespace detail

HRESULT NoErrorInfo(HRESULT hr) {
  SetErrorInfo(0, nullptr);
  return hr;
}

HRESULT GetIDsOfNames(const typelib::InterfaceDesc& iface, REFIID riid, LPOLESTR* names, UINT count,
                      DISPID* ids) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (!names || !ids) return E_POINTER;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const typelib::MemberDesc* member = names[0] ? typelib::FindMember(iface, names[0]) : nullptr;
  if (!member) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;
  // Further names are parameters, numbered by position.
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    for (uint32_t p = 0; names[i] && p < member->paramCount; ++p) {
      if (typelib::SameName(names[i], member->params[p].name)) {
        ids[i] = static_cast<DISPID>(p);
        break;
      }
    }
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT Invoke(const typelib::InterfaceDesc& iface, void* self, DISPID dispid, REFIID riid, WORD flags,
               DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  // Whatever error object the thread holds now belongs to an earlier call:
  // a failure here leaves none, a failing method its own.
  SetErrorInfo(0, nullptr);
  try {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    const typelib::MemberDesc* member = typelib::FindMember(iface, dispid);
    if (!member || !(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
    if (!params) return E_POINTER;
    if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
    if (params->cNamedArgs != 0 && !params->rgdispidNamedArgs) return E_POINTER;
    if (params->cArgs != typelib::ArgumentCount(*member)) return DISP_E_BADPARAMCOUNT;
    if (params->cArgs != 0 && !params->rgvarg) return E_POINTER;

    // rgvarg holds the named arguments first, rgvarg[i] for the parameter
    // rgdispidNamedArgs[i] (its position, as GetIDsOfNames gives it), then
    // the positional ones, last parameter first. Every parameter is
    // required, so with the right count each one is given exactly once.
    VARIANT* args[typelib::kMaxParams] = {};
    uint32_t argIndex[typelib::kMaxParams] = {};  // the rgvarg index of each parameter
    const uint32_t named = params->cNamedArgs;
    const uint32_t positional = params->cArgs - named;
    for (uint32_t p = 0; p < positional; ++p) {
      argIndex[p] = params->cArgs - 1 - p;
      args[p] = &params->rgvarg[argIndex[p]];
    }
    for (uint32_t i = 0; i < named; ++i) {
      DISPID position = params->rgdispidNamedArgs[i];
      if (position < static_cast<DISPID>(positional) || position >= static_cast<DISPID>(params->cArgs) ||
          args[position]) {
        if (argErr) *argErr = i;
        return DISP_E_PARAMNOTFOUND;
      }
      argIndex[position] = i;
      args[position] = &params->rgvarg[i];
    }

    uint32_t badParam = 0;
    HRESULT methodResult = S_OK;
    HRESULT hr = member->invoke(self, *member, args, result, &badParam, &methodResult);
    if (FAILED(hr)) {
      if (argErr && badParam < params->cArgs) *argErr = argIndex[badParam];
      return hr;
    }
    if (SUCCEEDED(methodResult)) return methodResult;

    if (excepInfo) {
      *excepInfo = EXCEPINFO{};
      excepInfo->scode = methodResult;
      comrt::ComPtr<IErrorInfo> info;
      if (GetErrorInfo(0, info.Receive()) == S_OK && info) {
        info->GetSource(&excepInfo->bstrSource);
        info->GetDescription(&excepInfo->bstrDescription);
        // Left in place, so the caller can still read it the usual way.
        SetErrorInfo(0, info.get());
      } else {
        excepInfo->bstrDescription = comrt::AnsiToBstr(comrt::HResultText(methodResult));
      }
    }
    return DISP_E_EXCEPTION;
  } catch (...) {
    return NoErrorInfo(E_OUTOFMEMORY);
  }
}

}  // namespace quarnet4::dispatch
