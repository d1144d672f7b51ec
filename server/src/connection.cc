// The connection lifecycle: connect, disconnect, IsConnected and GetSymbols,
// the once-per-process start of the log and the library, and the listeners
// of the logon, the securities list and the messages feed.
//
// How an instance lives and dies is the InstanceHolder's (see
// instance_holder.h); the logon data is kept by SessionData.
//
// Taking a session out ends its deliveries at once: every listener asks
// whether its session is still the current one before each event, so the
// rest of a packet, a burst of feed errors or a late logon answer of a
// session left behind reaches no sink, whether or not its instance has
// stopped yet.
//
// Events never fire while connect, disconnect or ConfigureClient hold
// m_connectMutex: the library is only called outside it.
#include <cstdlib>

#include "date_conversion.h"
#include "field_text.h"
#include "kv_server.h"
#include "logger.h"
#include "platform/com/shell_folders.h"

using quarnet4::kNullParameter;
using quarnet4::RunListener;

namespace {

constexpr const char* kLogFileName = "quarnet4-cli.log";
constexpr const char* kUserAgent = "QuarNET4/4,0,14415,0/QV";
constexpr int kVersion[4] = {4, 0, 14415, 0};
constexpr unsigned kLibraryLogLevel = 2;

std::string SettingOf(const quarnet4::settings::SettingsMap& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

// The logger and the library start once per process; a failed library
// start is tried again by the next connect.
// Never destroyed, like the sink below.
platform::Mutex& g_startMutex = *new platform::Mutex;
bool g_libraryStarted GUARDED_BY(g_startMutex) = false;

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
  platform::MutexLock guard(g_startMutex);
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

KvServer::InstanceRef KvServer::Instance() { return std::static_pointer_cast<Session>(m_instances.Current()); }

bool KvServer::SessionListener::Current() const { return owner_->m_instances.IsCurrent(session_->id); }

bool KvServer::ConnectionEstablished() {
  if (m_connected.load() != 1) return false;
  InstanceRef instance = Instance();
  return instance && instance->library->IsConnected();
}

void KvServer::FireDisconnected(const std::string& reason, uint64_t session) {
  comrt::Bstr text{std::string_view(reason)};
  bool fire = false;
  if (session == 0) {
    // disconnect's own event: armed and fired in one step, unless a
    // connect on another thread has installed a newer session meanwhile,
    // whose arming this must not spend.
    fire = m_instances.IfNone([this] { m_connected.exchange(0); });
  } else {
    m_instances.IfCurrent(session, [&] {
      int32_t armed = 1;
      fire = m_connected.compare_exchange_strong(armed, 0);
    });
  }
  if (fire) DeliverDisconnected(text.get());
}

void KvServer::FireConnected(uint64_t session) {
  if (!m_instances.IfCurrent(session, [this] { m_connected.exchange(1); })) return;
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
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::Connect(const std::string& host, USHORT port, const std::string& login,
                          const std::string& password) {
  platform::MutexLock lock(m_connectMutex);
  // The previous session ends without an event. Once taken out it is no
  // longer current, so none of its late reports reaches the new one (and
  // outside event handlers it has stopped before anything new is armed).
  if (quarnet4::InstanceHolder::Taken old = m_instances.Take(); old.instance) {
    lock.Unlock();
    std::shared_ptr<quarnet4::PendingOrders> orders = std::static_pointer_cast<Session>(old.instance)->orders;
    m_instances.LetGo(std::move(old));
    FailPendingOrders(*orders);
    lock.Lock();
  }
  m_connected.exchange(1);

  std::string folder = SettingOf(m_settings, "logFilePath");
  int level = atoi(SettingOf(m_settings, "logLevel").c_str());
  std::string workersText = SettingOf(m_settings, "maxWorkerThreads");
  bool adjusted = false;
  int workers = quarnet4::settings::WorkerThreads(workersText, &adjusted);
  if (!PathIsDirectoryA(folder.c_str())) {
    ReportError("Parameter LogPath is a not valid directory..");
    return KvErrorCode_InternalError;
  }
  // The system's separator, unless the folder ends in one already.
#if defined(_WIN32)
  if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) folder += '\\';
#else
  if (folder.empty() || folder.back() != '/') folder += '/';
#endif
  if (!StartLibraryOnce(level, folder, workers)) {
    ReportError("KvServer::connect(): Tessel startup failed..");
    return KvErrorCode_InternalError;
  }
  if (adjusted) {
    Utils::Logger::Warn("maxWorkerThreads \"%s\" is out of range 1..%d, using %d", workersText.c_str(),
                        quarnet4::settings::kMaxWorkerThreads, workers);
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
  InstanceRef instance = std::static_pointer_cast<Session>(
      m_instances.Adopt(raw, [this](uint64_t number, tessel::TesselInstance* library) {
        return new Session(this, number, library);
      }));
  const uint64_t id = instance->id;

  m_asyncSocketConnectionMode = SettingOf(m_settings, "asyncSocketConnectionMode") == "yes";
  m_useOrderStreaming = SettingOf(m_settings, "useOrderStreaming") == "yes";
  if (m_useOrderStreaming) instance->library->SetOrderStreamingListener(&instance->m_orderActionResultListener);

  Utils::Logger::Info("Trying to authenticate in %s:%d using secure connection (login %s)", host.c_str(),
                      static_cast<int>(port), login.c_str());
  // Another connect may have come in while the old session stopped.
  quarnet4::InstanceHolder::Taken replaced = m_instances.Install(instance, id);
  lock.Unlock();
  std::shared_ptr<quarnet4::PendingOrders> replacedOrders =
      replaced.instance ? std::static_pointer_cast<Session>(replaced.instance)->orders : nullptr;
  m_instances.LetGo(std::move(replaced));
  DropStaleMassStates();
  if (replacedOrders) FailPendingOrders(*replacedOrders);

  // Failures found on this thread (no such host, a refused connect, a
  // failed handshake) come back through the logon listener before Logon
  // returns, and fire Disconnected here, after the lock is released.
  instance->inLogon.store(true);
  bool started = instance->library->Logon(host, port, login, password, true, &instance->m_logonListener);
  instance->inLogon.store(false);
  if (!started && instance->logonReports.load() == 0 && m_instances.IsCurrent(id)) {
    Utils::Logger::Error("Logon failed");
    FireDisconnected("Logon failed", id);
  }
  return S_OK;
}

HRESULT KvServer::disconnect() {
  KeepAlive hold(this);
  try {
    quarnet4::InstanceHolder::Taken old;
    {
      platform::MutexLock guard(m_connectMutex);
      Utils::Logger::Trace("KvServer::disconnect method");
      old = m_instances.Take();
    }
    // Stopped first (outside event handlers); a late report of the old
    // session could not take the place of this event anyway: it is no
    // longer current. Its order actions that the stop left without a
    // result fail before it.
    std::shared_ptr<quarnet4::PendingOrders> orders =
        old.instance ? std::static_pointer_cast<Session>(old.instance)->orders : nullptr;
    m_instances.LetGo(std::move(old));
    DropStaleMassStates();
    if (orders) FailPendingOrders(*orders);
    FireDisconnected("Disconnected by user", 0);
    Utils::Logger::Info("Disconnected by user..");
    return S_OK;
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

HRESULT KvServer::IsConnected(VARIANT_BOOL* result) {
  if (!result) return quarnet4::dispatch::NoErrorInfo(E_POINTER);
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
    std::vector<const quarnet4::SecurityEntry*> rows = m_logonData.Securities();
    const LONG nrows = static_cast<LONG>(rows.size());
    comrt::Bstr noExternalId{std::string_view("")};
    for (LONG row = 0; row < nrows; ++row) {
      const quarnet4::SecurityEntry& s = *rows[static_cast<size_t>(row)];
      comrt::Bstr symbol{s.symbol()};
      comrt::Bstr shortName{s.shortName()};
      comrt::Bstr longName{s.longName()};
      comrt::Bstr type{s.type()};
      comrt::Bstr exchange{s.exchange()};
      DATE expiry = s.expiryDate == 0 ? 0.0 : BcdDateTimeToVariantTime(s.expiryDate);
      Fire_AddSymbol(row, nrows, symbol.get(), shortName.get(), longName.get(), type.get(), s.decimals, s.lotSize,
                     s.punkt, s.step, noExternalId.get(), exchange.get(), expiry, s.strike);
    }
    return S_OK;
  } catch (...) {
    return quarnet4::dispatch::NoErrorInfo(E_OUTOFMEMORY);
  }
}

// ---------------------------------------------------------------------------
// Listeners

void KvServer::StoreLogon(const std::vector<tessel::JPortfolioEntry>& portfolios,
                          const std::vector<std::string>& exchanges) {
  m_logonData.StorePortfolios(portfolios);
  Utils::Logger::Info("Login OK, loading securities..");
  m_logonData.StoreExchanges(exchanges);
}

void KvServer::NativeLogonListener::OnLogon(std::vector<tessel::JPortfolioEntry>& portfolios,
                                            std::vector<std::string>&, std::vector<std::string>& exchanges) {
  RunListener("NativeLogonListener::OnLogon", [&] {
    // The logon of a session left behind changes nothing. The reference
    // keeps a disconnect on another thread from stopping the instance
    // while it is asked for the list.
    InstanceRef own = owner_->Instance();
    if (own.get() != session_) return;
    owner_->StoreLogon(portfolios, exchanges);
    // This session's own instance, which is calling: never a newer session
    // that has not logged on yet.
    own->library->GetGuide(&own->m_referenceSecuritiesListener);
  });
}

void KvServer::NativeLogonListener::OnError(const std::string& text, tessel::i32 code) {
  RunListener("NativeLogonListener::OnError", [&] {
    ++session_->logonReports;
    // Code 100 (a failed TLS session) counts like any other: it may be the
    // only report a refused handshake gives. A second report of the same
    // failure finds Disconnected already fired.
    std::string reason = text.empty() ? "Bad logon or password" : text;
    Utils::Logger::Error("Login failed: %s:%d", reason.c_str(), code);
    owner_->FireDisconnected(reason, session_->id);
  });
}

void KvServer::NativeLogonListener::OnUpdateNotice(const std::string&, tessel::JDateTime, const std::string&) {}

void KvServer::NativeReferenceSecuritiesListener::OnSecurities(std::vector<tessel::JSecurity>& securities,
                                                               std::vector<tessel::JGuideEntry>&,
                                                               std::vector<tessel::JGuideEntry>&,
                                                               std::vector<tessel::JGuideEntry>&) {
  RunListener("NativeReferenceSecuritiesListener::OnSecurities", [&] {
    if (!Current()) return;
    // The list is the library's to hand over: taken, not copied, and let
    // go of once stored.
    owner_->m_logonData.StoreSecurities(std::move(securities));
    Utils::Logger::Info("Securities table loaded OK");
    owner_->FireConnected(session_->id);
  });
}

void KvServer::NativeReferenceSecuritiesListener::OnError(const std::string& text, tessel::i32) {
  RunListener("NativeReferenceSecuritiesListener::OnError", [&] {
    owner_->FireDisconnected(text, session_->id);
  });
}

void KvServer::NativeMessagesListener::OnMessage(const std::string&, const tessel::JMessage&) {}

void KvServer::NativeMessagesListener::OnError(const std::string& text, tessel::i32) {
  RunListener("NativeMessagesListener::OnError", [&] {
    owner_->FireDisconnected(text, session_->id);
  });
}
