// BSTR layout and code-page conversion, VARIANT layout, ownership and
// coercion.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace {

// The binary contract clients compile against.
static_assert(sizeof(VARIANT) == 24 && alignof(VARIANT) == 8);
// With vt at 0 and wReserved3 at 6, the header ends at byte 8, where every value member of the
// union starts, as the dblVal and punkVal checks below confirm.
static_assert(offsetof(VARIANT, vt) == 0 && offsetof(VARIANT, wReserved3) == 6);
static_assert(offsetof(VARIANT, dblVal) == 8 && offsetof(VARIANT, punkVal) == 8);
// The two counts fill the last 8 bytes of the 24: cArgs at 16 and cNamedArgs at 20, so 16 bytes of
// other members come first.
static_assert(sizeof(DISPPARAMS) == 24 && offsetof(DISPPARAMS, cArgs) == 16 &&
              offsetof(DISPPARAMS, cNamedArgs) == 20);
static_assert(sizeof(GUID) == 16 && sizeof(VARIANT_BOOL) == 2 && sizeof(DATE) == 8);
// OLECHAR is 2 bytes, so BSTR text is made of UTF-16 code units, which is why the tests compare it
// with char16_t literals and std::u16string.
static_assert(sizeof(OLECHAR) == 2 && sizeof(LONG) == 4 && sizeof(SCODE) == 4);

// A BSTR points at its first character. The 4 bytes before it hold the length in bytes, and one
// zero unit follows the text: for "abc" that is 3 units, a prefix of 6 and a zero at index 3.
TEST(ComBstr, LengthPrefixAndTerminator) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  uint32_t prefix;
  // The prefix sits just before the returned pointer, so it is read from 4 bytes back. memcpy
  // reads it without assuming any alignment.
  std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);  // bytes, not units
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(std::u16string(b), u"abc");
  SysFreeString(b);

  // Embedded zeros count; a null source leaves zeroed units.
  BSTR z = SysAllocStringLen(u"a\0b", 3);
  // The length given is kept as it is, so the embedded zero does not shorten the string: a count
  // that stops at the first zero would give 1, not 3.
  EXPECT_EQ(SysStringLen(z), 3u);
  EXPECT_EQ(z[2], u'b');
  EXPECT_EQ(z[3], 0);
  SysFreeString(z);
  // With a null source, SysAllocStringLen still allocates the 2 units asked for, plus the
  // terminator, all of them zero.
  BSTR blank = SysAllocStringLen(nullptr, 2);
  EXPECT_EQ(SysStringLen(blank), 2u);
  EXPECT_EQ(blank[0], 0);
  EXPECT_EQ(blank[1], 0);
  SysFreeString(blank);

  // A null BSTR counts as an empty string of length 0. SysAllocString(nullptr) gives null, and
  // SysFreeString(nullptr) must simply return. An empty literal, by contrast, gives a real,
  // non-null BSTR.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
}

TEST(ComBstr, Windows1251Conversion) {
  // "Привет, мир" with the code page's own punctuation: en dash, numero
  // sign, euro sign.
  const std::string ansi = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0 \x96 \xB9\x31 \x88";
  const std::u16string wide = u"Привет, мир – №1 €";
  // comrt::Bstr converts the code-page bytes to wide text, and Ansi() converts them back. Both
  // directions are checked against the same pair.
  comrt::Bstr b(ansi);
  EXPECT_EQ(b.Str(), wide);
  EXPECT_EQ(b.Ansi(), ansi);

  // Every byte survives the round trip, including the one the code page
  // leaves undefined.
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(comrt::Bstr(all).Ansi(), all);

  // Characters outside the code page become '?', a surrogate pair one '?'.
  EXPECT_EQ(comrt::ToAnsi(u"a\u4E2Db\U0001F600c"), "a?b?c");
  // A high surrogate with nothing after it to pair with becomes one '?', and the 'x' after it is
  // kept, not swallowed.
  EXPECT_EQ(comrt::ToAnsi(u"\xD800x"), "?x");  // lone surrogate

  // The buffer form cuts and terminates, and reports the full length.
  char small[4];
  // A length of -1 reads the source up to its terminator. Only 3 characters and a zero fit in 4
  // bytes, yet the return is 6, the full length: a result larger than the buffer is how the cut
  // shows.
  EXPECT_EQ(ComWideToAnsi(u"abcdef", -1, small, sizeof small), 6);
  EXPECT_STREQ(small, "abc");
  // A null input gives a null BSTR on one side and an empty std::string on the other. This matches
  // how null is handled as empty above.
  EXPECT_EQ(ComBstrFromAnsi(nullptr, -1), nullptr);
  EXPECT_EQ(comrt::BstrToAnsi(nullptr), "");
}

