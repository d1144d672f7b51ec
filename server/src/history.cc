// History: bars and past trades of a symbol, with their listeners. Not
// provided yet: the methods answer E_NOTIMPL, and nothing is asked of the
// library with these listeners, so they ignore what they are given.
#include "kv_server.h"

HRESULT KvServer::GetBars(BSTR, KvBarInterval, DATE, LONG) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
HRESULT KvServer::GetTrades(BSTR, DATE, INT) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }

void KvServer::NativeHistoryBarsListener::OnBars(const std::string&, const std::string&, tessel::u32, tessel::u64,
                                                 std::vector<tessel::JBar>&) {}
void KvServer::NativeHistoryBarsListener::OnError(tessel::u64, const std::string&, tessel::i32) {}

void KvServer::NativeGetTicksListener::OnTicks(const std::string&, const std::string&, std::vector<tessel::JTick>&,
                                               tessel::u64) {}
void KvServer::NativeGetTicksListener::OnError(tessel::u64, const std::string&, tessel::i32) {}
