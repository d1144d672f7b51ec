// Per-thread error slot, the stand-alone error object and HRESULT texts.
#include "platform/com/error_info.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "platform/com/com_ptr.h"
#include "platform/mutex.h"

namespace {

// The calling thread's error object. Released when the thread ends.
struct ErrorSlot {
  comrt::ComPtr<IErrorInfo> info;
};

// Each thread has its own copy of this slot. SetErrorInfo and GetErrorInfo only touch the calling
// thread's copy, so the slot needs no lock, unlike the error object itself.
thread_local ErrorSlot t_slot;

// A null pointer gives a null BSTR, which is the "no text" state. Otherwise the copy is made from
// the string's length rather than a terminator, so embedded null characters are kept.
BSTR CopyOrNull(const std::u16string* s) { return s == nullptr ? nullptr : SysAllocStringLen(s->data(), static_cast<UINT>(s->size())); }

// The object CreateErrorInfo makes: filled through ICreateErrorInfo, read
// through IErrorInfo. Fields are guarded, since a client may read it while
// another thread still fills it.
class ErrorObject final : public ICreateErrorInfo, public IErrorInfo {
 public:
  // IUnknown (reached through either base).
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // Both IUnknown and ICreateErrorInfo answer with the ICreateErrorInfo base. Every IUnknown
    // query therefore yields the same pointer, which COM relies on when comparing object identity.
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ICreateErrorInfo) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else if (riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    // The pointer handed out is counted here, so the caller owns that reference and must Release
    // it.
    AddRef();
    return S_OK;
  }
  // A relaxed increment is enough because a new reference is only ever made from one the caller
  // already holds.
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    // The acquire-release decrement makes writes by other threads visible to the thread that
    // reaches zero. refs_ starts at 1, so CreateErrorInfo's caller holds the first reference, and
    // the last Release deletes the object.
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // ICreateErrorInfo.
  HRESULT SetGUID(REFGUID rguid) override {
    platform::MutexLock lock(mu_);
    guid_ = rguid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR s) override {
    platform::MutexLock lock(mu_);
    return Set(source_, hasSource_, s);
  }
  HRESULT SetDescription(LPOLESTR s) override {
    platform::MutexLock lock(mu_);
    return Set(description_, hasDescription_, s);
  }
  HRESULT SetHelpFile(LPOLESTR s) override {
    platform::MutexLock lock(mu_);
    return Set(helpFile_, hasHelpFile_, s);
  }
  HRESULT SetHelpContext(DWORD context) override {
    platform::MutexLock lock(mu_);
    helpContext_ = context;
    return S_OK;
  }

  // IErrorInfo.
  HRESULT GetGUID(GUID* out) override {
    if (out == nullptr) return E_POINTER;
    platform::MutexLock lock(mu_);
    *out = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* out) override {
    platform::MutexLock lock(mu_);
    return Get(source_, hasSource_, out);
  }
  HRESULT GetDescription(BSTR* out) override {
    platform::MutexLock lock(mu_);
    return Get(description_, hasDescription_, out);
  }
  HRESULT GetHelpFile(BSTR* out) override {
    platform::MutexLock lock(mu_);
    return Get(helpFile_, hasHelpFile_, out);
  }
  HRESULT GetHelpContext(DWORD* out) override {
    if (out == nullptr) return E_POINTER;
    platform::MutexLock lock(mu_);
    *out = helpContext_;
    return S_OK;
  }

 private:
  // With a private destructor, outside code cannot delete the object or place it on the stack. Its
  // lifetime ends only through Release.
  ~ErrorObject() = default;