// An object that counts its references, to check who holds what.
class Counted : public IDispatch {
 public:
  // Both IUnknown and IDispatch give the same IDispatch pointer and add a reference, so every
  // successful query must be released to keep refs balanced.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Release never deletes the object: it lives on the stack, and refs exists only to be read by
  // the tests.
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // It starts at 1, which stands for the stack owner's reference. A correct test ends with refs
  // back at 1.
  ULONG refs = 1;
};

TEST(ComVariant, OwnershipOfStringsAndInterfaces) {
  VARIANT a;
  VariantInit(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(u"text");
  VARIANT b;
  VariantInit(&b);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // VariantCopy gives the copy its own string, so a and b are cleared separately, each freeing its
  // own.
  EXPECT_NE(b.bstrVal, a.bstrVal);  // a deep copy
  EXPECT_EQ(std::u16string(b.bstrVal), u"text");
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&b), S_OK);  // the sanitizer build sees a double free or a leak

  Counted obj;
  VARIANT u;
  VariantInit(&u);
  u.vt = VT_DISPATCH;
  u.pdispVal = &obj;
  obj.AddRef();
  VARIANT c;
  VariantInit(&c);
  ASSERT_EQ(VariantCopy(&c, &u), S_OK);
  // Three references: the owner's 1, the one added for u, and the one VariantCopy adds for c.
  // Clearing both variants brings it back to 1.
  EXPECT_EQ(obj.refs, 3u);
  VariantClear(&c);
  VariantClear(&u);
  EXPECT_EQ(obj.refs, 1u);

  // By-reference variants own nothing; VariantCopyInd reads through them.
  BSTR held = SysAllocString(u"ref");
  VARIANT r;
  VariantInit(&r);
  // VT_BYREF only points at the caller's BSTR. So clearing r must not free held, which the check
  // after the clear shows.
  r.vt = VT_BYREF | VT_BSTR;
  r.pbstrVal = &held;
  VARIANT d;
  VariantInit(&d);
  // VariantCopyInd follows the pointer and copies deeply: the result is a plain VT_BSTR with a new
  // string.
  ASSERT_EQ(VariantCopyInd(&d, &r), S_OK);
  EXPECT_EQ(d.vt, VT_BSTR);
  EXPECT_NE(d.bstrVal, held);
  VariantClear(&d);
  VariantClear(&r);
  EXPECT_EQ(std::u16string(held), u"ref");
  SysFreeString(held);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = VT_ARRAY | VT_I4;
  // An array type with no array behind it is refused, not cleared.
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

// make builds a fresh source for each row, because the source may own a BSTR and is cleared after
// every case.
struct Coercion {
  const char* name;
  VARIANT (*make)();
  VARTYPE to;
  HRESULT hr;
  double number;          // expected numeric value when hr == S_OK and `text` is null
  const char16_t* text;   // expected text when converting to VT_BSTR
};

VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
VARIANT R8(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
// The BSTR is allocated here, and the caller's VariantClear frees it.
VARIANT Str(const char16_t* s) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = SysAllocString(s);
  return x;
}
VARIANT Bool(bool b) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BOOL;
  x.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}

// Every numeric member is widened to double, so one EXPECT_EQ checks all target types. An
// unexpected vt gives NaN, which equals nothing, so the case fails. VARIANT_TRUE reads as -1.
double NumberOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: return v.lVal;
    case VT_INT: return v.intVal;
    case VT_UI4: return v.ulVal;
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_DATE: return v.date;
    case VT_BOOL: return v.boolVal;
    default: return NAN;
  }
}

