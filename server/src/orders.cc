// Orders: placing, moving and cancelling orders and the description of a
// failed order, with the listeners of the order results. Not provided yet:
// the methods answer E_NOTIMPL, and nothing is asked of the library with
// these listeners, so they ignore what they are given.
#include "kv_server.h"

HRESULT KvServer::PlaceOrder(BSTR, BSTR, KvOrder_Action, KvOrder_Type, KvOrder_Validity, double, double, double,
                             LONG) {
  return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL);
}
HRESULT KvServer::CancelOrder(BSTR, BSTR, BSTR) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
HRESULT KvServer::MoveOrder(BSTR, BSTR, BSTR, double) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
HRESULT KvServer::GetOrderErrorDescription(BSTR) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }

void KvServer::NativeOrderActionResultListener::OnActionResult(tessel::u64, const std::string&, const std::string&,
                                                                const std::string&, tessel::i64, const std::string&,
                                                                const std::string&, tessel::u32, tessel::u64) {}
void KvServer::NativeOrderActionResultListener::OnError(tessel::u64, tessel::u64, const std::string&, tessel::i32) {}

void KvServer::NativePortfolioResultListener::OnActionResult(tessel::u64, const std::string&, const std::string&,
                                                              const std::string&, const std::string&, tessel::u64) {}
void KvServer::NativePortfolioResultListener::OnError(tessel::u64, const std::string&, tessel::i32) {}

void KvServer::NativeGetOrderDescListener::OnDescription(const tessel::JOrderErrorDescr&, tessel::u64) {}
void KvServer::NativeGetOrderDescListener::OnError(tessel::u64, const std::string&, tessel::i32) {}
