// VARIANT life cycle and coercion.
//
// Ownership follows the automation rules: a VARIANT of type VT_BSTR owns its
// string, VT_UNKNOWN and VT_DISPATCH own one reference; VT_BYREF variants own
// nothing. VariantClear frees what is owned and leaves VT_EMPTY.
//
// VariantChangeType converts between the scalar types automation methods
// take: VT_EMPTY, VT_I1, VT_I2, VT_I4, VT_I8, VT_INT, VT_UI1, VT_UI2, VT_UI4,
// VT_UI8, VT_UINT, VT_R4, VT_R8, VT_DATE, VT_BOOL, VT_BSTR, VT_ERROR, and
// reads through VT_BYREF sources (and VT_BYREF|VT_VARIANT). Numbers are
// rounded to the nearest integer (halves to even) when the target is an
// integer; out-of-range values give DISP_E_OVERFLOW; text that is not a
// number gives DISP_E_TYPEMISMATCH. Text is read and written in the "C"
// locale (a '.' decimal point); VT_BOOL becomes "-1"/"0", or "True"/"False"
// with VARIANT_ALPHABOOL, and text "True"/"False" (any case) is read as a
// boolean too. VT_DATE converts to and from text as "YYYY-MM-DD HH:MM:SS"
// (the time part dropped when it is midnight). VT_UNKNOWN and VT_DISPATCH
// convert only into each other (through QueryInterface): objects have no
// default value here. Arrays, records, currency and decimals are not
// supported (DISP_E_BADVARTYPE / DISP_E_TYPEMISMATCH).
//
// On Windows these are the system's functions (oleauto.h), with its wider
// set of conversions; only comrt::Variant is this runtime's.
#pragma once

#include "platform/com/com_interfaces.h"

#if !defined(_WIN32)

inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;

extern "C" {

// Sets VT_EMPTY; the previous content is not looked at.
COMRT_API void VariantInit(VARIANTARG* pvarg);

// Frees what the variant owns and sets VT_EMPTY. E_INVALIDARG for null,
// DISP_E_BADVARTYPE for a type this runtime does not know (left unchanged).
COMRT_API HRESULT VariantClear(VARIANTARG* pvarg);

// Clears `pvargDest`, then makes it a deep copy of `pvargSrc` (a new BSTR,
// an extra interface reference; byref variants copy the pointer).
COMRT_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);

// Like VariantCopy, but a VT_BYREF source is copied as the value it points at.
COMRT_API HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);

// Converts `pvarSrc` to type `vt` into `pvargDest` (which may be the same
// variant). On failure the destination is left unchanged.
COMRT_API HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc,
                                    USHORT wFlags, VARTYPE vt);

}  // extern "C"
#endif  // !_WIN32

namespace comrt {

// Owns one VARIANT and clears it at the end of its scope.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }

  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  VARIANT* operator->() { return &v_; }
  const VARIANT* operator->() const { return &v_; }

 private:
  VARIANT v_;
};

}  // namespace comrt
