// Market-data subscriptions: quotes, order book and all trades.
//
// The listeners below are handed to the library by these methods only; until
// the methods subscribe, nothing calls them.
#include "kv_server.h"

HRESULT KvServer::ListenQuotes(BSTR) { return E_NOTIMPL; }
HRESULT KvServer::CancelQuotes(BSTR) { return E_NOTIMPL; }
HRESULT KvServer::ListenBidAsks(BSTR) { return E_NOTIMPL; }
HRESULT KvServer::CancelBidAsks(BSTR) { return E_NOTIMPL; }
HRESULT KvServer::ListenTicks(BSTR) { return E_NOTIMPL; }
HRESULT KvServer::CancelTicks(BSTR) { return E_NOTIMPL; }

void KvServer::NativeQuotesListener::OnQuote(const std::string&, const std::string&, const tessel::JQuote&) {}
void KvServer::NativeQuotesListener::OnQuotesSnapshot(const std::map<tessel::JSecurityKey, tessel::JQuote>&) {}
void KvServer::NativeQuotesListener::OnError(const std::string&, tessel::i32) {}

void KvServer::NativeBidAskListener::OnBidAsks(const std::string&, const std::string&,
                                               std::vector<tessel::JBidAskRow>&) {}
void KvServer::NativeBidAskListener::OnBidAsksSnapshot(
    const std::map<tessel::JSecurityKey, std::vector<tessel::JBidAskRow>>&) {}
void KvServer::NativeBidAskListener::OnError(const std::string&, tessel::i32) {}

void KvServer::NativeTradesListener::OnTrades(const std::string&, const std::string&, std::vector<tessel::JTick>&) {}
void KvServer::NativeTradesListener::OnError(const std::string&, tessel::i32) {}
