/*
 * Signs a session in over HTTP. BuildLogonRequest writes the POST, and JLogonParser reads the
 * reply: only a 401 status lets the body through, and each body line is filed under the latest tag
 * line. The body ends at Content-Length in ParseBody or at the close in Finish, and a body with no
 * line end is read as an HTML error page. Each parser outcome passes through Refuse or Complete,
 * which report to the listener and to JInstance::OnLogon; OnLogon files the server URLs and posts
 * m_logonDone.
 */
#include "tessel_http_logon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tessel/errors.h"
#include "tessel/log.h"
#include "tessel/statistics.h"
#include "tessel_connection_manager.h"
#include "tessel_instance.h"

namespace tessel {
namespace {

constexpr const char* kBadServerResponse = "Bad Server response";

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Copies text into a fixed field, cut to the width less one, terminated.
template <size_t N>
void Fill(char (&field)[N], std::string_view text) {
  // Keeps one byte for the terminator: a 5-byte text in char[4] keeps its first 3 bytes.
  size_t n = std::min(text.size(), N - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Splits at every tab and keeps empty fields: a, tab, tab, b gives three fields, the middle one
// empty.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

u16 ScramblePort(u16 port) {
  // Ports divisible by 3 pass unchanged; any other becomes a value from 20000 to 31999, mixed with
  // rand() % 100, which Startup seeds from the clock.
  if (port % 3 == 0) return port;
  u32 v = static_cast<u32>(rand() % 100) * 10000000u + port;
  // With port 8000 and rand() % 100 = 0, v is 8000: 8000 + 1053 + 2469 = 11522, under 12000, so
  // the result is 31522.
  return static_cast<u16>(((v % 21247) + (v % 6947) + (v % 5531)) % 12000 + 20000);
}

JLogonParser::JLogonParser(JInstance* owner, TesselLogonListener* listener) : owner_(owner), listener_(listener) {
  portfolios_.reserve(10);
  exchanges_.reserve(10);
  news_.reserve(10);
  servers_.reserve(10);
}

i32 JLogonParser::OnHeader(const char* name, const char* value) {
  if (strcasecmp(name, "Content-Length") == 0) {
    char* end = nullptr;
    long long n = strtoll(value, &end, 10);
    // A value with no leading digits, or a negative one, leaves contentLength_ unchanged; a
    // negative length makes the close end the body.
    if (end != value && n >= 0) contentLength_ = n;
  }
  return 0;
}

i32 JLogonParser::OnStatus(const char*, u64, const char* status, const char* reason) {
  // Only 401 carries a logon answer and returns 0 so the body is parsed; every other status, 200
  // included, is refused here.
  if (strcmp(status, "401") == 0) return 0;
  i32 logged = TesselError_BadResponse;
  if (strcmp(status, "403") == 0) logged = -1003;
  LogError("Error response: %d, http code: %s, %s", logged, status, reason);
  // The host always hears back, even for a status the logon cannot read.
  Refuse(*reason ? reason : kBadServerResponse, TesselError_BadResponse);
  return -1;
}

i32 JLogonParser::OnError(i32 code, const char* text) {
  TesselParser::OnError(code, text);
  Refuse(text, code);
  return code;
}

void JLogonParser::Refuse(const std::string& text, i32 code) {
  // When Claim fails, neither the listener nor the instance hears of this outcome.
  if (!Claim()) return;
  if (listener_) listener_->OnError(text, code);
  // The instance is told after the listener, with authorized 0 and whatever cookie and servers
  // were read so far.
  if (owner_) owner_->OnLogon(0, cookie_, servers_);
}

void JLogonParser::Fail(const std::string& text, i32 code) { Refuse(text, code); }

i32 JLogonParser::ParseBody(const char* data, u64 size) {
  if (delivered_.load()) return static_cast<i32>(size);  // anything after the answer is ignored
  u64 limit = size;
  bool last = false;
  // remaining is what the promised body still lacks, and a chunk reaching it is the last.
  // Content-Length 7 with chunk abc CR LF de: limit 7, abc is taken as a line, taken is 5, de
  // stops the loop, then as the last chunk de becomes the final line before Complete, and 7 is
  // returned.
  if (contentLength_ >= 0) {
    u64 remaining = static_cast<u64>(contentLength_) - bodyTaken_;
    if (limit >= remaining) {
      limit = remaining;
      last = true;
    }
  }
  // Complete lines end at a run of CR and LF; a run at the start continues
  // the run that ended the previous line.
  u64 pos = 0, taken = 0;
  while (pos < limit) {
    if (IsLineEnd(data[pos])) {
      while (pos < limit && IsLineEnd(data[pos])) ++pos;
      taken = pos;
      continue;
    }
    u64 start = pos;
    while (pos < limit && !IsLineEnd(data[pos])) ++pos;
    if (pos == limit) break;  // unterminated: wait for the rest
    sawLineEnd_ = true;
    TakeLine(data + start, pos - start);
    while (pos < limit && IsLineEnd(data[pos])) ++pos;
    taken = pos;
  }
  bodyTaken_ += taken;
  if (last) {
    const char* tail = data + taken;
    size_t tailSize = static_cast<size_t>(limit - taken);
    bodyTaken_ += tailSize;
    if (!sawLineEnd_) {
      ErrorPage(tail, tailSize);
    } else {
      if (tailSize) TakeLine(tail, tailSize);
      Complete();
    }
    return static_cast<i32>(size);
  }
  // Only bytes up to the end of the last complete line count as taken, so an unterminated line is
  // left unconsumed.
  return static_cast<i32>(taken);
}

void JLogonParser::Finish() {
  if (delivered_.load()) return;
  if (!headerParsed()) {
    Refuse("Connection closed by server", TesselError_ClosedByServer);
    return;
  }
  if (contentLength_ == 0) {
    ErrorPage("", 0);  // an empty body
    return;
  }
  if (contentLength_ > 0) {
    // The server promised more than it sent: the answer is cut.
    Refuse("Connection closed by server", TesselError_ClosedByServer);
    return;
  }
  const char* tail = pendingData();
  size_t tailSize = static_cast<size_t>(fill());
  if (!sawLineEnd_) {
    ErrorPage(tail, tailSize);
    return;
  }
  // Bytes after the last line end that are only line ends were taken.
  size_t end = tailSize;
  while (end > 0 && IsLineEnd(tail[end - 1])) --end;
  if (end) TakeLine(tail, end);
  Complete();
}

void JLogonParser::ErrorPage(const char* data, size_t size) {
  std::string_view body(data, size);
  // The text between the first '>' and the next '<' becomes the message: a page <b>Denied</b>
  // gives Denied.
  size_t gt = body.find('>');
  if (gt == std::string_view::npos) {
    Refuse(kBadServerResponse, TesselError_BadResponse);
    return;
  }
  size_t lt = body.find('<', gt + 1);
  if (lt == std::string_view::npos) {
    message_ = kBadServerResponse;
  } else {
    message_ = std::string(body.substr(gt + 1, lt - gt - 1));
  }
  Refuse(message_, TesselError_NotAuthorized);
}

void JLogonParser::Complete() {
  // No cookie means no session: a <message> section makes it a not-authorized refusal, otherwise a
  // bad response.
  if (cookie_.empty()) {
    if (!message_.empty()) {
      Refuse(message_, TesselError_NotAuthorized);
    } else {
      Refuse(kBadServerResponse, TesselError_BadResponse);
    }
    return;
  }
  if (!Claim()) return;
  // The version must be stored before OnLogon, which reads this text and turns SSL orders off when
  // it is empty.
  NetStatistics::SetText(version_);
  // The instance stores m_authorized and posts m_logonDone before the listener's OnLogon runs.
  if (owner_) owner_->OnLogon(1, cookie_, servers_);
  if (listener_) {
    listener_->OnLogon(portfolios_, news_, exchanges_);
    listener_->OnUpdateNotice(updateFirst_, updateWhen_, updateThird_);
  }
}

void JLogonParser::TakeLine(const char* text, size_t length) {
  std::string_view line(text, length);
  static const char* const kTags[] = {"<cookie>",  "<caps>",    "<update>",  "<portfolios>", "<exchanges>",
                                      "<news>",    "<ProgUrl>", "<ProgType>", "<version>",   "<message>"};
  // A tag counts only as a whole line, case and spacing exact; the tag line itself is not stored.
  // Sections run from 1 for cookie to 10 for message.
  for (u32 i = 0; i < sizeof kTags / sizeof kTags[0]; ++i) {
    if (line == kTags[i]) {
      section_ = i + 1;
      return;
    }
  }
  // Any line starting with </ closes the current section, whatever tag it names, so lines are
  // ignored until the next opening tag.
  if (line.substr(0, 2) == "</") {
    section_ = 0;
    return;
  }
  switch (section_) {
    case 1:
      if (!line.empty()) cookie_ = std::string(line);
      break;
    case 2:
      caps_ = std::string(line);
      break;
    case 3: {
      auto f = SplitTabs(line);
      if (f.size() < 3) break;
      updateFirst_ = std::string(f[0]);
      JDateTime when = 0;
      size_t digits = 0;
      // Fourteen digits YYYYMMDDhhmmss fill the date-time; more do not fit.
      while (digits < f[1].size() && digits < 14 && f[1][digits] >= '0' && f[1][digits] <= '9') {
        when = (when << 4) | static_cast<JDateTime>(f[1][digits] - '0');
        ++digits;
      }
      // Each digit takes four bits and the whole is shifted eight more: digits 123 give 0x123,
      // stored as 0x12300; a field starting with a non-digit gives 0.
      updateWhen_ = when << 8;
      updateThird_ = std::string(f[2]);
      break;
    }
    case 4: {
      auto f = SplitTabs(line);
      if (f.size() < 2) break;
      JPortfolioEntry e;
      memset(&e, 0, sizeof e);
      // The second field fills all three name fields; status is the third field as a number
      // clamped to 0..255, and a non-number gives 0.
      Fill(e.exchange, f[0]);
      Fill(e.name1, f[1]);
      Fill(e.name2, f[1]);
      Fill(e.name3, f[1]);
      if (f.size() > 2) {
        long v = strtol(std::string(f[2]).c_str(), nullptr, 10);
        e.status = static_cast<u8>(std::clamp<long>(v, 0, 255));
      }
      if (f.size() > 3) Fill(e.master, f[3]);
      portfolios_.push_back(e);
      break;
    }
    case 5:
    case 6: {
      size_t cut = line.find_first_of("\t ");
      std::string value(line.substr(0, cut));
      (section_ == 5 ? exchanges_ : news_).push_back(std::move(value));
      break;
    }
    case 7:
      // ProgUrl only sets the url; the entry is stored when ProgType names it, so a ProgType
      // without a new ProgUrl reuses the previous url.
      current_.url = std::string(line);
      break;
    case 8:
      current_.name = std::string(line);
      servers_.push_back(current_);
      break;
    case 9:
      version_ = std::string(line);
      break;
    case 10:
      message_ = std::string(line);
      break;
    default:
      break;  // outside any section
  }
}

// --- the request -------------------------------------------------------------

bool BuildLogonRequest(JHttpRequest& request, const std::string& login, const std::string& password) {
  std::string user = UrlEncode(login);
  std::string pass = UrlEncode(password);
  // Content-Length counts the five bytes of pass= plus the encoded password.
  return request.Format(
      "POST /kv2/login.php?user=%s HTTP/1.0\r\nUser-Agent: %s\r\nHost: %s:%d\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\npass=%s\r\n",
      user.c_str(), UserAgent().c_str(), request.serverAddress().c_str(), request.serverPort(),
      static_cast<int>(pass.size() + 5), pass.c_str());
}

void ReportLogonSocketError(JHttpRequest& request, JLogonParser& parser, i32 code, const std::string& text) {
  // Code 0 is an orderly close: with no Content-Length the body ends here, so Finish decides the
  // outcome.
  if (code == 0) {
    parser.Finish();
    return;
  }
  LogError("Channel 0x%llX, sockErr '%s': %d, file: %s, line %d",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&request)), text.c_str(), code,
           "tessel_http_logon", 66);
  // After the outcome, errors of the channel are only logged: they never
  // end a session that was accepted.
  parser.Fail(text + " (" + request.serverAddress() + ":" + std::to_string(request.serverPort()) + ")", code);
}

// --- the instance's side of the logon -------------------------------------

sockaddr_in JInstance::ResolveAddress(const std::string& host, u16 port) {
  sockaddr_in addr{};
  in_addr_t dotted = inet_addr(host.c_str());
  if (dotted == INADDR_NONE) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // An empty name or a failed lookup returns family 0, which Logon reports as a DNS lookup
    // error.
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      LogError("resolve address failed \"%s\"", host.c_str());
      return addr;  // family 0
    }
    dotted = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
  }
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = dotted;
  addr.sin_port = htons(port);
  return addr;
}

