// A minimal in-process server: one class, a class factory, the exported
// DllGetClassObject. Built as its own shared library and loaded by the
// activation tests through the registry.
#include "platform/com/tests/module/test_module.h"

#include <atomic>

#include "platform/com/bstr.h"
#include "platform/com/error_info.h"

namespace {

// Allocated with new and starting with one reference. Release deletes it when the count reaches
// zero.
class Adder final : public ITestAdder {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITestAdder) {
      *ppv = static_cast<ITestAdder*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The result of the decrement is kept, so refs_ is not read again after delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    if (sum == nullptr) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  HRESULT Name(BSTR* name) override {
    if (name == nullptr) return E_POINTER;
    *name = SysAllocString(u"adder");
    return S_OK;
  }
  HRESULT Fail(LPCOLESTR description) override {
    // The error is stored in the calling thread's slot before E_FAIL is returned, so the caller
    // can fetch it with GetErrorInfo.
    comrt::SetThreadError(CLSID_TestAdder, u"TestAdder", description);
    return E_FAIL;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      // No AddRef here, because the factory is a static object that is never freed.
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // A static object: references are not counted.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // The new Adder starts at 1. The query adds the caller's reference, and the Release drops the
  // creation reference, so on success the caller holds the only one. If the query fails, the count
  // reaches 0 and the Adder is deleted.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Adder* adder = new Adder();
    HRESULT hr = adder->QueryInterface(riid, ppv);
    adder->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

// Default visibility keeps the symbol in the library's dynamic exports, where it is looked up by
// name. An unknown CLSID is refused before the factory is asked.
extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid,
                                                                           REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_TestAdder) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(riid, ppv);
}
