// The per-thread error slot and the stand-alone error object.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/com/error_info.h"

namespace {

// An IErrorInfo that only counts references.
class CountedError : public IErrorInfo {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetGUID(GUID*) override { return E_NOTIMPL; }
  HRESULT GetSource(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetDescription(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetHelpFile(BSTR*) override { return E_NOTIMPL; }
  HRESULT GetHelpContext(DWORD*) override { return E_NOTIMPL; }
  // Atomic because a worker thread changes it in the per-thread test while the main thread reads
  // it after the join.
  std::atomic<ULONG> refs{1};
};

TEST(ComErrorInfo, GetHandsTheReferenceOverAndEmptiesTheSlot) {
  CountedError first, second;
  // got starts as a non-null marker, which proves that GetErrorInfo writes null when it returns
  // S_FALSE.
  IErrorInfo* got = reinterpret_cast<IErrorInfo*>(1);
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
  EXPECT_EQ(got, nullptr);

  ASSERT_EQ(SetErrorInfo(0, &first), S_OK);
  // 2 is the local owner's reference plus the one the slot took.
  EXPECT_EQ(first.refs, 2u);
  ASSERT_EQ(SetErrorInfo(0, &second), S_OK);  // replacing releases the old one
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(second.refs, 2u);

  ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
  EXPECT_EQ(got, &second);
  // GetErrorInfo adds no reference: it moves the slot's own reference to the caller. That is why
  // got->Release() empties the slot, as the next call's S_FALSE shows.
  EXPECT_EQ(second.refs, 2u);  // the caller now owns the slot's reference
  got->Release();
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);

  ASSERT_EQ(SetErrorInfo(0, &first), S_OK);
  ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);  // clearing releases
  EXPECT_EQ(first.refs, 1u);

  EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
  // A nonzero first argument is refused by both functions.
  EXPECT_EQ(GetErrorInfo(1, &got), E_INVALIDARG);
  EXPECT_EQ(SetErrorInfo(1, &first), E_INVALIDARG);
}

TEST(ComErrorInfo, SlotIsPerThreadAndReleasedAtThreadExit) {
  CountedError e;
  std::thread worker([&] {
    SetErrorInfo(0, &e);
    EXPECT_EQ(e.refs, 2u);
  });
  worker.join();
  // The join ends the worker, and its slot's reference is released at thread exit, which brings
  // the count from 2 back to 1.
  EXPECT_EQ(e.refs, 1u);  // the worker's slot let go when it ended
  IErrorInfo* got = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);  // nothing leaked into this thread
}

TEST(ComErrorInfo, CreatedObjectCarriesWhatWasSet) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);

  // A non-null marker, which proves that a description not yet set comes back as a null BSTR.
  BSTR text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(info->GetDescription(&text), S_OK);
  EXPECT_EQ(text, nullptr);  // nothing set yet

  const GUID g = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  create->SetGUID(g);
  create->SetSource(const_cast<LPOLESTR>(u"Src"));
  create->SetDescription(const_cast<LPOLESTR>(u"Описание"));
  create->SetHelpContext(7);

  GUID got{};
  EXPECT_EQ(info->GetGUID(&got), S_OK);
  EXPECT_EQ(got, g);
  ASSERT_EQ(info->GetSource(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Src");
  // Each getter hands out a new BSTR, which the caller frees.
  SysFreeString(text);
  ASSERT_EQ(info->GetDescription(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Описание");
  SysFreeString(text);
  ASSERT_EQ(info->GetHelpFile(&text), S_OK);
  EXPECT_EQ(text, nullptr);
  DWORD context = 0;
  EXPECT_EQ(info->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 7u);
  EXPECT_EQ(info->GetSource(nullptr), E_POINTER);

  // Both faces are one object.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  // Asking either interface for IUnknown gives the same pointer, the identity that shows one
  // object.
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  void* none = nullptr;
  EXPECT_EQ(info->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);

  info->Release();
  // Two references exist, one from CreateErrorInfo and one from the query. Once info is released,
  // this Release returns 0, so both interfaces share one count.
  EXPECT_EQ(create->Release(), 0u);
}

TEST(ComErrorInfo, SetThreadErrorLeavesAStandAloneObject) {
  const GUID g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  ASSERT_EQ(comrt::SetThreadError(g, u"IKvServer", u"Connection not established"), S_OK);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  comrt::Bstr description, source;
  info->GetDescription(description.Receive());
  info->GetSource(source.Receive());
  EXPECT_EQ(description.Ansi(), "Connection not established");
  EXPECT_EQ(source.Ansi(), "IKvServer");
  // SetThreadError leaves the object only in the slot, and GetErrorInfo hands that single
  // reference over, so this Release is the last one.
  EXPECT_EQ(info->Release(), 0u);  // the caller held the last reference
}

TEST(ComErrorInfo, HResultTexts) {
  EXPECT_EQ(comrt::HResultText(E_FAIL), "Unspecified error");
  EXPECT_EQ(comrt::HResultText(DISP_E_UNKNOWNNAME), "Unknown name");
  EXPECT_EQ(comrt::HResultText(static_cast<HRESULT>(0xA0000003u)), "Unknown error 0xA0000003");
  char tiny[5];
  // The 5-byte buffer takes 4 characters and a zero, and the return is 4, the number copied.
  // ComWideToAnsi above returns the full length instead.
  EXPECT_EQ(ComHResultText(E_FAIL, tiny, sizeof tiny), 4);
  EXPECT_STREQ(tiny, "Unsp");
}

}  // namespace
