// VARIANT life cycle and coercion between the scalar automation types.
#include "platform/com/variant.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include <strings.h>

#include "platform/com/bstr.h"
#include "platform/com/com_time.h"

namespace {

// Only value types stored directly in the variant are scalar; VT_EMPTY and VT_NULL are scalar
// here, but IsKnown refuses them behind VT_BYREF.
bool IsScalar(VARTYPE t) {
  switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: case VT_R4: case VT_R8:
    case VT_CY: case VT_DATE: case VT_BOOL: case VT_ERROR: case VT_DECIMAL:
      return true;
    default:
      return false;
  }
}

// Any VT_ARRAY type is refused, as is any flag bit other than VT_BYREF (for example VT_VECTOR);
// VT_VARIANT is accepted only by reference.
bool IsKnown(VARTYPE vt) {
  if (vt & VT_ARRAY) return false;
  if (vt & VT_BYREF) {
    VARTYPE base = vt & VT_TYPEMASK;
    return (IsScalar(base) && base != VT_EMPTY && base != VT_NULL) || base == VT_BSTR ||
           base == VT_UNKNOWN || base == VT_DISPATCH || base == VT_VARIANT;
  }
  if (vt & ~VT_TYPEMASK) return false;
  return IsScalar(vt) || vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
}

// Copies a BSTR exactly (embedded zeros included). False when memory is short.
bool CopyBstr(BSTR src, BSTR* dst) {
  *dst = nullptr;
  // A null BSTR copies to null and counts as success; only a failed allocation returns false.
  if (src == nullptr) return true;
  *dst = SysAllocStringLen(src, SysStringLen(src));
  return *dst != nullptr;
}

// `dest` must hold nothing that needs freeing; it receives a copy of `src`
// whose references are its own.
HRESULT CopyInto(VARIANT* dest, const VARIANT* src) {
  *dest = *src;
  // After the shallow copy dest shares src's string; on a failed allocation dest is made VT_EMPTY
  // so it never points at a string that src owns.
  if (src->vt == VT_BSTR) {
    if (!CopyBstr(src->bstrVal, &dest->bstrVal)) {
      dest->vt = VT_EMPTY;
      return E_OUTOFMEMORY;
    }
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal != nullptr) {
    // The new reference belongs to dest; by-reference variants copy only the pointer, so both
    // point at the same storage.
    src->punkVal->AddRef();
  }
  return S_OK;
}

// Reads the value a VT_BYREF variant points at into `dest` (a new copy).
HRESULT Dereference(VARIANT* dest, const VARIANT* src) {
  if (!(src->vt & VT_BYREF)) return CopyInto(dest, src);
  // A by-reference variant with a null pointer cannot be read.
  if (src->byref == nullptr) return E_INVALIDARG;
  VARTYPE base = src->vt & VT_TYPEMASK;
  if (base == VT_VARIANT) {
    const VARIANT* inner = src->pvarVal;
    // The variant pointed to must hold a value directly; a second level of reference is refused.
    if (inner->vt & VT_BYREF) return DISP_E_BADVARTYPE;  // one level only
    if (!IsKnown(inner->vt)) return DISP_E_BADVARTYPE;
    return CopyInto(dest, inner);
  }
  // `v` only borrows the pointed-to BSTR or object; CopyInto makes dest's own copy or reference,
  // so `v` itself never needs clearing.
  VARIANT v;
  VariantInit(&v);
  v.vt = base;
  switch (base) {
    case VT_I1: v.cVal = *src->pcVal; break;
    case VT_UI1: v.bVal = *src->pbVal; break;
    case VT_I2: v.iVal = *src->piVal; break;
    case VT_UI2: v.uiVal = *src->puiVal; break;
    case VT_BOOL: v.boolVal = *src->pboolVal; break;
    case VT_I4: v.lVal = *src->plVal; break;
    case VT_UI4: v.ulVal = *src->pulVal; break;
    case VT_INT: v.intVal = *src->pintVal; break;
    case VT_UINT: v.uintVal = *src->puintVal; break;
    case VT_ERROR: v.scode = *src->pscode; break;
    case VT_I8: v.llVal = *src->pllVal; break;
    case VT_UI8: v.ullVal = *src->pullVal; break;
    case VT_R4: v.fltVal = *src->pfltVal; break;
    case VT_R8: v.dblVal = *src->pdblVal; break;
    case VT_DATE: v.date = *src->pdate; break;
    case VT_CY: v.cyVal = *src->pcyVal; break;
    case VT_BSTR: v.bstrVal = *src->pbstrVal; break;
    case VT_UNKNOWN: v.punkVal = *src->ppunkVal; break;
    case VT_DISPATCH: v.pdispVal = *src->ppdispVal; break;
    // By-reference types that IsKnown accepts but that have no case here, such as VT_DECIMAL, are
    // refused.
    default: return DISP_E_BADVARTYPE;
  }
  return CopyInto(dest, &v);
}