// Sample rows: 40000 is more than a 16-bit signed value can hold, so it overflows. 2.5 rounds to 2
// (half to even) and -3.7 to -4. The date text gives 2.5, that is day 2 plus half a day. A true
// bool converts to -1, and to "-1" as text.
TEST(ComVariant, ChangeTypeTable) {
  const Coercion cases[] = {
      {"i4 to i2", [] { return I4(-300); }, VT_I2, S_OK, -300, nullptr},
      {"i4 to i2 overflow", [] { return I4(40000); }, VT_I2, DISP_E_OVERFLOW, 0, nullptr},
      {"i4 to ui2 negative", [] { return I4(-1); }, VT_UI2, DISP_E_OVERFLOW, 0, nullptr},
      {"r8 to i4 rounds half to even", [] { return R8(2.5); }, VT_I4, S_OK, 2, nullptr},
      {"r8 to i4 rounds", [] { return R8(-3.7); }, VT_I4, S_OK, -4, nullptr},
      {"r8 to i4 overflow", [] { return R8(3e9); }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
      {"nan to i4", [] { return R8(NAN); }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
      {"text to i4", [] { return Str(u" 42 "); }, VT_I4, S_OK, 42, nullptr},
      {"text to r8", [] { return Str(u"-1.25e2"); }, VT_R8, S_OK, -125, nullptr},
      {"bad text to i4", [] { return Str(u"12abc"); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
      {"empty text to i4", [] { return Str(u""); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
      {"text to bool", [] { return Str(u"TRUE"); }, VT_BOOL, S_OK, -1, nullptr},
      {"number text to bool", [] { return Str(u"0"); }, VT_BOOL, S_OK, 0, nullptr},
      {"i4 to bool", [] { return I4(7); }, VT_BOOL, S_OK, -1, nullptr},
      {"bool to i4", [] { return Bool(true); }, VT_I4, S_OK, -1, nullptr},
      {"i4 to date", [] { return I4(2); }, VT_DATE, S_OK, 2, nullptr},
      {"text to date", [] { return Str(u"1900-01-01 12:00:00"); }, VT_DATE, S_OK, 2.5, nullptr},
      {"r8 to date out of range", [] { return R8(1e9); }, VT_DATE, DISP_E_OVERFLOW, 0, nullptr},
      {"i4 to text", [] { return I4(-17); }, VT_BSTR, S_OK, 0, u"-17"},
      {"r8 to text", [] { return R8(1.5); }, VT_BSTR, S_OK, 0, u"1.5"},
      {"bool to text", [] { return Bool(true); }, VT_BSTR, S_OK, 0, u"-1"},
      {"date to text", [] { VARIANT d = R8(2.5); d.vt = VT_DATE; return d; }, VT_BSTR, S_OK, 0,
       u"1900-01-01 12:00:00"},
      {"empty to i4", [] { VARIANT e; VariantInit(&e); return e; }, VT_I4, S_OK, 0, nullptr},
      {"null to i4", [] { VARIANT e; VariantInit(&e); e.vt = VT_NULL; return e; }, VT_I4,
       DISP_E_TYPEMISMATCH, 0, nullptr},
  };
  for (const Coercion& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT src = c.make();
    VARIANT dst;
    VariantInit(&dst);
    // ASSERT stops the loop at the first wrong HRESULT, so the value checks never read a dst that
    // was not filled in.
    ASSERT_EQ(VariantChangeType(&dst, &src, 0, c.to), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(dst.vt, c.to);
      if (c.text != nullptr) {
        EXPECT_EQ(std::u16string(dst.bstrVal), c.text);
      } else {
        EXPECT_EQ(NumberOf(dst), c.number);
      }
    } else {
      // On failure the destination must stay as VariantInit left it.
      EXPECT_EQ(dst.vt, VT_EMPTY);  // left unchanged
    }
    VariantClear(&dst);
    // Both are cleared on every row: the source may own a BSTR, and the destination may hold a
    // converted one.
    VariantClear(&src);
  }
}

TEST(ComVariant, ChangeTypeInPlaceAndThroughReferences) {
  // In place: the source string is freed and replaced by the number.
  VARIANT v = Str(u"123");
  // When destination and source are the same, the string is freed and replaced. v then holds no
  // BSTR, so it needs no clear afterwards.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 123);

  // An [out] int passed by reference is read through its pointer.
  SHORT cell = 9;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I2;
  ref.piVal = &cell;
  VARIANT out;
  VariantInit(&out);
  // The short is read through piVal, so the cell's 9 becomes 9.0 in out.
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_R8), S_OK);
  EXPECT_EQ(out.dblVal, 9.0);

  VARIANT b = Bool(false);
  // out, which still holds a VT_R8 from above, is reused as the destination. VARIANT_ALPHABOOL
  // turns false into the word "False" instead of a number.
  ASSERT_EQ(VariantChangeType(&out, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(out.bstrVal), u"False");
  VariantClear(&out);

  // An array target type is refused with DISP_E_BADVARTYPE.
  EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_ARRAY | VT_I4), DISP_E_BADVARTYPE);
}

}  // namespace
