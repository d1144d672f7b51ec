// IDispatch for the dual interfaces, served from the type-library tables:
// late-bound callers reach the same methods as the interface's table, with
// automation's argument conversions and error conventions.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "type_info.h"
#include "type_library.h"

namespace quarnet4::dispatch {

// For a failure that leaves no error object of its own: empties the calling
// thread's error slot, so that an earlier failure's text is not taken for
// this one's. Returns hr.
HRESULT NoErrorInfo(HRESULT hr);

HRESULT GetIDsOfNames(const typelib::InterfaceDesc& iface, REFIID riid, LPOLESTR* names, UINT count,
                      DISPID* ids);

// Named arguments go to the parameters their DISPIDs (the positions
// GetIDsOfNames gives) name; a DISPID that is no parameter, or one given
// twice, is DISP_E_PARAMNOTFOUND. A failing method gives DISP_E_EXCEPTION with EXCEPINFO {scode = the
// method's HRESULT, source and description from the error object it left};
// the error object stays on the thread.
HRESULT Invoke(const typelib::InterfaceDesc& iface, void* self, DISPID dispid, REFIID riid, WORD flags,
               DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

// Argument conversion, one holder per parameter type of the methods.
namespace detail {

HRESULT ToBstr(VARIANT* arg, VARIANT* holder, BSTR* out);
HRESULT ToType(VARIANT* arg, VARTYPE vt, VARIANT* holder);
// The place an [out] int argument points at: VT_BYREF|VT_I4, VT_BYREF|VT_INT
// or VT_BYREF|VT_VARIANT. Null for anything else.
INT* OutIntTarget(VARIANT* arg, VARIANT** variantTarget);

template <class T, class Enable = void>
struct Arg;

template <>
struct Arg<BSTR> {
  comrt::Variant holder;
  BSTR value = nullptr;
  HRESULT Load(VARIANT* arg, const typelib::ParamDesc&) { return ToBstr(arg, holder.get(), &value); }
  BSTR Get() { return value; }
  void Store(VARIANT*) {}
};

// Integers (long, int, enumerations) and unsigned short.
template <class T>
struct Arg<T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>> {
  comrt::Variant holder;
  T value{};
  HRESULT Load(VARIANT* arg, const typelib::ParamDesc& desc) {
    VARTYPE vt = std::is_same_v<T, USHORT> ? VARTYPE(VT_UI2) : VARTYPE(VT_I4);
    HRESULT hr = ToType(arg, vt, holder.get());
    if (FAILED(hr)) return hr;
    value = std::is_same_v<T, USHORT> ? static_cast<T>(holder->uiVal) : static_cast<T>(holder->lVal);
    return S_OK;
  }
  T Get() { return value; }
  void Store(VARIANT*) {}
};

// double and DATE.
template <>
struct Arg<double> {
  comrt::Variant holder;
  double value = 0;
  HRESULT Load(VARIANT* arg, const typelib::ParamDesc& desc) {
    HRESULT hr = ToType(arg, desc.vt == VT_DATE ? VARTYPE(VT_DATE) : VARTYPE(VT_R8), holder.get());
    if (FAILED(hr)) return hr;
    value = holder->dblVal;
    return S_OK;
  }
  double Get() { return value; }
  void Store(VARIANT*) {}
};

// [out, retval] VARIANT_BOOL*.
template <>
struct Arg<VARIANT_BOOL*> {
  VARIANT_BOOL value = VARIANT_FALSE;
  HRESULT Load(VARIANT*, const typelib::ParamDesc&) { return S_OK; }
  VARIANT_BOOL* Get() { return &value; }
  void Store(VARIANT* result) {
    if (!result) return;
    VariantClear(result);
    result->vt = VT_BOOL;
    result->boolVal = value;
  }
};

// [out, retval] BSTR*.
template <>
struct Arg<BSTR*> {
  BSTR value = nullptr;
  ~Arg() { SysFreeString(value); }
  HRESULT Load(VARIANT*, const typelib::ParamDesc&) { return S_OK; }
  BSTR* Get() { return &value; }
  void Store(VARIANT* result) {
    if (!result) return;
    VariantClear(result);
    result->vt = VT_BSTR;
    result->bstrVal = value;
    value = nullptr;
  }
};

// [out] int*.
template <>
struct Arg<INT*> {
  INT local = 0;
  INT* target = nullptr;
  VARIANT* variantTarget = nullptr;
  HRESULT Load(VARIANT* arg, const typelib::ParamDesc&) {
    target = OutIntTarget(arg, &variantTarget);
    if (!target && !variantTarget) return DISP_E_TYPEMISMATCH;
    if (!target) target = &local;
    return S_OK;
  }
  INT* Get() { return target; }
  void Store(VARIANT*) {
    if (variantTarget) {
      VariantClear(variantTarget);
      variantTarget->vt = VT_I4;
      variantTarget->lVal = local;
    }
  }
};

template <class I, class... A, size_t... N>
HRESULT Call(I* self, HRESULT (I::*method)(A...), const typelib::MemberDesc& member, VARIANT** args,
             VARIANT* result, uint32_t* badParam, HRESULT* methodResult, std::index_sequence<N...>) {
  if (member.paramCount != sizeof...(A)) return E_UNEXPECTED;
  std::tuple<Arg<A>...> slots;
  HRESULT hr = S_OK;
  // Loaded in parameter order; the first failure stops the rest.
  [[maybe_unused]] auto load = [&](auto& slot, uint32_t n) {
    if (FAILED(hr)) return;
    hr = slot.Load(args[n], member.params[n]);
    if (FAILED(hr)) *badParam = n;
  };
  (load(std::get<N>(slots), static_cast<uint32_t>(N)), ...);
  if (FAILED(hr)) return hr;
  *methodResult = (self->*method)(std::get<N>(slots).Get()...);
  (std::get<N>(slots).Store(result), ...);
  (void)result;  // methods without parameters store nothing
  return S_OK;
}

}  // namespace detail

// The InvokeFn of one method of a dual interface.
template <auto Method>
HRESULT InvokeMethod(void* iface, const typelib::MemberDesc& member, VARIANT** args, VARIANT* result,
                     uint32_t* badParam, HRESULT* methodResult) {
  return []<class I, class... A>(HRESULT (I::*method)(A...), void* iface, const typelib::MemberDesc& member,
                                 VARIANT** args, VARIANT* result, uint32_t* badParam, HRESULT* methodResult) {
    return detail::Call(static_cast<I*>(iface), method, member, args, result, badParam, methodResult,
                        std::index_sequence_for<A...>{});
  }(Method, iface, member, args, result, badParam, methodResult);
}

// IDispatch of a dual interface described by Desc. I is the interface the
// object derives from: Dual itself, or an extension of Dual's table.
template <class I, const typelib::InterfaceDesc* Desc, class Dual = I>
class DispatchImpl : public I {
 public:
  // One type information object: the interface's (type_info.h).
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return NoErrorInfo(E_POINTER);
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return NoErrorInfo(E_POINTER);
    *info = nullptr;
    if (index != 0) return NoErrorInfo(DISP_E_BADINDEX);
    HRESULT hr = typeinfo::OfInterface(*Desc, info);
    return FAILED(hr) ? NoErrorInfo(hr) : hr;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    HRESULT hr = dispatch::GetIDsOfNames(*Desc, riid, names, count, ids);
    return FAILED(hr) ? NoErrorInfo(hr) : hr;
  }
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    return dispatch::Invoke(*Desc, static_cast<Dual*>(static_cast<I*>(this)), dispid, riid, flags, params, result, excepInfo, argErr);
  }
};

}  // namespace quarnet4::dispatch