// A numeric reading of a variant. long double holds every 64-bit integer
// exactly, so range checks are exact.
HRESULT NumberOf(const VARIANT& v, long double* out);

// Characters above 0x7E or zero make the text fail, since only ASCII is read; a string of only
// spaces and tabs becomes empty with success.
bool TrimAscii(BSTR b, std::string* out) {
  out->clear();
  UINT n = SysStringLen(b);
  for (UINT i = 0; i < n; ++i) {
    if (b[i] == 0 || b[i] > 0x7E) return false;
    out->push_back(static_cast<char>(b[i]));
  }
  size_t start = out->find_first_not_of(" \t");
  if (start == std::string::npos) {
    out->clear();
    return true;
  }
  size_t end = out->find_last_not_of(" \t");
  *out = out->substr(start, end - start + 1);
  return true;
}

// Example: " -12 " is trimmed to "-12", the sign is taken off, and from_chars reads 12 as an
// integer, giving -12.
HRESULT ParseNumber(BSTR b, long double* out) {
  std::string s;
  if (!TrimAscii(b, &s) || s.empty()) return DISP_E_TYPEMISMATCH;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  bool negative = false;
  // The sign is handled by hand because the integer from_chars accepts no sign at all.
  if (*first == '+' || *first == '-') {
    negative = *first == '-';
    ++first;
  }
  // Without this, "--5" would reach the floating-point from_chars as "-5" and come back as +5 once
  // negated.
  if (first == last || *first == '+' || *first == '-') return DISP_E_TYPEMISMATCH;
  uint64_t whole = 0;
  auto ir = std::from_chars(first, last, whole);
  if (ir.ec == std::errc() && ir.ptr == last) {
    *out = negative ? -static_cast<long double>(whole) : static_cast<long double>(whole);
    return S_OK;
  }
  // Text that is not a whole unsigned integer, such as "1.5e3", is read again as a double, giving
  // 1500; "1e999" is out of range and gives DISP_E_OVERFLOW, while "inf" and "nan" are not finite
  // and give DISP_E_TYPEMISMATCH.
  double d = 0;
  auto dr = std::from_chars(first, last, d);
  if (dr.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (dr.ec != std::errc() || dr.ptr != last || !std::isfinite(d)) return DISP_E_TYPEMISMATCH;
  *out = negative ? -static_cast<long double>(d) : static_cast<long double>(d);
  return S_OK;
}

// An empty variant counts as 0 and VARIANT_TRUE as -1; VT_CY, VT_DECIMAL, objects and the other
// types not listed here fail with DISP_E_TYPEMISMATCH.
HRESULT NumberOf(const VARIANT& v, long double* out) {
  switch (v.vt) {
    case VT_EMPTY: *out = 0; return S_OK;
    case VT_I1: *out = v.cVal; return S_OK;
    case VT_UI1: *out = v.bVal; return S_OK;
    case VT_I2: *out = v.iVal; return S_OK;
    case VT_UI2: *out = v.uiVal; return S_OK;
    case VT_I4: *out = v.lVal; return S_OK;
    case VT_UI4: *out = v.ulVal; return S_OK;
    case VT_INT: *out = v.intVal; return S_OK;
    case VT_UINT: *out = v.uintVal; return S_OK;
    case VT_I8: *out = v.llVal; return S_OK;
    case VT_UI8: *out = v.ullVal; return S_OK;
    case VT_R4: *out = v.fltVal; return std::isfinite(v.fltVal) ? S_OK : DISP_E_OVERFLOW;
    case VT_R8: *out = v.dblVal; return std::isfinite(v.dblVal) ? S_OK : DISP_E_OVERFLOW;
    case VT_DATE: *out = v.date; return std::isfinite(v.date) ? S_OK : DISP_E_OVERFLOW;
    case VT_BOOL: *out = v.boolVal != 0 ? -1 : 0; return S_OK;
    case VT_BSTR: return ParseNumber(v.bstrVal, out);
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToInteger(long double x, bool integral, long double lo, long double hi, long double* out) {
  if (integral) x = std::nearbyint(x);  // halves go to the even neighbour
  // The negated test also catches NaN; the range applies after rounding, so for VT_UI1 255.4
  // becomes 255 and passes, while 255.5 becomes 256 and overflows.
  if (!(x >= lo && x <= hi)) return DISP_E_OVERFLOW;
  *out = x;
  return S_OK;
}

// The bounds are the inclusive limits of each integer type; VT_INT and VT_UINT share the 32-bit
// limits.
bool IsIntegerTarget(VARTYPE vt, long double* lo, long double* hi) {
  switch (vt) {
    case VT_I1: *lo = -128.0L; *hi = 127.0L; return true;
    case VT_UI1: *lo = 0; *hi = 255.0L; return true;
    case VT_I2: *lo = -32768.0L; *hi = 32767.0L; return true;
    case VT_UI2: *lo = 0; *hi = 65535.0L; return true;
    case VT_I4: case VT_INT: *lo = -2147483648.0L; *hi = 2147483647.0L; return true;
    case VT_UI4: case VT_UINT: *lo = 0; *hi = 4294967295.0L; return true;
    case VT_I8: *lo = -9223372036854775808.0L; *hi = 9223372036854775807.0L; return true;
    case VT_UI8: *lo = 0; *hi = 18446744073709551615.0L; return true;
    default: return false;
  }
}

BSTR AsciiBstr(const char* s) { return ComBstrFromAnsi(s, -1); }

// A number as printf's "%.<precision>G" writes it in the C locale, whatever
// LC_NUMERIC the process has chosen.
BSTR NumberBstr(double x, int precision) {
  char buf[64];
  // One byte of the buffer is held back for the terminator written after the digits.
  auto r = std::to_chars(buf, buf + sizeof buf - 1, x, std::chars_format::general, precision);
  if (r.ec != std::errc()) return nullptr;
  // Letters are made upper case, so an exponent comes out as "1E+20" rather than "1e+20".
  for (char* p = buf; p != r.ptr; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
  *r.ptr = 0;
  return AsciiBstr(buf);
}

BSTR DateText(DATE d) {
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(d, &st)) return nullptr;
  char buf[64];
  // A value with no time of day prints as the date alone, so 36585.0 gives "2000-02-29" and 2.5
  // gives "1900-01-01 12:00:00"; ParseDate accepts both shapes back.
  if (st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
  } else {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
  }
  return AsciiBstr(buf);
}

// Reads "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS"; other text is read as a
// number of days.
HRESULT ParseDate(BSTR b, DATE* out) {
  std::string s;
  if (!TrimAscii(b, &s)) return DISP_E_TYPEMISMATCH;
  static const char kDate[] = "dddd-dd-dd";
  static const char kDateTime[] = "dddd-dd-dd dd:dd:dd";
  // Only a trimmed length of 10 or 19 can match; at each position a 'd' stands for a digit and any
  // other character must match exactly.
  const char* shape = s.size() == sizeof kDate - 1 ? kDate : s.size() == sizeof kDateTime - 1 ? kDateTime : nullptr;
  for (size_t i = 0; shape != nullptr && i < s.size(); ++i) {
    bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) shape = nullptr;
  }
  // Text of any other shape, such as "2.5", is parsed as a day count from the original BSTR.
  if (shape == nullptr) {
    long double x;
    HRESULT hr = ParseNumber(b, &x);
    if (FAILED(hr)) return hr;
    *out = static_cast<double>(x);
    return S_OK;
  }
  auto num = [&](size_t pos, size_t len) {
    WORD v = 0;
    for (size_t i = 0; i < len; ++i) v = static_cast<WORD>(v * 10 + (s[pos + i] - '0'));
    return v;
  };
  SYSTEMTIME st{};
  st.wYear = num(0, 4);
  st.wMonth = num(5, 2);
  st.wDay = num(8, 2);
  if (shape == kDateTime) {
    st.wHour = num(11, 2);
    st.wMinute = num(14, 2);
    st.wSecond = num(17, 2);
  }
  // Out-of-range months, days or hours are refused by SystemTimeToVariantTime, which gives
  // DISP_E_TYPEMISMATCH.
  return SystemTimeToVariantTime(&st, out) ? S_OK : DISP_E_TYPEMISMATCH;
}

// Converts a dereferenced value into a new variant of type `vt`.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
  // `out` starts empty, so on any failure the caller gets an empty variant with nothing to free.
  VariantInit(out);
  // The same type is a plain copy, which is also how VT_NULL and VT_ERROR convert to themselves
  // before the checks that follow refuse them.
  if (src.vt == vt) return CopyInto(out, &src);
  // Converting to VT_EMPTY succeeds from any source and leaves `out` empty.
  if (vt == VT_EMPTY) return S_OK;
  if (src.vt == VT_NULL || vt == VT_NULL) return DISP_E_TYPEMISMATCH;
  if (src.vt == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;

  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    // A null object converts to a null of the target object type.
    if (src.punkVal == nullptr) {
      out->vt = vt;
      out->punkVal = nullptr;
      return S_OK;
    }
    void* p = nullptr;
    // The reference that QueryInterface returns is handed to `out`, which then owns it; byref
    // shares its storage with punkVal and pdispVal.
    HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    out->vt = vt;
    out->byref = p;
    return S_OK;
  }
  // Objects have no default value here.
  if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) return DISP_E_TYPEMISMATCH;

  long double lo, hi;
  // Integer targets read the source as a number, round it to the nearest integer and check the
  // target range before casting, so the cast never receives a value outside the type.
  if (IsIntegerTarget(vt, &lo, &hi)) {
    long double x;
    HRESULT hr = NumberOf(src, &x);
    if (FAILED(hr)) return hr;
    hr = ToInteger(x, true, lo, hi, &x);
    if (FAILED(hr)) return hr;
    out->vt = vt;
    switch (vt) {
      case VT_I1: out->cVal = static_cast<CHAR>(static_cast<int>(x)); break;
      case VT_UI1: out->bVal = static_cast<BYTE>(x); break;
      case VT_I2: out->iVal = static_cast<SHORT>(x); break;
      case VT_UI2: out->uiVal = static_cast<USHORT>(x); break;
      case VT_I4: out->lVal = static_cast<LONG>(x); break;
      case VT_INT: out->intVal = static_cast<INT>(x); break;
      case VT_UI4: out->ulVal = static_cast<ULONG>(x); break;
      case VT_UINT: out->uintVal = static_cast<UINT>(x); break;
      case VT_I8: out->llVal = static_cast<LONGLONG>(x); break;
      default: out->ullVal = static_cast<ULONGLONG>(x); break;
    }
    return S_OK;
  }

  switch (vt) {
    case VT_R4:
    case VT_R8: {
      long double x;
      HRESULT hr = NumberOf(src, &x);
      if (FAILED(hr)) return hr;
      // For example, 1e39 fits a double but is above FLT_MAX, so VT_R4 fails; very small values
      // are not refused and may round to zero.
      if (vt == VT_R4 && std::fabs(x) > FLT_MAX) return DISP_E_OVERFLOW;
      if (std::fabs(x) > DBL_MAX) return DISP_E_OVERFLOW;
      out->vt = vt;
      if (vt == VT_R4) {
        out->fltVal = static_cast<float>(x);
      } else {
        out->dblVal = static_cast<double>(x);
      }
      return S_OK;
    }
    case VT_DATE: {
      double d;
      // A BSTR may be a date in text or a day count; any other source is read as a number of days.
      if (src.vt == VT_BSTR) {
        HRESULT hr = ParseDate(src.bstrVal, &d);
        if (FAILED(hr)) return hr;
      } else {
        long double x;
        HRESULT hr = NumberOf(src, &x);
        if (FAILED(hr)) return hr;
        d = static_cast<double>(x);
      }
      SYSTEMTIME check;
      // The value is kept only if VariantTimeToSystemTime accepts it, which rules out days outside
      // the supported range.
      if (!VariantTimeToSystemTime(d, &check)) return DISP_E_OVERFLOW;
      out->vt = VT_DATE;
      out->date = d;
      return S_OK;
    }
    case VT_BOOL: {
      if (src.vt == VT_BSTR) {
        std::string s;
        // "true" and "false" in any case are read as words; other text such as "2" or "0" goes on
        // to the numeric path, where nonzero becomes VARIANT_TRUE.
        if (TrimAscii(src.bstrVal, &s) && (strcasecmp(s.c_str(), "true") == 0 || strcasecmp(s.c_str(), "false") == 0)) {
          out->vt = VT_BOOL;
          out->boolVal = strcasecmp(s.c_str(), "true") == 0 ? VARIANT_TRUE : VARIANT_FALSE;
          return S_OK;
        }
      }
      long double x;
      HRESULT hr = NumberOf(src, &x);
      if (FAILED(hr)) return hr;
      out->vt = VT_BOOL;
      out->boolVal = x != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_BSTR: {
      char buf[64];
      BSTR text = nullptr;
      switch (src.vt) {
        // An empty variant becomes an allocated empty string, so a null `text` can only mean a
        // failed allocation.
        case VT_EMPTY: text = SysAllocStringLen(nullptr, 0); break;
        case VT_BOOL:
          // With VARIANT_ALPHABOOL the text is "True" or "False", otherwise the numbers "-1" or
          // "0".
          text = AsciiBstr((flags & VARIANT_ALPHABOOL) ? (src.boolVal ? "True" : "False")
                                                       : (src.boolVal ? "-1" : "0"));
          break;
        case VT_R4: text = NumberBstr(static_cast<double>(src.fltVal), 7); break;
        case VT_R8: text = NumberBstr(src.dblVal, 15); break;
        case VT_DATE:
          text = DateText(src.date);
          if (text == nullptr) return DISP_E_OVERFLOW;
          break;
        // VT_UI8 is printed on its own because values above the largest long long would not
        // survive the %lld path.
        case VT_UI8: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(src.ullVal)); text = AsciiBstr(buf); break;
        default: {
          long double x;
          HRESULT hr = NumberOf(src, &x);
          if (FAILED(hr)) return hr;
          // The other integer types come through NumberOf and fit in a long long.
          std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(x));
          text = AsciiBstr(buf);
        }
      }
      if (text == nullptr) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = text;
      return S_OK;
    }
    default:
      // Known types with no conversion here, such as VT_CY and VT_DECIMAL, give
      // DISP_E_TYPEMISMATCH; unknown ones give DISP_E_BADVARTYPE.
      return IsKnown(vt) ? DISP_E_TYPEMISMATCH : DISP_E_BADVARTYPE;
  }
}

}  // namespace

