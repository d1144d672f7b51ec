#include "tessel_http_logon.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>

#include "tessel/errors.h"
#include "log.h"
#include "platform/case_compare.h"
#include "platform/resolve.h"
#include "tessel/statistics.h"
#include "tessel_connection_manager.h"
#include "tessel_instance.h"

namespace tessel {
namespace {

constexpr const char* kBadServerResponse = "Bad Server response";
// The source name and line a socket error's log names.
constexpr const char* kSocketErrorSource = "tessel_http_logon";
constexpr int kSocketErrorLine = 66;

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Copies text into a fixed field, cut to the width less one, terminated.
template <size_t N>
void Fill(char (&field)[N], std::string_view text) {
  size_t n = std::min(text.size(), N - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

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
  if (port % 3 == 0) return port;
  u32 v = static_cast<u32>(rand() % 100) * 10000000u + port;
  return static_cast<u16>(((v % 21247) + (v % 6947) + (v % 5531)) % 12000 + 20000);
}

JLogonParser::JLogonParser(JInstance* owner, TesselLogonListener* listener, u32 logonId)
    : owner_(owner), listener_(listener), logonId_(logonId) {
  portfolios_.reserve(10);
  exchanges_.reserve(10);
  news_.reserve(10);
  servers_.reserve(10);
}

i32 JLogonParser::OnHeader(const char* name, const char* value) {
  if (platform::CompareIgnoringCase(name, "Content-Length") == 0) {
    char* end = nullptr;
    long long n = strtoll(value, &end, 10);
    if (end != value && n >= 0) contentLength_ = n;
  }
  return 0;
}

i32 JLogonParser::OnStatus(const char*, u64, const char* status, const char* reason) {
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

bool JLogonParser::Claim() {
  if (delivered_.exchange(true)) return false;
  return !owner_ || owner_->ClaimLogonOutcome(logonId_, false);
}

void JLogonParser::Refuse(const std::string& text, i32 code, bool withAnswer) {
  if (!Claim()) return;
  if (listener_) listener_->OnError(text, code);
  if (!owner_) return;
  if (withAnswer)
    owner_->OnLogon(logonId_, 0, cookie_, servers_);
  else
    owner_->OnLogon(logonId_, 0, std::string(), {});
}

void JLogonParser::Fail(const std::string& text, i32 code) { Refuse(text, code, false); }

i32 JLogonParser::ParseBody(const char* data, u64 size) {
  if (delivered_.load()) return static_cast<i32>(size);  // anything after the answer is ignored
  u64 limit = size;
  bool last = false;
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
  if (cookie_.empty()) {
    if (!message_.empty()) {
      Refuse(message_, TesselError_NotAuthorized);
    } else {
      Refuse(kBadServerResponse, TesselError_BadResponse);
    }
    return;
  }
  if (delivered_.exchange(true)) return;
  NetStatistics::SetText(version_);
  // The instance claims the outcome as it stores the session; a logon that
  // timed out, was aborted or superseded meanwhile reports nothing more.
  if (owner_ && !owner_->OnLogon(logonId_, 1, cookie_, servers_)) return;
  if (listener_) {
    listener_->OnLogon(portfolios_, news_, exchanges_);
    listener_->OnUpdateNotice(updateFirst_, updateWhen_, updateThird_);
  }
}

void JLogonParser::TakeLine(const char* text, size_t length) {
  std::string_view line(text, length);
  static const char* const kTags[] = {"<cookie>",  "<caps>",    "<update>",  "<portfolios>", "<exchanges>",
                                      "<news>",    "<ProgUrl>", "<ProgType>", "<version>",   "<message>"};
  for (u32 i = 0; i < sizeof kTags / sizeof kTags[0]; ++i) {
    if (line == kTags[i]) {
      section_ = i + 1;
      return;
    }
  }
  if (line.substr(0, 2) == "</") {
    section_ = 0;
    return;
  }
  switch (section_) {
    case 1: {
      // Trailing blanks would end up in every request's query.
      size_t end = line.find_last_not_of(" \t");
      if (end != std::string_view::npos) cookie_ = std::string(line.substr(0, end + 1));
      break;
    }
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
      updateWhen_ = when << 8;
      updateThird_ = std::string(f[2]);
      break;
    }
    case 4: {
      auto f = SplitTabs(line);
      if (f.size() < 2) break;
      JPortfolioEntry e;
      memset(&e, 0, sizeof e);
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
      current_.url = std::string(line);
      break;
    case 8:
      current_.name = std::string(line);
      if (servers_.size() < JInstance::kMaxServerEntries) {
        servers_.push_back(current_);
      } else if (!serversCut_) {
        serversCut_ = true;
        LogWarn("Logon answer names more than %zu servers, the rest are ignored", JInstance::kMaxServerEntries);
      }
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
  return request.Format(
      "POST /kv2/login.php?user=%s HTTP/1.0\r\nUser-Agent: %s\r\nHost: %s:%d\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\npass=%s\r\n",
      user.c_str(), UserAgent().c_str(), request.serverAddress().c_str(), request.serverPort(),
      static_cast<int>(pass.size() + 5), pass.c_str());
}

void ReportLogonSocketError(JHttpRequest& request, JLogonParser& parser, i32 code, const std::string& text) {
  if (code == 0) {
    parser.Finish();
    return;
  }
  LogError("Channel 0x%llX, sockErr '%s': %d, file: %s, line %d",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&request)), text.c_str(), code,
           kSocketErrorSource, kSocketErrorLine);
  // After the outcome, errors of the channel are only logged: they never
  // end a session that was accepted.
  parser.Fail(text + " (" + request.serverAddress() + ":" + std::to_string(request.serverPort()) + ")", code);
}

// --- the instance's side of the logon -------------------------------------

namespace {

bool SystemLookup(const std::string& host, u32* address) { return platform::LookUpHost(host.c_str(), address); }

std::atomic<JInstance::NameLookup> g_lookup{nullptr};

bool LookUp(const std::string& host, u32* address) {
  JInstance::NameLookup lookup = g_lookup.load();
  return (lookup ? lookup : SystemLookup)(host, address);
}

// A host text the resolvers may see: no NUL, blank or control character,
// which no host name holds. The numeric parser would stop at the first
// blank and the look-up at the first NUL, and take what went before for
// the whole name.
bool HostText(const std::string& host) {
  for (unsigned char c : host)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

sockaddr_in Unresolved(const std::string& host) {
  // A text no host name could be stays out of the log: its line breaks
  // would forge log lines.
  if (HostText(host))
    LogError("resolve address failed \"%s\"", host.c_str());
  else
    LogError("resolve address failed: the host text holds a control character or blank");
  return sockaddr_in{};  // family 0
}

// A server entry's url taken apart into host and port; logs and returns
// false when it cannot be used.
bool SplitServerUrl(const JServerEntry& entry, std::string* host, u16* port) {
  auto fail = [&](const char* why) {
    LogError("Url parse error, point type %s, url %s, error: %s", entry.name.c_str(), entry.url.c_str(), why);
    return false;
  };
  std::string rest = entry.url;
  size_t scheme = rest.find("//");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 2);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return fail("no port");
  *host = rest.substr(0, colon);
  std::string digits = rest.substr(colon + 1);
  if (host->empty()) return fail("no host");
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return fail("bad port");
  unsigned long value = strtoul(digits.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return fail("bad port");
  *port = static_cast<u16>(value);
  return true;
}

sockaddr_in UnusableUrl() {
  sockaddr_in bad{};
  bad.sin_family = 65535;
  return bad;
}

}  // namespace

void JInstance::SetNameLookup(NameLookup lookup) { g_lookup.store(lookup); }

sockaddr_in JInstance::ResolveAddress(const std::string& host, u16 port) {
  if (!HostText(host)) return Unresolved(host);
  u32 dotted = 0;
  if (platform::ParseNumericAddress(host.c_str(), &dotted)) return platform::SocketAddress(dotted, port);
  u32 found = 0;
  if (host.empty() || !LookUp(host, &found)) return Unresolved(host);
  return platform::SocketAddress(found, port);
}

sockaddr_in JInstance::ResolveUnlessAborted(const std::string& host, u16 port, bool* aborted) {
  *aborted = false;
  u32 dotted = 0;
  if (!HostText(host) || platform::ParseNumericAddress(host.c_str(), &dotted) || host.empty())
    return ResolveAddress(host, port);
  // The look-up runs on a thread of its own, which only looks up and
  // leaves its result in a box both sides share: a Disconnect ends the
  // wait for it, and the look-up finishes unobserved.
  struct Box {
    platform::Mutex mu;
    platform::CondVar done;
    bool finished GUARDED_BY(mu) = false;
    bool found GUARDED_BY(mu) = false;
    u32 address GUARDED_BY(mu) = 0;
  };
  auto box = std::make_shared<Box>();
  try {
    std::thread([box, host] {
      u32 address = 0;
      bool found = LookUp(host, &address);
      platform::MutexLock guard(box->mu);
      box->found = found;
      box->address = address;
      box->finished = true;
      box->done.NotifyAll();
    }).detach();
  } catch (...) {
    return ResolveAddress(host, port);  // no thread to be had: look up here
  }
  platform::MutexLock guard(box->mu);
  while (!box->finished) {
    if (m_abortLogon.load()) {
      *aborted = true;
      return sockaddr_in{};
    }
    box->done.WaitFor(box->mu, std::chrono::milliseconds(20));
  }
  if (!box->found) return Unresolved(host);
  return platform::SocketAddress(box->address, port);
}

sockaddr_in JInstance::ParseServerUrl(const JServerEntry& entry) {
  std::string host;
  u16 port = 0;
  if (!SplitServerUrl(entry, &host, &port)) return UnusableUrl();
  return ResolveAddress(host, port);
}

void JInstance::OnLogon(u8 authorized, const std::string& cookie, std::vector<JServerEntry> servers) {
  OnLogon(logonId(), authorized, cookie, std::move(servers));
}

bool JInstance::OnLogon(u32 logonId, u8 authorized, const std::string& cookie, std::vector<JServerEntry> servers) {
  // The names are resolved before anything is stored, outside every lock;
  // the entries of one answer are bounded, and a Disconnect ends the
  // look-ups (what is left unresolved is dropped with the session).
  std::vector<std::pair<std::vector<sockaddr_in>*, sockaddr_in>> found;
  size_t taken = 0;
  for (const JServerEntry& s : servers) {
    if (++taken > kMaxServerEntries || m_abortLogon.load()) break;
    std::vector<sockaddr_in>* list = nullptr;
    if (s.name == "OMS") list = &m_omsServers;
    if (s.name == "OMS_SSL") list = &m_omsSslServers;
    if (s.name == "DDP") list = &m_ddpServers;
    if (!list) continue;
    std::string host;
    u16 port = 0;
    if (!SplitServerUrl(s, &host, &port)) continue;
    bool aborted = false;
    sockaddr_in addr = ResolveUnlessAborted(host, port, &aborted);
    if (aborted) break;
    if (addr.sin_family == AF_INET) found.emplace_back(list, addr);
  }
  // A new session starts with an empty price cache.
  if (authorized) ClearPrices();
  {
    platform::MutexLock guard(m_sessionLock);
    if (logonId != m_logonId) return false;  // a newer logon owns the session
    if (authorized) {
      if (m_logonClaimed || m_abortLogon.load()) return false;
      m_logonClaimed = true;
    }
    m_authorized.store(authorized);
    m_cookie = cookie;
    if (NetStatistics::Snapshot().text[0] == '\0') m_useSslOrders.store(0);
    for (auto& [list, addr] : found) list->push_back(addr);
  }
  m_logonDone.Post();
  return true;
}

namespace {

// "DNS lookup error (host:port)", shaped like the socket errors' texts. The
// host is the caller's: it is cut and shown in printable characters only.
std::string DnsLookupErrorText(const std::string& host, u16 port) {
  constexpr size_t kMaxHostShown = 255;
  std::string text = "DNS lookup error (";
  for (size_t i = 0; i < host.size() && i < kMaxHostShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  text += ':' + std::to_string(port) + ')';
  return text;
}

}  // namespace

bool JInstance::StartLogon(u32 id, const std::string& host, u16 port, const std::string& login,
                           const std::string& password, bool secure, TesselLogonListener* listener) {
  NetStatistics::Reset();
  if (authorized()) return false;
  m_useSslOrders.store(m_config.sslOrders);
  if (m_config.scramblePort) port = ScramblePort(port);
  bool aborted = false;
  sockaddr_in server = ResolveUnlessAborted(host, port, &aborted);
  if (aborted) {
    ReportAborted(id, listener);
    return false;
  }
  if (server.sin_family == 0) {
    if (listener) listener->OnError(DnsLookupErrorText(host, port), TesselError_DnsLookup);
    return false;
  }
  {
    platform::MutexLock guard(m_sessionLock);
    m_server = server;
  }
  // A manager left by an earlier, refused logon goes first: its threads
  // must not keep running against this instance.
  JConnectionManager* old;
  {
    platform::MutexLock guard(m_teardownLock);
    old = m_connectionManager;
    m_connectionManager = nullptr;
  }
  JConnectionManager::Destroy(old);
  if (m_abortLogon.load()) {
    ReportAborted(id, listener);
    return false;
  }
  if (!StartConnectionManager()) return false;
  JConnectionManager* manager = m_connectionManager;
  bool started;
  if (secure) {
    // The TLS logon connects and shakes hands on the caller's thread; a
    // Disconnect from another thread cuts the handshake short.
    JHttpLogonRequestFactory<Https> factory(login, password, listener, server, this, id, &m_abortLogon);
    started = manager->Execute(&factory, nullptr, false);
  } else {
    JHttpLogonRequestFactory<Http> factory(login, password, listener, server, this, id);
    started = manager->Execute(&factory, nullptr, true);
  }
  if (!started) {
    {
      platform::MutexLock guard(m_teardownLock);
      if (m_connectionManager == manager) m_connectionManager = nullptr;
      else manager = nullptr;  // a Disconnect from a listener took it already
    }
    JConnectionManager::Destroy(manager);
    return false;
  }
  return true;
}

}  // namespace tessel