sockaddr_in JInstance::ParseServerUrl(const JServerEntry& entry) {
  // A parse failure returns family 65535; OnLogon keeps only AF_INET, so this and a failed lookup
  // both drop the entry.
  auto fail = [&](const char* why) {
    LogError("Url parse error, point type %s, url %s, error: %s", entry.name.c_str(), entry.url.c_str(), why);
    sockaddr_in bad{};
    bad.sin_family = 65535;
    return bad;
  };
  std::string rest = entry.url;
  size_t scheme = rest.find("//");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 2);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return fail("no port");
  std::string host = rest.substr(0, colon);
  std::string port = rest.substr(colon + 1);
  if (host.empty()) return fail("no host");
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return fail("bad port");
  unsigned long value = strtoul(port.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return fail("bad port");
  return ResolveAddress(host, static_cast<u16>(value));
}

void JInstance::OnLogon(u8 authorized, const std::string& cookie, std::vector<JServerEntry> servers) {
  {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    m_cookie = cookie;
    // An empty statistics text turns SSL orders off; Complete stores the version there before
    // calling here.
    if (NetStatistics::Snapshot().text[0] == '\0') m_useSslOrders.store(0);
    for (const JServerEntry& s : servers) {
      std::vector<sockaddr_in>* list = nullptr;
      if (s.name == "OMS") list = &m_omsServers;
      if (s.name == "OMS_SSL") list = &m_omsSslServers;
      if (s.name == "DDP") list = &m_ddpServers;
      if (!list) continue;
      sockaddr_in addr = ParseServerUrl(s);
      if (addr.sin_family == AF_INET) list->push_back(addr);
    }
  }
  // The flag and the post come after the lock is released, once the cookie and server lists are
  // stored.
  m_authorized.store(authorized);
  m_logonDone.Post();
}

