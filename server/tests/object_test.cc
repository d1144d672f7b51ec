// KvServer as a client sees it: registered, created by its ProgID, driven
// through its interface tables.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "recording_sink.h"
#include "test_support.h"

namespace {

using server_test::ComPtr;
using server_test::ModuleExports;
using server_test::RecordingSink;
using server_test::TakeThreadError;

// An IID that the tests use for anything the module does not know: as a class id for
// DllGetClassObject, as an interface nobody implements, and as the interface the aggregating Outer
// answers itself.
constexpr IID kSomeOtherIid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// Each test starts with the module registered and a TempHome, under which the objects' profile
// folder is found through Profile() and DataHome().
class ObjectTest : public testing::Test {
 protected:
  // Registration comes first so that CLSIDFromProgID in Create can resolve QUARNET4_PROGID to the
  // class id.
  void SetUp() override { ASSERT_EQ(module_.DllRegisterServer(), S_OK); }

  // A new object by its ProgID, as a client makes one.
  HRESULT Create(REFIID riid, void** ppv) {
    CLSID clsid{};
    // When the ProgID cannot be resolved, its failure is returned as is and CoCreateInstance is
    // never reached.
    HRESULT hr = CLSIDFromProgID(QUARNET4_PROGID, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  }
  ComPtr<IKvServer> CreateServer() {
    ComPtr<IKvServer> server;
    // EXPECT rather than ASSERT lets the helper return a value; on failure the caller gets an
    // empty pointer and checks it itself.
    EXPECT_EQ(Create(IID_IKvServer, server.ReceiveVoid()), S_OK);
    return server;
  }

  server_test::TempHome home_;
  const ModuleExports& module_ = ModuleExports::Get();
};

TEST_F(ObjectTest, CreatedByProgIdAndConfigured) {
  ComPtr<IKvServer> server = CreateServer();
  ASSERT_TRUE(server);
  // Settings are a semicolon-separated list of name=value pairs; the empty string below is
  // accepted as no settings.
  comrt::Bstr settings(std::string_view("logLevel=5;maxWorkerThreads=3"));
  EXPECT_EQ(server->ConfigureClient(settings.get()), S_OK);
  EXPECT_EQ(server->ConfigureClient(comrt::Bstr(std::string_view("")).get()), S_OK);
  // ConfigureServer succeeds on a null string as well as on any text.
  EXPECT_EQ(server->ConfigureServer(nullptr), S_OK);
  EXPECT_EQ(server->ConfigureServer(comrt::Bstr(std::string_view("x")).get()), S_OK);
  // The profile folder was made, its parents too.
  EXPECT_TRUE(server_test::Exists(home_.Profile()));
}

TEST_F(ObjectTest, ModuleStaysLoadedWhileObjectsFactoriesOrLocksExist) {
  // The module may unload only while no object, no factory reference and no server lock is
  // outstanding; each stage below adds or drops exactly one of these.
  EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
  {
    ComPtr<IKvServer> server = CreateServer();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    ComPtr<IKvServer> second = CreateServer();
    // Releasing the first object while a second lives still answers S_FALSE, so the module counts
    // objects rather than remembering only one.
    server.Reset();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
  }
  EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_KvServer, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.ReceiveVoid()),
            S_OK);
  // CoGetClassObject hands the client a counted factory reference, which alone keeps the module
  // loaded.
  EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);  // the client's factory reference
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  factory.Reset();
  // The lock outlives the factory that took it.
  EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);  // the server lock
  // A different factory reference, taken straight from DllGetClassObject, can drop the lock, so
  // the lock count belongs to the module and not to one factory.
  ASSERT_EQ(module_.DllGetClassObject(CLSID_KvServer, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

TEST_F(ObjectTest, FailedCallLeavesNothingHoldingTheObject) {
  {
    ComPtr<IKvServer> server = CreateServer();
    // A null settings string is rejected with KvErrorCode_BadParameters and leaves an error object
    // on the thread.
    EXPECT_EQ(server->ConfigureClient(nullptr), KvErrorCode_BadParameters);
  }
  // The thread's error object is one of its own, not the server.
  EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
  // The error is still there after the object has gone and the module reports it may unload, so
  // the error object holds no reference to the server.
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "paramsSet is null ptr, use emply string like no params");
  EXPECT_EQ(error->source, "IKvServer");
  EXPECT_EQ(error->guid, CLSID_KvServer);
}

TEST_F(ObjectTest, ClassFactoryContract) {
  // p is seeded with a non-null value so the check below proves a failed call writes null into it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(module_.DllGetClassObject(kSomeOtherIid, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  // The class object hands out only IUnknown and IClassFactory, so asking it for IKvServer fails.
  EXPECT_EQ(module_.DllGetClassObject(CLSID_KvServer, IID_IKvServer, &p), E_NOINTERFACE);
  EXPECT_EQ(module_.DllGetClassObject(CLSID_KvServer, IID_IClassFactory, nullptr), E_POINTER);
  ComPtr<IUnknown> unknown;
  ASSERT_EQ(module_.DllGetClassObject(CLSID_KvServer, IID_IUnknown, unknown.ReceiveVoid()), S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(unknown->QueryInterface(IID_IClassFactory, factory.ReceiveVoid()), S_OK);

  // Outer refs() stays 0 at the end, which shows the refused creation kept no reference to it.
  RecordingSink outer;  // any IUnknown will do as the would-be outer object
  // COM requires an aggregated object to be asked for IID_IUnknown, so a non-null outer with
  // IID_IKvServer is refused.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IKvServer, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKvServer, nullptr), E_POINTER);
  // An unknown interface fails after the object is made, and p is nulled again.
  EXPECT_EQ(factory->CreateInstance(nullptr, kSomeOtherIid, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(outer.refs(), 0);
}

// An object that aggregates KvServer: it answers one interface of its own
// and hands out the inner object's others.
class Outer : public IUnknown {
 public:
  // queries is incremented on every call; IUnknown and kSomeOtherIid are answered by this object
  // and every other IID is passed to the inner non-delegating unknown.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    ++queries;
    if (riid == IID_IUnknown || riid == kSomeOtherIid) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return ++refs; }
  // The object lives on the stack, so a count of zero deletes nothing.
  ULONG Release() override { return --refs; }

  // The inner object's non-delegating unknown, filled by CreateInstance; the test owns one
  // reference to it and releases it at the end.
  IUnknown* inner = nullptr;
  // Starts at 1 for the test's own hold on the stack object, so the counts below read 1 at rest.
  long refs = 1;
  long queries = 0;
};

TEST_F(ObjectTest, Aggregation) {
  Outer outer;
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(module_.DllGetClassObject(CLSID_KvServer, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
  // Aggregation asks for IID_IUnknown; on success outer.inner receives the inner object's own
  // unknown.
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  factory.Reset();
  // The inner object keeps no counted reference to its outer, so refs is still 1.
  EXPECT_EQ(outer.refs, 1);

  // Through the inner unknown the aggregate's interfaces are reached ...
  IKvServer* server = nullptr;
  // QueryInterface on the inner unknown gives an interface whose AddRef goes to the outer: refs 1
  // to 2.
  ASSERT_EQ(outer.inner->QueryInterface(IID_IKvServer, reinterpret_cast<void**>(&server)), S_OK);
  // ... and they count on the outer object, and ask it for other interfaces.
  EXPECT_EQ(outer.refs, 2);
  void* own = nullptr;
  // The interface delegates an IID it does not know to Outer::QueryInterface, which returns the
  // outer itself and adds a reference: refs 2 to 3.
  EXPECT_EQ(server->QueryInterface(kSomeOtherIid, &own), S_OK);
  EXPECT_EQ(own, &outer);
  EXPECT_EQ(outer.refs, 3);
  EXPECT_EQ(server->ConfigureClient(comrt::Bstr(std::string_view("a=b")).get()), S_OK);
  server->Release();
  // Releasing the aggregated interface and the outer's own reference brings refs from 3 back to 1.
  outer.Release();
  EXPECT_EQ(outer.refs, 1);

  // Only the inner unknown still holds the object, and that alone keeps the module loaded.
  EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
  outer.inner->Release();
  EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

TEST_F(ObjectTest, QueryInterfaceTable) {
  ComPtr<IUnknown> object;
  ASSERT_EQ(Create(IID_IUnknown, object.ReceiveVoid()), S_OK);
  struct Case {
    const char* name;
    const IID* iid;
    HRESULT expected;
  };
  // IConnectionPoint lives on a separate object, IClassFactory on the class object, and _IKvClient
  // is the outgoing interface the object calls on sinks, so none of these is answered.
  const Case cases[] = {
      {"IUnknown", &IID_IUnknown, S_OK},
      {"IDispatch", &IID_IDispatch, S_OK},
      {"IKvServer", &IID_IKvServer, S_OK},
      {"IQuarNetVersion", &IID_IQuarNetVersion, S_OK},
      {"ISupportErrorInfo", &IID_ISupportErrorInfo, S_OK},
      {"IErrorInfo", &IID_IErrorInfo, S_OK},
      {"IConnectionPointContainer", &IID_IConnectionPointContainer, S_OK},
      {"IProvideClassInfo", &IID_IProvideClassInfo, S_OK},
      {"IProvideClassInfo2", &IID_IProvideClassInfo2, S_OK},
      {"IConnectionPoint", &IID_IConnectionPoint, E_NOINTERFACE},
      {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE},
      {"_IKvClient", &DIID__IKvClient, E_NOINTERFACE},
      {"other", &kSomeOtherIid, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded non-null so that each refused interface must be written back as null.
    IUnknown* p = reinterpret_cast<IUnknown*>(1);
    ASSERT_EQ(object->QueryInterface(*c.iid, reinterpret_cast<void**>(&p)), c.expected);
    if (c.expected != S_OK) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    // Every interface leads back to the same identity.
    IUnknown* identity = nullptr;
    // COM identity: every interface queried for IUnknown gives the pointer first created; both
    // references taken here are released.
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, object.get());
    identity->Release();
    p->Release();
  }
  // IDispatch is the IKvServer dual.
  ComPtr<IDispatch> dispatch;
  ComPtr<IKvServer> server;
  ASSERT_EQ(object->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid()), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_IKvServer, server.ReceiveVoid()), S_OK);
  // The IKvServer pointer cast to its IDispatch base equals the IDispatch handed out, so the
  // dispatch interface is the dual itself.
  EXPECT_EQ(static_cast<IDispatch*>(server.get()), dispatch.get());
  EXPECT_EQ(object->QueryInterface(IID_IKvServer, nullptr), E_POINTER);
}

TEST_F(ObjectTest, ErrorInformation) {
  ComPtr<IKvServer> server = CreateServer();
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(server->QueryInterface(IID_ISupportErrorInfo, support.ReceiveVoid()), S_OK);
  // Rich error information is promised for IKvServer only, not for the version interface or plain
  // IDispatch.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IKvServer), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IQuarNetVersion), S_FALSE);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

  ComPtr<IErrorInfo> own;
  // The object also implements IErrorInfo itself, holding the last error it reported.
  ASSERT_EQ(server->QueryInterface(IID_IErrorInfo, own.ReceiveVoid()), S_OK);
  comrt::Bstr text;
  ASSERT_EQ(own->GetDescription(text.Receive()), S_OK);
  // A fresh object reports a null description, while its source and GUID are already set.
  EXPECT_EQ(text.get(), nullptr);  // nothing reported yet
  ASSERT_EQ(own->GetSource(text.Receive()), S_OK);
  EXPECT_EQ(text.Ansi(), "IKvServer");
  GUID guid{};
  ASSERT_EQ(own->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, CLSID_KvServer);
  // Both outputs are seeded with non-zero values so that null help file and zero context are
  // really written.
  BSTR helpFile = reinterpret_cast<BSTR>(1);
  DWORD context = 7;
  EXPECT_EQ(own->GetHelpFile(&helpFile), S_OK);
  EXPECT_EQ(helpFile, nullptr);
  EXPECT_EQ(own->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(own->GetDescription(nullptr), E_POINTER);
  EXPECT_EQ(own->GetSource(nullptr), E_POINTER);
  EXPECT_EQ(own->GetGUID(nullptr), E_POINTER);

  EXPECT_EQ(server->ConfigureClient(nullptr), KvErrorCode_BadParameters);
  EXPECT_EQ(server->ConfigureClient(comrt::Bstr(std::string_view("a=1")).get()), S_OK);
  // A success clears nothing.
  ASSERT_EQ(own->GetDescription(text.Receive()), S_OK);
  EXPECT_EQ(text.Ansi(), "paramsSet is null ptr, use emply string like no params");
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "paramsSet is null ptr, use emply string like no params");
  // Taking the thread error removes it, so a second take finds nothing.
  EXPECT_FALSE(TakeThreadError());  // taken once
}

// A failure that reports no text of its own never leaves an earlier
// failure's error object for the caller to find.
TEST_F(ObjectTest, AFailureNeverShowsAnEarlierFailuresText) {
  // On an object that never connected, every case below fails; each failure must either leave no
  // thread error or one of its own, never the one left before it.
  ComPtr<IKvServer> server = CreateServer();
  ComPtr<IQuarNetVersion> version;
  ASSERT_EQ(server->QueryInterface(IID_IQuarNetVersion, version.ReceiveVoid()), S_OK);
  comrt::Bstr s(std::string_view("S"));
  BSTR text = nullptr;
  INT n = 0;

  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  const Case cases[] = {
      {"GetBars", [&] { return server->GetBars(s.get(), KvBarInterval_Day, 0, 1); }},
      {"ListenPortfolio", [&] { return server->ListenPortfolio(s.get()); }},
      {"CancelPortfolio", [&] { return server->CancelPortfolio(s.get()); }},
      {"PlaceOrder",
       [&] {
         return server->PlaceOrder(s.get(), s.get(), KvOrder_Action_Buy, KvOrder_Type_Limit, KvOrder_Validity_Day, 1,
                                   1, 0, 1);
       }},
      {"CancelOrder", [&] { return server->CancelOrder(s.get(), s.get(), s.get()); }},
      {"MoveOrder", [&] { return server->MoveOrder(s.get(), s.get(), s.get(), 1); }},
      {"GetPrortfolioList", [&] { return server->GetPrortfolioList(); }},
      {"GetMyPortfolioData", [&] { return server->GetMyPortfolioData(KvOrder_All, s.get()); }},
      {"GetTrades", [&] { return server->GetTrades(s.get(), 0, 1); }},
      {"GetOrderErrorDescription", [&] { return server->GetOrderErrorDescription(s.get()); }},
      {"GetMoneyAccount", [&] { return server->GetMoneyAccount(s.get(), &text); }},
      {"GetServerVersionString without a result", [&] { return version->GetServerVersionString(nullptr); }},
      {"GetServerVersion without a minor", [&] { return version->GetServerVersion(&n, nullptr, &n, &n); }},
      {"GetKvClientVersionString without a result", [&] { return version->GetKvClientVersionString(nullptr); }},
      {"GetKvClientVersion without a rev", [&] { return version->GetKvClientVersion(&n, &n, &n, nullptr); }},
      {"IsConnected without a result", [&] { return server->IsConnected(nullptr); }},
      {"GetTypeInfoCount without a result", [&] { return server->GetTypeInfoCount(nullptr); }},
      {"GetTypeInfo without a result", [&] { return server->GetTypeInfo(0, 0, nullptr); }},
      {"GetIDsOfNames of an unknown name",
       [&] {
         LPOLESTR names[] = {const_cast<LPOLESTR>(OLESTR("NoSuchMethod"))};
         DISPID id = 0;
         // The name is not a member of IKvServer, so no DISPID can be given.
         return server->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
       }},
      {"Invoke with too few arguments",
       [&] {
         DISPPARAMS none{};
         // Per the case name, this member needs arguments and none are passed.
         return server->Invoke(0x1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
       }},
      {"Invoke of an unknown member",
       [&] {
         DISPPARAMS none{};
         // Per the case name, this DISPID belongs to no member.
         return server->Invoke(0x8, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Renewed each time so that every case starts with the same stale text on the thread.
    ASSERT_EQ(server->ConfigureClient(nullptr), KvErrorCode_BadParameters);  // leaves its text on the thread
    EXPECT_TRUE(FAILED(c.call()));
    auto error = TakeThreadError();
    // No thread error at all is also acceptable; only the stale text fails the case.
    if (error) {
      EXPECT_NE(error->description, "paramsSet is null ptr, use emply string like no params");
    }
  }
}

TEST_F(ObjectTest, CreationFailsWhenTheProfileFolderCannotBeMade) {
  // A regular file where the profile folder should be.
  ASSERT_EQ(mkdir(home_.DataHome().c_str(), 0700), 0);
  { std::ofstream(home_.Profile()) << "not a folder"; }
  // Seeded non-null to prove the failed creation nulls the output.
  void* p = reinterpret_cast<void*>(1);
  // A regular file in the profile's place makes folder creation fail, and creation reports
  // KvErrorCode_InternalError.
  EXPECT_EQ(Create(IID_IKvServer, &p), KvErrorCode_InternalError);
  EXPECT_EQ(p, nullptr);
  auto error = TakeThreadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "Failed to create directory for profile");
  EXPECT_EQ(error->source, "IKvServer");
  EXPECT_EQ(error->guid, CLSID_KvServer);
  // The failed creation leaves no object or lock counted against the module.
  EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

TEST_F(ObjectTest, ObjectsMadeAtOnceOnAFreshProfileAllSucceed) {
  // The first objects of a profile race to make its folder; the one that
  // finds it made by another goes on with it.
  constexpr int kThreads = 8;
  // Five rounds raise the odds that the threads really collide on the folder.
  for (int round = 0; round < 5; ++round) {
    // Removing the whole data home makes every round start on a profile that does not exist.
    std::filesystem::remove_all(home_.DataHome());
    std::atomic<int> ready{0};
    // Seeded with E_FAIL so that a thread that never stored its result shows as a failure.
    std::vector<HRESULT> results(kThreads, E_FAIL);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // A spin barrier: each thread waits until all eight have arrived, so the creations start
        // together.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        ComPtr<IKvServer> server;
        // Each object is released as its thread ends; only the result is kept.
        results[t] = Create(IID_IKvServer, server.ReceiveVoid());
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(results, std::vector<HRESULT>(kThreads, S_OK)) << "round " << round;
  }
  EXPECT_TRUE(server_test::Exists(home_.Profile()));
}

TEST_F(ObjectTest, ClassInformation) {
  ComPtr<IProvideClassInfo2> info;
  ASSERT_EQ(Create(IID_IProvideClassInfo2, info.ReceiveVoid()), S_OK);
  GUID guid{};
  // The default source interface is _IKvClient, the same IID the connection point answers.
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &guid), S_OK);
  EXPECT_EQ(guid, DIID__IKvClient);
  // Any kind other than GUIDKIND_DEFAULT_SOURCE_DISP_IID is refused with E_INVALIDARG.
  EXPECT_EQ(info->GetGUID(0, &guid), E_INVALIDARG);
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, nullptr), E_POINTER);
  ComPtr<ITypeInfo> typeInfo;
  ASSERT_EQ(info->GetClassInfo(typeInfo.Receive()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(typeInfo->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_EQ(attr->guid, CLSID_KvServer);
  // The attributes are borrowed from the type info and handed back to it.
  typeInfo->ReleaseTypeAttr(attr);
  EXPECT_EQ(info->GetClassInfo(nullptr), E_POINTER);
}

TEST_F(ObjectTest, ConnectionPointContract) {
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(Create(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
  ComPtr<IConnectionPoint> point;
  // The container has a point for _IKvClient only; other IIDs give CONNECT_E_NOCONNECTION.
  EXPECT_EQ(container->FindConnectionPoint(IID_IKvServer, point.Receive()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(DIID__IKvClient, point.Receive()), S_OK);

  // The enumeration gives the same single point.
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.Receive()), S_OK);
  IConnectionPoint* listed[2] = {};
  ULONG fetched = 0;
  // Asking for two points when one exists gives S_FALSE with fetched set to 1.
  EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(listed[0], point.get());
  // Next hands out a counted reference, released here.
  listed[0]->Release();
  EXPECT_EQ(points->Reset(), S_OK);
  EXPECT_EQ(points->Skip(1), S_OK);
  // After Reset one Skip consumes the single point; a second runs past the end and gives S_FALSE.
  EXPECT_EQ(points->Skip(1), S_FALSE);

  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID__IKvClient);
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(back.Receive()), S_OK);
  EXPECT_EQ(back.get(), container.get());
  // The point is an interface of its own, not the object's.
  void* p = nullptr;
  // The point answers its own interfaces only; IKvServer belongs to the object.
  EXPECT_EQ(point->QueryInterface(IID_IKvServer, &p), E_NOINTERFACE);
  ComPtr<IUnknown> pointUnknown;
  ASSERT_EQ(point->QueryInterface(IID_IUnknown, pointUnknown.ReceiveVoid()), S_OK);
  EXPECT_EQ(pointUnknown.get(), static_cast<IUnknown*>(point.get()));

  RecordingSink dispatchOnly(false);
  DWORD cookie = 99;
  // A sink built with false is refused with CONNECT_E_CANNOTCONNECT, and the cookie seeded with 99
  // is zeroed.
  EXPECT_EQ(point->Advise(&dispatchOnly, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);

  RecordingSink first, second;
  DWORD firstCookie = 0, secondCookie = 0;
  ASSERT_EQ(point->Advise(&first, &firstCookie), S_OK);
  ASSERT_EQ(point->Advise(&second, &secondCookie), S_OK);
  EXPECT_NE(firstCookie, 0u);
  EXPECT_NE(secondCookie, 0u);
  // Cookies are non-zero and differ, so zero can mean no connection.
  EXPECT_NE(firstCookie, secondCookie);

  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.Receive()), S_OK);
  CONNECTDATA data[3] = {};
  // Connections are listed in the order they were advised; asking for three of two gives S_FALSE.
  ASSERT_EQ(connections->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(data[0].dwCookie, firstCookie);
  EXPECT_EQ(data[1].dwCookie, secondCookie);
  // Each listed connection carries a counted reference to its sink, released here.
  for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
  connections.Reset();

  EXPECT_EQ(point->Unadvise(firstCookie), S_OK);
  EXPECT_EQ(point->Unadvise(firstCookie), CONNECT_E_NOCONNECTION);
  // A cookie already unadvised and a cookie never issued fail alike.
  EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
  // The point held its reference on the sink only while it was advised.
  EXPECT_EQ(first.refs(), 0);
  // A freed slot is used again.
  DWORD again = 0;
  ASSERT_EQ(point->Advise(&first, &again), S_OK);
  // The slot freed by Unadvise is reused, so the new cookie equals the old one.
  EXPECT_EQ(again, firstCookie);

  // Sinks still advised are released with the object.
  point.Reset();
  back.Reset();
  pointUnknown.Reset();
  points.Reset();
  container.Reset();
  EXPECT_EQ(first.refs(), 0);
  EXPECT_EQ(second.refs(), 0);
  EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

}  // namespace
