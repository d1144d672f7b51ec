// Portfolios: the portfolio list, a portfolio's money account and data,
// and the portfolio stream, with the listeners of the portfolio stream and
// the portfolio data requests. Not provided yet: the methods answer
// E_NOTIMPL, and nothing is asked of the library with these listeners, so
// they ignore what they are given.
#include "kv_server.h"

HRESULT KvServer::ListenPortfolio(BSTR) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
HRESULT KvServer::CancelPortfolio(BSTR) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
HRESULT KvServer::GetPrortfolioList() { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }
HRESULT KvServer::GetMyPortfolioData(KvOrder_Mode, BSTR) { return quarnet4::dispatch::NoErrorInfo(E_NOTIMPL); }

void KvServer::NativePortfolioListener::OnPortfolio(const std::string&, const tessel::JMoney&) {}
void KvServer::NativePortfolioListener::OnMyOrder(const std::string&, const tessel::JMyOrder&) {}
void KvServer::NativePortfolioListener::OnRecordKind6(const std::string&, const tessel::JRecordKind6&) {}
void KvServer::NativePortfolioListener::OnRecordKind8(const std::string&, const tessel::JRecordKind8&) {}
void KvServer::NativePortfolioListener::OnReserved() {}
void KvServer::NativePortfolioListener::OnMyTrade(const std::string&, const tessel::JMyTrade&) {}
void KvServer::NativePortfolioListener::OnPosition(const std::string&, const tessel::JPosition&) {}
void KvServer::NativePortfolioListener::OnMyClosePos(const std::string&, const tessel::JClosePos&) {}
void KvServer::NativePortfolioListener::OnRecordKind9(const std::string&, const tessel::JPosition&) {}
void KvServer::NativePortfolioListener::OnError(const std::string&, const std::string&, tessel::i32) {}

void KvServer::NativeGetAllPortfolioListener::OnMyOrders(const std::string&, std::vector<tessel::JMyOrder>&, bool,
                                                         void*) {}
void KvServer::NativeGetAllPortfolioListener::OnMyTrades(const std::string&, std::vector<tessel::JMyTrade>&, bool,
                                                         void*) {}
void KvServer::NativeGetAllPortfolioListener::OnMyClosePos(const std::string&, std::vector<tessel::JClosePos>&, bool,
                                                           void*) {}
void KvServer::NativeGetAllPortfolioListener::OnError(const std::string&, tessel::i32, void*) {}
