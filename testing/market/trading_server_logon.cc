// "POST /kv2/login.php?user=<login>" with the body "pass=<password>".
#include <string>

#include "testing/market/trading_server.h"

namespace testing_support {

// Sets only the cookie and the version; every other field keeps the default LogonScript has.
LogonScript LogonScript::Accepted(std::string cookie) {
  LogonScript s;
  s.cookie = std::move(cookie);
  s.version = "4.0.1";
  return s;
}

// A refusal has no cookie, so Body writes no cookie section, only the message (and any other
// fields the caller fills in).
LogonScript LogonScript::Refused(std::string message) {
  LogonScript s;
  s.status = 401;
  s.reason = "Unauthorized";
  s.message = std::move(message);
  return s;
}

// Each non-empty section is an opening tag line, its lines, then a closing tag line, each ending
// in CRLF. For example, cookie "abc" gives "<cookie>\r\nabc\r\n</cookie>\r\n". Empty lists and
// empty strings add nothing, and the sections always come in the order shown here.
std::string LogonScript::Body() const {
  std::string b;
  auto section = [&b](const char* tag, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    b += std::string("<") + tag + ">\r\n";
    for (const auto& l : lines) b += l + "\r\n";
    b += std::string("</") + tag + ">\r\n";
  };
  if (!cookie.empty()) section("cookie", {cookie});
  if (!update.empty()) section("update", {update});
  section("portfolios", portfolios);
  section("exchanges", exchanges);
  section("news", news);
  // Each server gives a ProgUrl section followed by its ProgType section.
  for (const auto& [type, url] : servers) {
    section("ProgUrl", {url});
    section("ProgType", {type});
  }
  if (!version.empty()) section("version", {version});
  if (!message.empty()) section("message", {message});
  return b;
}

void TradingServer::AddAccount(Account account) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string login = account.login;
  accounts_[login] = std::move(account);
}

std::vector<std::pair<std::string, std::string>> TradingServer::Logins() {
  std::lock_guard<std::mutex> lock(mu_);
  return logins_;
}

// The login is read only when the query starts with "user=". Trailing CR and LF are stripped from
// the body before the "pass=" check, so "pass=x\r\n" yields "x".
void TradingServer::HandleLogon(const LoopbackRequest& request, LoopbackConnection& conn) {
  std::string login, password;
  if (request.query.rfind("user=", 0) == 0) login = FormDecode(request.query.substr(5));
  std::string body = request.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.rfind("pass=", 0) == 0) password = FormDecode(body.substr(5));

  LogonScript script = LogonScript::Refused("Bad login or password");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every attempt is recorded, including refused ones and ones with an empty login.
    logins_.emplace_back(login, password);
    auto it = accounts_.find(login);
    // The account's script is used only when its login exists and the password matches exactly;
    // otherwise the default 401 refusal stands.
    if (it != accounts_.end() && it->second.password == password) script = it->second.script;
  }
  switch (script.kind) {
    case LogonScript::Kind::kAnswer:
      conn.Write(HttpResponse(script.status, script.reason, script.Body(), {{"Content-Type", "text/plain"}},
                              script.contentLength));
      break;
    case LogonScript::Kind::kErrorPage:
      conn.Write(HttpResponse(200, "OK", script.body, {{"Content-Type", "text/html"}}, script.contentLength));
      break;
    case LogonScript::Kind::kStatus:
      conn.Write(HttpResponse(script.status, script.reason, script.body, {}, script.contentLength));
      break;
  }
}

}  // namespace testing_support
