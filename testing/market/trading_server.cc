/*
 * Registers the logon and securities-list handlers on a LoopbackServer and parses form-encoded
 * request queries. FormDecode undoes escapes, QueryPairs splits a query into decoded pairs in
 * order, and QueryByName folds those pairs into a map.
 */
#include "testing/market/trading_server.h"

#include <cctype>

namespace testing_support {

// Port 0 for both lets the OS pick them.
TradingServer::TradingServer() : TradingServer(0, 0) {}

TradingServer::TradingServer(uint16_t plainPort, uint16_t tlsPort) : server_(plainPort, tlsPort) {
  // The handlers capture this, which is why the destructor stops server_ before the members they
  // use go away.
  server_.Handle("/kv2/login.php",
                 [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleLogon(request, conn); });
  server_.Handle("/kv2/get-symbols-zbin.php",
                 [this](const LoopbackRequest& request, LoopbackConnection& conn) { HandleGuide(request, conn); });
}

std::string TradingServer::PlainUrl() const { return "http://127.0.0.1:" + std::to_string(plain_port()) + "/"; }

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // A '%' is decoded only with two hex digits after it, and i then skips them: "%20" becomes a
      // space, while "%2" at the end or "%zz" is kept as it stands.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  while (!query.empty()) {
    // Empty items (from "&&") and items without '=' are skipped; names stay encoded, only values
    // are decoded. "a=1&cookie&b=x+y" gives (a, "1") and (b, "x y").
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos)
      items.emplace_back(std::string(item.substr(0, eq)), FormDecode(item.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return items;
}

std::map<std::string, std::string> QueryByName(std::string_view query) {
  std::map<std::string, std::string> items;
  // A repeated name keeps its last value.
  for (auto& [name, value] : QueryPairs(query)) items[name] = std::move(value);
  return items;
}

}  // namespace testing_support
