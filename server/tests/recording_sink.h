// An event sink as a client writes one: IDispatch, answering QueryInterface
// for IUnknown, IDispatch and _IKvClient, recording every call.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/comrt.h"
#include "quarnet4/kvserver.h"

namespace server_test {

// One argument as Invoke saw it. Only the member that matches vt is filled, and the others keep
// their zero defaults. Any type other than VT_I4, VT_I1, VT_R8, VT_DATE and VT_BSTR keeps only vt.
struct RecordedArg {
  VARTYPE vt = VT_EMPTY;
  LONG i4 = 0;
  int8_t i1 = 0;
  double r8 = 0;  // VT_R8 and VT_DATE
  std::u16string text;
  bool nullText = false;
  // Useful only for comparing addresses. The characters themselves are copied into text during the
  // call, so a test never needs the string to outlive Invoke.
  BSTR pointer = nullptr;  // as passed; freed by the server after the call
};

struct RecordedCall {
  DISPID dispid = 0;
  bool nullIid = false;
  LCID lcid = 0;
  WORD flags = 0;
  // Each no* flag is true when the caller passed a null pointer for that Invoke argument.
  // noNamedArgs also needs cNamedArgs to be zero, and it stays false when params itself is null.
  bool noResult = false, noExcepInfo = false, noArgErr = false, noNamedArgs = false;
  std::vector<RecordedArg> args;  // in parameter order (first parameter first)
  std::thread::id thread;         // the thread the event was fired on
};

class RecordingSink final : public IDispatch {
 public:
  explicit RecordingSink(bool answersEvents = true) : answersEvents_(answersEvents) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // DIID__IKvClient is answered only when the sink was built with answersEvents. A sink built
    // with false answers E_NOINTERFACE for the event interface.
    if (riid == IID_IUnknown || riid == IID_IDispatch || (answersEvents_ && riid == DIID__IKvClient)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override {
    ++addRefs_;
    // refs_ starts at zero and Release never deletes the object, so the owner keeps the sink
    // alive. Tests read refs(), addRefs() and releases() to check that references were balanced.
    return ++refs_;
  }
  ULONG Release() override {
    ++releases_;
    return --refs_;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    RecordedCall call;
    call.dispid = dispid;
    call.thread = std::this_thread::get_id();
    call.nullIid = riid == IID_NULL;
    call.lcid = lcid;
    call.flags = flags;
    call.noResult = result == nullptr;
    call.noExcepInfo = excepInfo == nullptr;
    call.noArgErr = argErr == nullptr;
    call.noNamedArgs = params && params->cNamedArgs == 0 && params->rgdispidNamedArgs == nullptr;
    for (UINT i = 0; params && i < params->cArgs; ++i) {
      // DISPPARAMS stores arguments last-first, so index cArgs - 1 - i walks them in parameter
      // order. With cArgs 3, i 0 reads rgvarg[2], which is the first parameter.
      const VARIANT& v = params->rgvarg[params->cArgs - 1 - i];
      RecordedArg a;
      a.vt = v.vt;
      switch (v.vt) {
        case VT_I4: a.i4 = v.lVal; break;
        case VT_I1: a.i1 = static_cast<int8_t>(v.cVal); break;
        case VT_R8: a.r8 = v.dblVal; break;
        case VT_DATE: a.r8 = v.date; break;
        case VT_BSTR:
          a.pointer = v.bstrVal;
          a.nullText = v.bstrVal == nullptr;
          // The length comes from SysStringLen rather than a terminator, so embedded null
          // characters survive the copy.
          if (v.bstrVal) a.text.assign(v.bstrVal, SysStringLen(v.bstrVal));
          break;
        default: break;
      }
      call.args.push_back(a);
    }
    {
      // Invoke may run on server threads while a test calls Calls() or Clear(), so calls_ is
      // touched only under mu_.
      std::lock_guard<std::mutex> guard(mu_);
      calls_.push_back(call);
    }
    // Without onInvoke every event is answered S_OK. The hook runs after the call is recorded, so
    // a call it fails is still in the list.
    return onInvoke ? onInvoke(dispid) : S_OK;
  }

  // Returns a copy taken under the lock, so the caller can iterate it while further events keep
  // arriving.
  std::vector<RecordedCall> Calls() {
    std::lock_guard<std::mutex> guard(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mu_);
    calls_.clear();
  }
  std::vector<DISPID> Dispids() {
    std::vector<DISPID> ids;
    for (const RecordedCall& c : Calls()) ids.push_back(c.dispid);
    return ids;
  }
  long refs() const { return refs_; }
  long addRefs() const { return addRefs_; }
  long releases() const { return releases_; }

  // What Invoke answers; runs inside Invoke.
  std::function<HRESULT(DISPID)> onInvoke;

 private:
  bool answersEvents_;
  std::atomic<long> refs_{0}, addRefs_{0}, releases_{0};
  std::mutex mu_;
  std::vector<RecordedCall> calls_;
};

}  // namespace server_test
