// The frame every portfolio request is sent in, on the calling thread:
// refused before logon (the listener, if any, hears "Not authorized.." /
// -1002 with the request's echoed value: portfolio, cookie or state), false
// without a connection manager or when memory runs out; otherwise what the
// request's own step does with the connection manager. No lock is held.
//
// SendSnapshot is that frame around one snapshot request (orders, trades,
// closed or real positions): its factory makes the request and its parser,
// and the connection manager runs it.
#pragma once

#include <new>
#include <string>

#include "tessel_connection_manager.h"
#include "tessel_get_portfolio.h"
#include "tessel_instance.h"

namespace tessel {

template <typename Listener, typename Echo, typename Send>
bool SendPortfolioRequest(JInstance& instance, Listener* listener, const Echo& echo, Send send) {
  if (!instance.authorized()) {
    JInstance::NotAuthorized(listener, echo);
    return false;
  }
  JConnectionManager* manager = instance.connectionManager();
  if (!manager) return false;
  try {
    return send(manager);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

template <typename Listener, typename Parser>
bool SendSnapshot(JInstance& instance, const std::string& portfolio, Listener* listener, u64 cookie, const char* path,
                  const char* sourceFile, u32 errorLine) {
  return SendPortfolioRequest(instance, listener, cookie, [&](JConnectionManager* manager) {
    JGetMyPortfolioTradingDataFactory<Listener, Parser> factory(listener, instance.DataServer(), cookie, portfolio,
                                                                path, sourceFile, errorLine);
    return manager->Execute(&factory, nullptr, true);
  });
}

}  // namespace tessel