extern "C" {

void VariantInit(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  // llVal and pRecInfo together clear both words of the record pair, the widest member of the
  // value union.
  pvarg->llVal = 0;
  pvarg->brecVal.pRecInfo = nullptr;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  // An unknown type is refused before anything is freed, and the variant is left as it was.
  if (!IsKnown(pvarg->vt)) return DISP_E_BADVARTYPE;
  if (pvarg->vt == VT_BSTR) {
    SysFreeString(pvarg->bstrVal);
  } else if ((pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) && pvarg->punkVal != nullptr) {
    // The variant is emptied before Release, so anything reached from inside Release sees an empty
    // variant and not a pointer already released.
    IUnknown* p = pvarg->punkVal;
    pvarg->punkVal = nullptr;
    pvarg->vt = VT_EMPTY;
    p->Release();
  }
  // By-reference variants do not own what they point at, so they only reach this reset.
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  // Copying a variant onto itself returns at once; otherwise clearing the destination would free
  // the string or reference being copied.
  if (pvargDest == pvargSrc) return S_OK;
  // The source is checked before the destination is cleared, so a bad source leaves the
  // destination unchanged.
  if (!IsKnown(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  return CopyInto(pvargDest, pvargSrc);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
  if (pvarDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  if (!IsKnown(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  VariantInit(&value);
  // Reading into a temporary before clearing the destination allows the destination and the source
  // to be the same variant.
  HRESULT hr = Dereference(&value, pvargSrc);
  if (FAILED(hr)) return hr;
  hr = VariantClear(pvarDest);
  // If the destination cannot be cleared, the temporary's string or reference is released so
  // nothing leaks.
  if (FAILED(hr)) {
    VariantClear(&value);
    return hr;
  }
  *pvarDest = value;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt) {
  if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
  if (!IsKnown(pvarSrc->vt)) return DISP_E_BADVARTYPE;
  // The target must be a plain known type; VT_BYREF targets are refused.
  if (!IsKnown(vt) || (vt & VT_BYREF)) return DISP_E_BADVARTYPE;
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = Dereference(&value, pvarSrc);
  if (FAILED(hr)) return hr;
  VARIANT converted;
  // The temporary holds its own copies, so it is cleared whether the conversion succeeds or not.
  hr = Convert(value, wFlags, vt, &converted);
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  // The destination is cleared only after a successful conversion, so on failure it keeps its old
  // value, and converting a variant in place works.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&converted);
    return hr;
  }
  *pvargDest = converted;
  return S_OK;
}

}  // extern "C"