  // The fields passed are guarded by mu_, which the caller holds.
  HRESULT Set(std::u16string& field, bool& has, const OLECHAR* s) REQUIRES(mu_) {
    // assign may throw on allocation failure. Catching it here keeps exceptions from crossing the
    // COM interface and reports E_OUTOFMEMORY instead.
    try {
      if (s == nullptr) {
        field.clear();
        has = false;
      } else {
        field.assign(s);
        has = true;
      }
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT Get(const std::u16string& field, bool has, BSTR* out) REQUIRES(mu_) {
    if (out == nullptr) return E_POINTER;
    *out = CopyOrNull(has ? &field : nullptr);
    // A null copy means failure only when a text was present. For an absent text, null is the
    // expected result and S_OK is returned.
    return (has && *out == nullptr) ? E_OUTOFMEMORY : S_OK;
  }

  std::atomic<ULONG> refs_{1};
  platform::Mutex mu_;
  GUID guid_ GUARDED_BY(mu_) = GUID_NULL;
  std::u16string source_ GUARDED_BY(mu_), description_ GUARDED_BY(mu_), helpFile_ GUARDED_BY(mu_);
  bool hasSource_ GUARDED_BY(mu_) = false, hasDescription_ GUARDED_BY(mu_) = false,
       hasHelpFile_ GUARDED_BY(mu_) = false;
  DWORD helpContext_ GUARDED_BY(mu_) = 0;
};

struct HrText {
  HRESULT hr;
  const char* text;
};

// ComHResultText searches this table in order. Any code not listed falls back to the hexadecimal
// "Unknown error" form.
constexpr HrText kTexts[] = {
    {S_OK, "The operation completed successfully"},
    {S_FALSE, "The operation completed with a false result"},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_ACCESSDENIED, "Access is denied"},
    {E_HANDLE, "The handle is invalid"},
    {E_OUTOFMEMORY, "Not enough memory to complete this operation"},
    {E_INVALIDARG, "The parameter is incorrect"},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation"},
    {CLASS_E_CLASSNOTAVAILABLE, "The class factory cannot supply the requested class"},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {REGDB_E_READREGDB, "Could not read key from registry"},
    {REGDB_E_WRITEREGDB, "Could not write key to registry"},
    {CO_E_CLASSSTRING, "Invalid class string"},
    {CO_E_DLLNOTFOUND, "The module of the class could not be found"},
    {CO_E_ERRORINDLL, "The module of the class could not be loaded"},
    {CONNECT_E_NOCONNECTION, "No connection for this cookie"},
    {CONNECT_E_ADVISELIMIT, "The connection limit has been reached"},
    {CONNECT_E_CANNOTCONNECT, "The sink does not support the outgoing interface"},
    {DISP_E_UNKNOWNINTERFACE, "Unknown interface"},
    {DISP_E_MEMBERNOTFOUND, "Member not found"},
    {DISP_E_PARAMNOTFOUND, "Parameter not found"},
    {DISP_E_TYPEMISMATCH, "Type mismatch"},
    {DISP_E_UNKNOWNNAME, "Unknown name"},
    {DISP_E_NONAMEDARGS, "No named arguments"},
    {DISP_E_BADVARTYPE, "Bad variable type"},
    {DISP_E_EXCEPTION, "Exception occurred"},
    {DISP_E_OVERFLOW, "Out of present range"},
    {DISP_E_BADINDEX, "Invalid index"},
    {DISP_E_BADPARAMCOUNT, "Invalid number of parameters"},
    {DISP_E_PARAMNOTOPTIONAL, "Parameter not optional"},
    {TYPE_E_ELEMENTNOTFOUND, "Element not found"},
    {TYPE_E_LIBNOTREGISTERED, "Library not registered"},
};

}  // namespace

extern "C" {

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
  // Any non-zero reserved value is refused, and the slot is then left unchanged.
  if (dwReserved != 0) return E_INVALIDARG;
  // The old object is released after the slot holds the new one, so a
  // Release that sets error information of its own does not see a
  // half-done swap.
  t_slot.info = comrt::ComPtr<IErrorInfo>::Share(perrinfo);
  return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
  if (pperrinfo == nullptr || dwReserved != 0) return E_INVALIDARG;
  *pperrinfo = t_slot.info.Detach();
  return *pperrinfo != nullptr ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (pperrinfo == nullptr) return E_INVALIDARG;
  *pperrinfo = new (std::nothrow) ErrorObject();
  return *pperrinfo != nullptr ? S_OK : E_OUTOFMEMORY;
}

INT ComHResultText(HRESULT hr, char* buf, INT size) {
  // A null buffer or a size of zero or less writes nothing and returns 0.
  if (buf == nullptr || size <= 0) return 0;
  for (const HrText& t : kTexts) {
    if (t.hr == hr) {
      // snprintf returns the full text length even when it has to cut. For example, "Invalid
      // pointer" (15 chars) with size 8 writes 7 chars plus the terminator, and 15 is clamped to
      // 7.
      int n = std::snprintf(buf, static_cast<size_t>(size), "%s", t.text);
      return n < size ? n : size - 1;
    }
  }
  // The code is printed as its unsigned 32-bit pattern, so an hr of -1 gives "Unknown error
  // 0xFFFFFFFF".
  int n = std::snprintf(buf, static_cast<size_t>(size), "Unknown error 0x%08X", static_cast<unsigned>(hr));
  // A negative snprintf result, meaning an output error, is reported as nothing written.
  return n < 0 ? 0 : (n < size ? n : size - 1);
}

}  // extern "C"
