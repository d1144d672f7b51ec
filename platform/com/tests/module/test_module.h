// The interface of the small in-process server the activation tests load.
#pragma once

#include "platform/com/com_interfaces.h"

// {6A1C9E52-3B7D-4F0A-9C21-5E8D7B3A1F04}
inline constexpr CLSID CLSID_TestAdder = {0x6A1C9E52, 0x3B7D, 0x4F0A,
                                          {0x9C, 0x21, 0x5E, 0x8D, 0x7B, 0x3A, 0x1F, 0x04}};
// {6A1C9E53-3B7D-4F0A-9C21-5E8D7B3A1F04}
inline constexpr IID IID_ITestAdder = {0x6A1C9E53, 0x3B7D, 0x4F0A,
                                       {0x9C, 0x21, 0x5E, 0x8D, 0x7B, 0x3A, 0x1F, 0x04}};

struct ITestAdder : IUnknown {
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  // Returns a BSTR the module allocated; the caller frees it.
  virtual HRESULT Name(BSTR* name) = 0;
  // Fails with E_FAIL and leaves an error object with this description.
  virtual HRESULT Fail(LPCOLESTR description) = 0;
};
