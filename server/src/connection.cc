// The connection lifecycle: connect, disconnect, IsConnected and GetSymbols,
// the once-per-process start of the log and the library, and the listeners
// of the logon, the securities list and the messages feed.
//
// How an instance lives and dies. Each library instance comes with a
// Session holding the listeners handed to it. m_instance is a counted
// reference to the current session: a method that uses the instance holds
// a copy while it does, so the instance is never used by one thread while
// another destroys it. The last holder's release stops (Disconnect) and
// destroys it. connect, disconnect and the object's release take the
// session out under a short lock and let go of it after every lock is
// released, then wait until it is gone; only there does the stopping run
// inline. Anywhere else (IsConnected, the market-data methods, a library
// callback) a last release hands the stopping to a thread of its own, so
// that no such call waits for running handlers. Inside a library callback
// (an event handler that calls back into the object) the wait would be for
// this very thread, so it is skipped.
//
// Taking a session out ends its deliveries at once: every listener asks
// whether its session is still the current one before each event, so the
// rest of a packet, a burst of feed errors or a late logon answer of a
// session left behind reaches no sink, whether or not its instance has
// stopped yet.
//
// Events never fire while connect, disconnect or ConfigureClient hold
// m_connectMutex: the library is only called outside it.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "date_conversion.h"
#include "kv_server.h"
#include "logger.h"
#include "platform/com/shell_folders.h"

thread_local int KvServer::ListenerScope::depth_ = 0;