bool JInstance::Logon(const std::string& host, u16 port, const std::string& login, const std::string& password,
                      bool secure, TesselLogonListener* listener) {
  NetStatistics::Reset();
  // An instance already authorized refuses a second logon without telling the listener, after
  // NetStatistics::Reset has already run.
  if (authorized()) return false;
  m_useSslOrders.store(m_config.sslOrders);
  if (m_config.scramblePort) port = ScramblePort(port);
  sockaddr_in server = ResolveAddress(host, port);
  if (server.sin_family == 0) {
    if (listener) listener->OnError("DNS lookup error", TesselError_DnsLookup);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    m_server = server;
  }
  // A manager left by an earlier, refused logon goes first: its threads
  // must not keep running against this instance.
  if (m_connectionManager) {
    JConnectionManager* old = m_connectionManager;
    m_connectionManager = nullptr;
    JConnectionManager::Destroy(old);
  }
  // A failed start returns false without a listener callback.
  if (!StartConnectionManager()) return false;
  bool started;
  if (secure) {
    // The TLS logon connects and shakes hands on the caller's thread.
    JHttpLogonRequestFactory<Https> factory(login, password, listener, server, this);
    started = m_connectionManager->Execute(&factory, nullptr, false);
  } else {
    JHttpLogonRequestFactory<Http> factory(login, password, listener, server, this);
    started = m_connectionManager->Execute(&factory, nullptr, true);
  }
  if (!started) {
    JConnectionManager* manager = m_connectionManager;
    m_connectionManager = nullptr;
    JConnectionManager::Destroy(manager);
    return false;
  }
  return true;
}

}  // namespace tessel
