// KvServer, the one creatable class of the module: the IKvServer and
// IQuarNetVersion dual interfaces, its own error information, the event
// source for _IKvClient and the client settings.
//
// The object is free-threaded: any client thread may call any method at
// any time, and library threads fire events at the same time.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "dispatch.h"
#include "event_source.h"
#include "platform/com/bstr.h"
#include "quarnet4/kvserver.h"
#include "settings.h"
#include "tessel/logon_records.h"
#include "tessel/tessel.h"
#include "type_library.h"

// IKvServer's table goes on with one operation that is not in the type
// library, so it cannot be reached through IDispatch.
struct IKvServerEx : IKvServer {
  // The master portfolio of a portfolio name.
  virtual HRESULT GetMoneyAccount(BSTR portfolio, BSTR* account) = 0;
};

class KvServer : public dispatch::DispatchImpl<IKvServerEx, &typelib::kIKvServer, IKvServer>,
                 public dispatch::DispatchImpl<IQuarNetVersion, &typelib::kIQuarNetVersion>,
                 public ISupportErrorInfo,
                 public IErrorInfo,
                 public KvClientDispInterfaceImpl<KvServer>,
                 public IConnectionPointContainer,
                 public IProvideClassInfo2 {
 public:
  // The class factory's creation: outer is the controlling unknown when
  // the object is aggregated (then riid must be IID_IUnknown). The object
  // is destroyed again when its creation hook fails.
  template <class Object = KvServer>
  static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    Object* object = new (std::nothrow) Object;
    if (!object) return E_OUTOFMEMORY;
    return object->Construct(outer, riid, ppv);
  }

  // IUnknown: every interface of the object delegates to the controlling
  // unknown (the outer object when aggregated).
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return controlling_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return controlling_->AddRef(); }
  ULONG Release() override { return controlling_->Release(); }

  // IKvServer. The methods of later parts answer E_NOTIMPL.
  HRESULT ListenQuotes(BSTR symbol) override;
  HRESULT CancelQuotes(BSTR symbol) override;
  HRESULT ListenBidAsks(BSTR symbol) override;
  HRESULT CancelBidAsks(BSTR symbol) override;
  HRESULT ListenTicks(BSTR symbol) override;
  HRESULT CancelTicks(BSTR symbol) override;
  HRESULT GetBars(BSTR symbol, KvBarInterval interval, DATE since, LONG count) override;
  HRESULT ListenPortfolio(BSTR portfolio) override;
  HRESULT CancelPortfolio(BSTR portfolio) override;
  HRESULT PlaceOrder(BSTR portfolio, BSTR symbol, KvOrder_Action action, KvOrder_Type type,
                     KvOrder_Validity validity, double price, double amount, double stop, LONG cookie) override;
  HRESULT CancelOrder(BSTR portfolio, BSTR symbol, BSTR orderid) override;
  HRESULT MoveOrder(BSTR portfolio, BSTR symbol, BSTR orderid, double targetPrice) override;
  HRESULT GetSymbols() override;
  HRESULT IsConnected(VARIANT_BOOL* result) override;
  HRESULT connect(BSTR ip, USHORT port, BSTR login, BSTR password) override;
  HRESULT disconnect() override;
  HRESULT GetPrortfolioList() override;
  HRESULT GetMyPortfolioData(KvOrder_Mode mode, BSTR portfolio) override;
  HRESULT GetTrades(BSTR symbol, DATE from, INT count) override;
  // Merges "key=value;..." into the settings; they take effect at the next
  // connect. A null string is refused, "" changes nothing.
  HRESULT ConfigureClient(BSTR paramsSet) override;
  // Accepted and ignored.
  HRESULT ConfigureServer(BSTR paramsSet) override;
  HRESULT GetOrderErrorDescription(BSTR orderid) override;
  HRESULT GetMoneyAccount(BSTR portfolio, BSTR* account) override;

  // IQuarNetVersion.
  HRESULT GetServerVersionString(BSTR* kvversion) override;
  HRESULT GetServerVersion(INT* major, INT* minor, INT* build, INT* rev) override;
  HRESULT GetKvClientVersionString(BSTR* kvversion) override;
  HRESULT GetKvClientVersion(INT* major, INT* minor, INT* build, INT* rev) override;

  // ISupportErrorInfo: S_OK for IKvServer only.
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // IErrorInfo: the last error this object reported, from any thread.
  HRESULT GetGUID(GUID* guid) override;
  HRESULT GetSource(BSTR* source) override;
  HRESULT GetDescription(BSTR* description) override;
  HRESULT GetHelpFile(BSTR* helpFile) override;
  HRESULT GetHelpContext(DWORD* helpContext) override;

  // IConnectionPointContainer: one connection point, for _IKvClient.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;

  // IProvideClassInfo2.
  HRESULT GetClassInfo(ITypeInfo** info) override;
  HRESULT GetGUID(DWORD kind, GUID* guid) override;

  // Records one failure: the formatted text (cut to 1023 characters)
  // becomes this object's description, is logged at ERROR, and a new error
  // object with it (source "IKvServer") becomes the calling thread's.
  void ReportError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // The portfolio is a master portfolio: its name equals its master field.
  bool isMasterPortfolio(const std::string& name);

  // A copy of the client settings.
  settings::SettingsMap Settings();

 protected:
  KvServer();
  virtual ~KvServer();

  // The creation hook: the profile folder, the log level from the registry
  // and the default settings.
  HRESULT FinalConstruct();
  // The release hook: stops and destroys the library instance.
  void FinalRelease();

  // Data the logon delivers; guarded by m_dataMutex, which is never held
  // while an event fires.
  std::mutex m_dataMutex;
  std::map<std::string, tessel::JPortfolioEntry> m_portfolios;  // keyed by name3
  std::set<std::string> m_exchanges;

  std::mutex m_connectMutex;  // connect, disconnect and ConfigureClient
  settings::SettingsMap m_settings;

  tessel::TesselInstance* m_instance = nullptr;
  std::atomic<bool> m_asyncSocketConnectionMode{true};
  std::atomic<bool> m_useOrderStreaming{false};

 private:
  // The non-delegating unknown: the object's identity, and the one an
  // aggregating outer object holds.
  class InnerUnknown : public IUnknown {
   public:
    explicit InnerUnknown(KvServer* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->InternalQueryInterface(riid, ppv); }
    ULONG AddRef() override { return ++owner_->refs_; }
    ULONG Release() override { return owner_->InternalRelease(); }

   private:
    KvServer* owner_;
  };

  HRESULT Construct(IUnknown* outer, REFIID riid, void** ppv);
  HRESULT InternalQueryInterface(REFIID riid, void** ppv);
  ULONG InternalRelease();

  std::atomic<ULONG> refs_{0};
  InnerUnknown inner_{this};
  IUnknown* controlling_ = &inner_;

  std::mutex m_errorMutex;
  comrt::Bstr m_errorDescription;
  comrt::Bstr m_errorSource;
};