namespace {

// Set while LetGo lets go of a reference: the one place where the last
// release may stop an instance on the calling thread.
thread_local bool t_stopsInline = false;

constexpr const char* kLogFileName = "quarnet4-cli.log";
constexpr const char* kUserAgent = "QuarNET4/4,0,14415,0/QV";
constexpr int kVersion[4] = {4, 0, 14415, 0};
constexpr unsigned kLibraryLogLevel = 2;
constexpr const char* kNullParameter = "Some one string parameter is null, it is not allowed";

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

std::string SettingOf(const settings::SettingsMap& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

// The step of an "EQ" security arrives as a power of ten: the number of
// decimals of the price increment.
double EqStep(double step, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::trunc(std::pow(10.0, -step) * scale) / scale;
}

// The logger and the library start once per process; a failed library
// start is tried again by the next connect.
std::mutex& StartMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
bool g_libraryStarted = false;  // guarded by StartMutex()

ContextHelper::NativeLogger& LibraryLogSink() {
  // Never destroyed: library threads may log until the process ends.
  static ContextHelper::NativeLogger* sink = new ContextHelper::NativeLogger;
  return *sink;
}

// Rotates the log, then starts the logger and the library unless done.
// The rotation is under the same lock as the logger's creation: another
// object's first connect can then never move the file this one has just
// opened, nor find it open and nameless.
bool StartLibraryOnce(int level, const std::string& folder, int workers) {
  std::lock_guard<std::mutex> guard(StartMutex());
  Utils::RotateLogFile(folder + kLogFileName);
  if (g_libraryStarted) return true;
  Utils::Logger::Init(level, folder.c_str(), kLogFileName);
  Utils::Logger::Info("QuarNET4 client module (v%d.%d.%d.%d) logging started..", kVersion[0], kVersion[1],
                      kVersion[2], kVersion[3]);
  Utils::Logger::Info("Logging level is set to %d value.", level);
  Utils::Logger::Info("Using maximum %d worker threads to process data.", workers);
  Utils::Logger::Info("Store logs in %s", folder.c_str());
  if (!tessel::Startup(&LibraryLogSink(), kLibraryLogLevel, kUserAgent)) return false;
  g_libraryStarted = true;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The instance

KvServer::InstanceRef KvServer::Instance() {
  std::lock_guard<std::mutex> guard(m_instanceMutex);
  return m_instance;
}

KvServer::InstanceRef KvServer::Adopt(tessel::TesselInstance* raw) {
  Session* session = nullptr;
  uint64_t id = 0;
  try {
    std::lock_guard<std::mutex> guard(m_liveMutex);
    id = m_nextInstanceId + 1;
    session = new Session(this, id, raw);
    m_liveInstances.insert(id);
    m_nextInstanceId = id;
  } catch (...) {
    delete session;
    tessel::DestroyInstance(raw);  // never started: nothing to stop
    throw;
  }
  ++Utils::g_liveLibraryInstances;
  // Should the reference's own allocation fail, the deleter has already run.
  return InstanceRef(session, [this](Session* doomed) { DropInstance(doomed); });
}

void KvServer::DropInstance(Session* session) noexcept {
  const uint64_t id = session->id;
  auto stop = [](Session* doomed) {
    doomed->library->Disconnect();
    tessel::DestroyInstance(doomed->library);
    delete doomed;
    --Utils::g_liveLibraryInstances;
  };
  const bool here = t_stopsInline && !ListenerScope::Active();
  // Whatever the stopping calls back runs under the usual rules.
  t_stopsInline = false;
  if (!here) {
    try {
      std::thread([this, session, id, stop] {
        stop(session);
        ForgetInstance(id);
      }).detach();
      return;
    } catch (...) {
      if (ListenerScope::Active()) {
        // No thread to hand it to. Stopping is safe from here (the library
        // finishes its joins on threads of its own), destroying is not: the
        // library code below this callback may still use the object.
        session->library->Disconnect();
        ForgetInstance(id);
        return;
      }
    }
  }
  stop(session);
  ForgetInstance(id);
}

void KvServer::ForgetInstance(uint64_t id) {
  // Notified under the lock: a waiting FinalRelease may delete this object
  // as soon as the lock is free.
  std::lock_guard<std::mutex> guard(m_liveMutex);
  m_liveInstances.erase(id);
  m_liveGone.notify_all();
}

KvServer::TakenInstance KvServer::TakeInstance() {
  std::lock_guard<std::mutex> guard(m_instanceMutex);
  TakenInstance taken{std::move(m_instance), m_instanceId};
  m_instance = nullptr;
  m_instanceId = 0;
  return taken;
}

KvServer::TakenInstance KvServer::InstallInstance(InstanceRef instance, uint64_t id) {
  std::lock_guard<std::mutex> guard(m_instanceMutex);
  TakenInstance previous{std::move(m_instance), m_instanceId};
  m_instance = std::move(instance);
  m_instanceId = id;
  return previous;
}

bool KvServer::IsCurrentInstance(uint64_t id) {
  std::lock_guard<std::mutex> guard(m_instanceMutex);
  return m_instance && m_instanceId == id;
}

bool KvServer::SessionListener::Current() const { return owner_->IsCurrentInstance(session_->id); }

void KvServer::LetGo(TakenInstance taken) {
  if (!taken.instance) return;
  // A connect still inside its logon (a handshake that hears nothing) holds
  // a reference of its own: stopping the library cuts that logon short, so
  // neither this caller nor that connect waits out the handshake's limit.
  // Not from inside a handler: the library code below it still runs, and
  // the stop that waits for it is the one on the instance's own thread.
  if (!ListenerScope::Active()) taken.instance->library->Disconnect();
  t_stopsInline = true;
  taken.instance.reset();
  t_stopsInline = false;
  // The holder that still keeps it may be this thread's own caller.
  if (ListenerScope::Active()) return;
  std::unique_lock<std::mutex> guard(m_liveMutex);
  m_liveGone.wait(guard, [&] { return m_liveInstances.count(taken.id) == 0; });
}

bool KvServer::ConnectionEstablished() {
  if (m_connected.load() != 1) return false;
  InstanceRef instance = Instance();
  return instance && instance->library->IsConnected();
}

void KvServer::FireDisconnected(const std::string& reason, uint64_t session) {
  comrt::Bstr text{std::string_view(reason)};
  {
    std::lock_guard<std::mutex> guard(m_instanceMutex);
    if (session == 0) {
      // disconnect's own event: armed and fired in one step, unless a
      // connect on another thread has installed a newer session meanwhile,
      // whose arming this must not spend.
      if (m_instance) return;
      m_connected.exchange(0);
    } else {
      if (!m_instance || m_instanceId != session) return;
      int32_t armed = 1;
      if (!m_connected.compare_exchange_strong(armed, 0)) return;
    }
  }
  DeliverDisconnected(text.get());
}

void KvServer::FireConnected(uint64_t session) {
  {
    std::lock_guard<std::mutex> guard(m_instanceMutex);
    if (!m_instance || m_instanceId != session) return;
    m_connected.exchange(1);
  }
  DeliverConnected();
}

// ---------------------------------------------------------------------------
// Methods

HRESULT KvServer::connect(BSTR ip, USHORT port, BSTR login, BSTR password) {
  if (!ip || !login || !password) {
    ReportError("%s", kNullParameter);
    return KvErrorCode_BadParameters;
  }
  KeepAlive hold(this);
  try {
    return Connect(comrt::BstrToAnsi(ip), port, comrt::BstrToAnsi(login), comrt::BstrToAnsi(password));
  } catch (...) {
    return dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::Connect(const std::string& host, USHORT port, const std::string& login,
                          const std::string& password) {
  std::unique_lock<std::mutex> lock(m_connectMutex);
  // The previous session ends without an event. Once taken out it is no
  // longer current, so none of its late reports reaches the new one (and
  // outside event handlers it has stopped before anything new is armed).
  if (TakenInstance old = TakeInstance(); old.instance) {
    lock.unlock();
    LetGo(std::move(old));
    lock.lock();
  }
  m_connected.exchange(1);

  std::string folder = SettingOf(m_settings, "logFilePath");
  int level = atoi(SettingOf(m_settings, "logLevel").c_str());
  std::string workersText = SettingOf(m_settings, "maxWorkerThreads");
  bool adjusted = false;
  int workers = settings::WorkerThreads(workersText, &adjusted);
  if (!PathIsDirectoryA(folder.c_str())) {
    ReportError("Parameter LogPath is a not valid directory..");
    return KvErrorCode_InternalError;
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (!StartLibraryOnce(level, folder, workers)) {
    ReportError("KvServer::connect(): Tessel startup failed..");
    return KvErrorCode_InternalError;
  }
  if (adjusted) {
    Utils::Logger::Warn("maxWorkerThreads \"%s\" is out of range 1..%d, using %d", workersText.c_str(),
                        settings::kMaxWorkerThreads, workers);
  }

  tessel::TesselConfig config;
  config.altTransport = 0;
  config.maxWorkerThreads = static_cast<tessel::u32>(workers);
  config.scramblePort = 0;
  config.sslOrders = 1;
  tessel::TesselInstance* raw = tessel::CreateInstance(&config);
  if (!raw) {
    ReportError("Tessel instance create failed..");
    return KvErrorCode_InternalError;
  }
  InstanceRef instance = Adopt(raw);
  const uint64_t id = instance->id;

  m_asyncSocketConnectionMode = SettingOf(m_settings, "asyncSocketConnectionMode") == "yes";
  m_useOrderStreaming = SettingOf(m_settings, "useOrderStreaming") == "yes";
  if (m_useOrderStreaming) instance->library->SetOrderStreamingListener(&instance->m_orderActionResultListener);

  Utils::Logger::Info("Trying to authenticate in %s:%d using secure connection (login %s)", host.c_str(),
                      static_cast<int>(port), login.c_str());
  // Another connect may have come in while the old session stopped.
  TakenInstance replaced = InstallInstance(instance, id);
  lock.unlock();
  LetGo(std::move(replaced));

  // Failures found on this thread (no such host, a refused connect, a
  // failed handshake) come back through the logon listener before Logon
  // returns, and fire Disconnected here, after the lock is released.
  bool started = instance->library->Logon(host, port, login, password, true, &instance->m_logonListener);
  if (!started && instance->logonReports.load() == 0 && IsCurrentInstance(id)) {
    Utils::Logger::Error("Logon failed");
    FireDisconnected("Logon failed", id);
  }
  return S_OK;
}

HRESULT KvServer::disconnect() {
  KeepAlive hold(this);
  try {
    TakenInstance old;
    {
      std::lock_guard<std::mutex> guard(m_connectMutex);
      Utils::Logger::Trace("KvServer::disconnect method");
      old = TakeInstance();
    }
    // Stopped first (outside event handlers); a late report of the old
    // session could not take the place of this event anyway: it is no
    // longer current.
    LetGo(std::move(old));
    FireDisconnected("Disconnected by user", 0);
    Utils::Logger::Info("Disconnected by user..");
    return S_OK;
  } catch (...) {
    return dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::IsConnected(VARIANT_BOOL* result) {
  if (!result) return dispatch::NoErrorInfo(E_POINTER);
  *result = ConnectionEstablished() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT KvServer::GetSymbols() {
  KeepAlive hold(this);
  try {
    Utils::Logger::Info("KvServer::GetSymbols method");
    if (!ConnectionEstablished()) {
      ReportError("Connection not established");
      return KvErrorCode_NotConnected;
    }
    // Records are never removed or replaced, so pointers taken under the
    // lock stay good; rows and nrows agree even while a new list arrives.
    std::vector<const tessel::JSecurity*> rows;
    {
      std::lock_guard<std::mutex> guard(m_dataMutex);
      rows.reserve(m_securities.size());
      for (const auto& entry : m_securities) rows.push_back(&entry.second);
    }
    const LONG nrows = static_cast<LONG>(rows.size());
    comrt::Bstr noExternalId{std::string_view("")};
    for (LONG row = 0; row < nrows; ++row) {
      const tessel::JSecurity& s = *rows[static_cast<size_t>(row)];
      comrt::Bstr symbol{std::string_view(FieldText(s.symbol))};
      comrt::Bstr shortName{std::string_view(FieldText(s.shortName))};
      comrt::Bstr longName{std::string_view(FieldText(s.longName))};
      comrt::Bstr type{std::string_view(FieldText(s.type))};
      comrt::Bstr exchange{std::string_view(FieldText(s.exchange))};
      DATE expiry = s.expiryDate == 0 ? 0.0 : BcdDateTimeToVariantTime(s.expiryDate);
      Fire_AddSymbol(row, nrows, symbol.get(), shortName.get(), longName.get(), type.get(), s.decimals, s.lotSize,
                     s.punkt, s.step, noExternalId.get(), exchange.get(), expiry, s.strike);
    }
    return S_OK;
  } catch (...) {
    return dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

// ---------------------------------------------------------------------------
// Listeners

void KvServer::StoreLogon(const std::vector<tessel::JPortfolioEntry>& portfolios,
                          const std::vector<std::string>& exchanges) {
  {
    std::lock_guard<std::mutex> guard(m_dataMutex);
    m_portfolios.clear();
    for (const tessel::JPortfolioEntry& entry : portfolios) m_portfolios.emplace(FieldText(entry.name3), entry);
  }
  Utils::Logger::Info("Login OK, loading securities..");
  std::lock_guard<std::mutex> guard(m_dataMutex);
  m_exchanges.clear();
  m_exchanges.insert(exchanges.begin(), exchanges.end());
}

void KvServer::StoreSecurities(const std::vector<tessel::JSecurity>& securities) {
  std::lock_guard<std::mutex> guard(m_dataMutex);
  for (const tessel::JSecurity& security : securities) {
    std::string symbol = FieldText(security.symbol);
    if (m_securities.count(symbol)) continue;  // the first record of a symbol stays
    tessel::JSecurity copy = security;
    if (FieldText(copy.exchange) == "EQ") copy.step = EqStep(copy.step, copy.decimals);
    m_securities.emplace(std::move(symbol), copy);
  }
}

void KvServer::NativeLogonListener::OnLogon(std::vector<tessel::JPortfolioEntry>& portfolios,
                                            std::vector<std::string>&, std::vector<std::string>& exchanges) {
  ListenerScope scope;
  try {
    // The logon of a session left behind changes nothing. The reference
    // keeps a disconnect on another thread from stopping the instance
    // while it is asked for the list.
    InstanceRef own = owner_->Instance();
    if (own.get() != session_) return;
    owner_->StoreLogon(portfolios, exchanges);
    // This session's own instance, which is calling: never a newer session
    // that has not logged on yet.
    own->library->GetGuide(&own->m_referenceSecuritiesListener);
  } catch (...) {
  }
}

void KvServer::NativeLogonListener::OnError(const std::string& text, tessel::i32 code) {
  ListenerScope scope;
  try {
    ++session_->logonReports;
    // Code 100 (a failed TLS session) counts like any other: it may be the
    // only report a refused handshake gives. A second report of the same
    // failure finds Disconnected already fired.
    std::string reason = text.empty() ? "Bad logon or password" : text;
    Utils::Logger::Error("Login failed: %s:%d", reason.c_str(), code);
    owner_->FireDisconnected(reason, session_->id);
  } catch (...) {
  }
}

void KvServer::NativeLogonListener::OnUpdateNotice(const std::string&, tessel::JDateTime, const std::string&) {}

void KvServer::NativeReferenceSecuritiesListener::OnSecurities(std::vector<tessel::JSecurity>& securities,
                                                               std::vector<tessel::JGuideEntry>&,
                                                               std::vector<tessel::JGuideEntry>&,
                                                               std::vector<tessel::JGuideEntry>&) {
  ListenerScope scope;
  try {
    if (!Current()) return;
    owner_->StoreSecurities(securities);
    Utils::Logger::Info("Securities table loaded OK");
    owner_->FireConnected(session_->id);
  } catch (...) {
  }
}

void KvServer::NativeReferenceSecuritiesListener::OnError(const std::string& text, tessel::i32) {
  ListenerScope scope;
  try {
    owner_->FireDisconnected(text, session_->id);
  } catch (...) {
  }
}

void KvServer::NativeMessagesListener::OnMessage(const std::string&, const tessel::JMessage&) {}

void KvServer::NativeMessagesListener::OnError(const std::string& text, tessel::i32) {
  ListenerScope scope;
  try {
    owner_->FireDisconnected(text, session_->id);
  } catch (...) {
  }
}
