// The streaming feeds: quotes, order book, all trades, messages.
#include "tessel_instance.h"

namespace tessel {

bool JInstance::ListenAllTrades(const std::string& exchange, const std::string& security, TesselTradesListener* listener) {
  // The streaming listens take no cookie, so an unauthorized call hands only the listener to
  // NotAuthorized and returns false; exchange and security are not checked before this guard.
  if (!authorized()) {
    NotAuthorized(listener);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::ListenQuotes(const std::string& exchange, const std::string& security, TesselQuotesListener* listener) {
  // Same guard as ListenAllTrades, with no cookie to return.
  if (!authorized()) {
    NotAuthorized(listener);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::ListenOrders(const std::string& exchange, const std::string& security, TesselOrdersListener* listener) {
  // Same cookie-less guard; only the order book listener is passed on refusal.
  if (!authorized()) {
    NotAuthorized(listener);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::ListenMessages(const std::string& channel, TesselMessagesListener* listener) {
  // Same guard; the channel name is not looked at before it.
  if (!authorized()) {
    NotAuthorized(listener);
    return false;
  }
  sockaddr_in server = DataServer();
  (void)server;
  return false;
}

bool JInstance::CancelAllTrades(const std::string&, const std::string&, TesselTradesListener*) { return false; }

bool JInstance::CancelQuotes(const std::string&, const std::string&, TesselQuotesListener*) { return false; }

bool JInstance::CancelOrders(const std::string&, const std::string&, TesselOrdersListener*) { return false; }

bool JInstance::CancelMessages(const std::string&, TesselMessagesListener*) { return false; }

}  // namespace tessel
