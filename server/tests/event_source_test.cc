// The event source: what an advised sink receives from every Fire_
// operation, and how firing behaves with failing, leaving and concurrent
// sinks.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "local_server.h"
#include "logger.h"
#include "recording_sink.h"
#include "test_support.h"
#include "type_library.h"

namespace {

using server_test::ComPtr;
using server_test::Local;
using server_test::RecordedCall;
using server_test::RecordingSink;

class EventSourceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The log file name here must match the one ErrorLines reads back, or every log check would
    // see no lines.
    Utils::Logger::Init(5, home_.root().c_str(), "quarnet4-cli.log");
    // ASSERT in SetUp ends the test before the body runs, so no test touches an object that failed
    // to be created.
    ASSERT_EQ(object_.created(), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(object_->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
    // point_ is the single connection point every test advises its sinks on and unadvises them
    // from.
    ASSERT_EQ(container->FindConnectionPoint(DIID__IKvClient, point_.Receive()), S_OK);
  }

  // EXPECT is used because gtest's ASSERT only works in functions returning void; on failure the
  // test carries on with the cookie left at 0.
  DWORD Advise(RecordingSink& sink) {
    DWORD cookie = 0;
    EXPECT_EQ(point_->Advise(&sink, &cookie), S_OK);
    return cookie;
  }
  // Keeps only error lines, taking the text after the 11-character " - ERROR : " marker and
  // dropping the line's last character: for "t - ERROR : abcX" the marker sits at 1, so substr(12,
  // 16 - 1 - 12) yields "abc".
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> errors;
    for (const std::string& line : server_test::ReadLines(home_.root() + "/quarnet4-cli.log")) {
      size_t at = line.find(" - ERROR : ");
      if (at != std::string::npos) errors.push_back(line.substr(at + 11, line.size() - at - 12));
    }
    return errors;
  }

  // Sinks outlive the object, which releases those still advised.
  RecordingSink& NewSink() { return sinks_.emplace_back(); }

  server_test::TempHome home_;
  // A deque keeps earlier references from NewSink valid as later sinks are added, and being
  // declared before object_ makes it destroyed after it.
  std::deque<RecordingSink> sinks_;
  // Tests call the Fire_ methods directly on the raw server pointer from get().
  Local<> object_;
  ComPtr<IConnectionPoint> point_;
};

// Argument values by position: text "a<i>", integers 10 + i, doubles 1000.5 + i.
struct Gen {
  std::vector<comrt::Bstr> texts;
  // Twenty-four texts cover the widest event, UpdateQuote, whose signature has 24 letters;
  // position 3 yields "a3", 13 and 1003.5.
  Gen() {
    for (int i = 0; i < 24; ++i) texts.emplace_back(std::string_view("a" + std::to_string(i)));
  }
  // The pointer stays owned by this Gen, so it is valid only while the Gen lives.
  BSTR B(int i) { return texts[i].get(); }
  LONG L(int i) { return 10 + i; }
  double D(int i) { return 1000.5 + i; }
};

struct EventCase {
  const char* name;
  DISPID dispid;
  const char* signature;  // B BSTR, I VT_I4, C VT_I1, R VT_R8, D VT_DATE
  // Passes, for each argument position i, the Gen value of matching type at i, which lets the
  // checks recompute expectations from the position alone.
  std::function<void(KvServer*, Gen&)> fire;
};

// Built once; the first test asserts its size equals the type library's member count, so adding an
// event means adding a row here.
const std::vector<EventCase>& EventCases() {
  static const std::vector<EventCase> cases = {
      {"Connected", 0x1, "", [](KvServer* s, Gen&) { s->Fire_Connected(); }},
      {"Disconnected", 0x2, "B", [](KvServer* s, Gen& g) { s->Fire_Disconnected(g.B(0)); }},
      {"UpdateQuote", 0x3, "BDRRRRRRRRRRRRRRRRRRIRRR",
       [](KvServer* s, Gen& g) {
         // Only position 20 is an integer; every other non-text position takes a double, including
         // the DATE at position 1.
         s->Fire_UpdateQuote(g.B(0), g.D(1), g.D(2), g.D(3), g.D(4), g.D(5), g.D(6), g.D(7), g.D(8), g.D(9), g.D(10),
                             g.D(11), g.D(12), g.D(13), g.D(14), g.D(15), g.D(16), g.D(17), g.D(18), g.D(19), g.L(20),
                             g.D(21), g.D(22), g.D(23));
       }},
      {"UpdateBidAsk", 0x4, "BIIRRRR",
       [](KvServer* s, Gen& g) { s->Fire_UpdateBidAsk(g.B(0), g.L(1), g.L(2), g.D(3), g.D(4), g.D(5), g.D(6)); }},
      {"AddTick", 0x5, "BDRRBI",
       [](KvServer* s, Gen& g) {
         // Enum parameters are fed 10 + i and cast, so the sink sees them as plain VT_I4 values,
         // here 15.
         s->Fire_AddTick(g.B(0), g.D(1), g.D(2), g.D(3), g.B(4), static_cast<KvOrder_Action>(g.L(5)));
       }},
      {"AddTickHistory", 0xf, "IIBDRRBI",
       [](KvServer* s, Gen& g) {
         s->Fire_AddTickHistory(g.L(0), g.L(1), g.B(2), g.D(3), g.D(4), g.D(5), g.B(6),
                                static_cast<KvOrder_Action>(g.L(7)));
       }},
      {"AddBar", 0x6, "IIBIDRRRRRR",
       [](KvServer* s, Gen& g) {
         s->Fire_AddBar(g.L(0), g.L(1), g.B(2), static_cast<KvBarInterval>(g.L(3)), g.D(4), g.D(5), g.D(6), g.D(7),
                        g.D(8), g.D(9), g.D(10));
       }},
      {"SetPortfolio", 0x7, "BRRRRRRR",
       [](KvServer* s, Gen& g) {
         s->Fire_SetPortfolio(g.B(0), g.D(1), g.D(2), g.D(3), g.D(4), g.D(5), g.D(6), g.D(7));
       }},
      {"AddTrade", 0x8, "BBBRRDBRR",
       [](KvServer* s, Gen& g) {
         s->Fire_AddTrade(g.B(0), g.B(1), g.B(2), g.D(3), g.D(4), g.D(5), g.B(6), g.D(7), g.D(8));
       }},
      {"UpdateOrder", 0x9, "BBIIIIRRRRDBBIIB",
       [](KvServer* s, Gen& g) {
         // Positions 2 to 5 are four enums cast from 12 to 15; positions 13 and 14 are plain
         // integers.
         s->Fire_UpdateOrder(g.B(0), g.B(1), static_cast<KvOrder_State>(g.L(2)), static_cast<KvOrder_Action>(g.L(3)),
                             static_cast<KvOrder_Type>(g.L(4)), static_cast<KvOrder_Validity>(g.L(5)), g.D(6), g.D(7),
                             g.D(8), g.D(9), g.D(10), g.B(11), g.B(12), g.L(13), g.L(14), g.B(15));
       }},
      {"UpdatePosition", 0xa, "BBRRR",
       [](KvServer* s, Gen& g) { s->Fire_UpdatePosition(g.B(0), g.B(1), g.D(2), g.D(3), g.D(4)); }},
      {"AddSymbol", 0x14, "IIBBBBIIRRBBDRR",
       [](KvServer* s, Gen& g) {
         // days_before_expiry (position 13) is the server's: the expiry lies
         // in the past, so it is 0.
         s->Fire_AddSymbol(g.L(0), g.L(1), g.B(2), g.B(3), g.B(4), g.B(5), g.L(6), g.L(7), g.D(8), g.D(9), g.B(10),
                           g.B(11), g.D(12), g.D(14));
       }},
      {"OrderSucceeded", 0x1e, "IB", [](KvServer* s, Gen& g) { s->Fire_OrderSucceeded(g.L(0), g.B(1)); }},
      {"OrderFailed", 0x1f, "IBB", [](KvServer* s, Gen& g) { s->Fire_OrderFailed(g.L(0), g.B(1), g.B(2)); }},
      {"AddPortfolio", 0x20, "IIBBC",
       [](KvServer* s, Gen& g) {
         // The status travels as VT_I1 ('C'), so its value 14 must fit a signed char for the i1
         // comparison to hold.
         s->Fire_AddPortfolio(g.L(0), g.L(1), g.B(2), g.B(3), static_cast<KvPortfolioStatus>(g.L(4)));
       }},
      {"SetMyTrade", 0x22, "IIBBDRRBIBRR",
       [](KvServer* s, Gen& g) {
         s->Fire_SetMyTrade(g.L(0), g.L(1), g.B(2), g.B(3), g.D(4), g.D(5), g.D(6), g.B(7),
                            static_cast<KvOrder_Action>(g.L(8)), g.B(9), g.D(10), g.D(11));
       }},
      {"SetMyOrder", 0x23, "IIBBIIIIRRRRDBBI",
       [](KvServer* s, Gen& g) {
         s->Fire_SetMyOrder(g.L(0), g.L(1), g.B(2), g.B(3), static_cast<KvOrder_State>(g.L(4)),
                            static_cast<KvOrder_Action>(g.L(5)), static_cast<KvOrder_Type>(g.L(6)),
                            static_cast<KvOrder_Validity>(g.L(7)), g.D(8), g.D(9), g.D(10), g.D(11), g.D(12), g.B(13),
                            g.B(14), g.L(15));
       }},
      {"SetMyClosePos", 0x25, "IIBBRRRDBB",
       [](KvServer* s, Gen& g) {
         s->Fire_SetMyClosePos(g.L(0), g.L(1), g.B(2), g.B(3), g.D(4), g.D(5), g.D(6), g.D(7), g.B(8), g.B(9));
       }},
      {"OrderCancelSucceeded", 0x26, "B", [](KvServer* s, Gen& g) { s->Fire_OrderCancelSucceeded(g.B(0)); }},
      {"OrderCancelFailed", 0x27, "B", [](KvServer* s, Gen& g) { s->Fire_OrderCancelFailed(g.B(0)); }},
      {"OrderMoveSucceeded", 0x28, "B", [](KvServer* s, Gen& g) { s->Fire_OrderMoveSucceeded(g.B(0)); }},
      {"OrderMoveFailed", 0x29, "B", [](KvServer* s, Gen& g) { s->Fire_OrderMoveFailed(g.B(0)); }},
      {"OrderErrorDescription", 0x2a, "BB",
       [](KvServer* s, Gen& g) { s->Fire_OrderErrorDescription(g.B(0), g.B(1)); }},
  };
  return cases;
}

// Any unlisted type maps to '?', so an unexpected VARTYPE makes the signature comparison fail
// instead of passing silently.
char Letter(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return 'B';
    case VT_I4: return 'I';
    case VT_I1: return 'C';
    case VT_R8: return 'R';
    case VT_DATE: return 'D';
    default: return '?';
  }
}

TEST_F(EventSourceTest, EveryEventReachesTheSinkWithItsArguments) {
  RecordingSink& sink = NewSink();
  Advise(sink);
  // Without this the loop could pass while some interface member had no case at all.
  ASSERT_EQ(EventCases().size(), quarnet4::typelib::kIKvClient.memberCount);
  for (const EventCase& c : EventCases()) {
    SCOPED_TRACE(c.name);
    // A fresh Gen per case means the BSTR pointers compared below belong to this event's own
    // arguments.
    Gen gen;
    size_t before = sink.Calls().size();
    c.fire(object_.get(), gen);
    std::vector<RecordedCall> calls = sink.Calls();
    // Exactly one new call: an event delivered twice, or not at all, stops this case.
    ASSERT_EQ(calls.size(), before + 1);
    const RecordedCall& call = calls.back();
    EXPECT_EQ(call.dispid, c.dispid);
    // The sink must be invoked as a method with a null IID, LCID 0x400 and no result, exception
    // info, argument-error or named-argument pointers.
    EXPECT_TRUE(call.nullIid);
    EXPECT_EQ(call.lcid, 0x400u);
    EXPECT_EQ(call.flags, DISPATCH_METHOD);
    EXPECT_TRUE(call.noResult && call.noExcepInfo && call.noArgErr && call.noNamedArgs);

    std::string signature;
    // The recorded VARTYPEs, read in order, must spell the case's signature letter for letter.
    for (const auto& a : call.args) signature += Letter(a.vt);
    EXPECT_EQ(signature, c.signature);

    // The type library's description says the same.
    const quarnet4::typelib::MemberDesc* member =
        quarnet4::typelib::FindMember(quarnet4::typelib::kIKvClient, c.dispid);
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->name, c.name);
    std::string described;
    for (uint32_t i = 0; i < member->paramCount; ++i) described += Letter(member->params[i].vt);
    // The type library's parameter types must spell the same string, so the table, the wire and
    // the library cannot drift apart.
    EXPECT_EQ(described, c.signature);

    for (size_t i = 0; i < call.args.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& a = call.args[i];
      int n = static_cast<int>(i);
      // Each value is checked against what Gen produced for the same position, so swapped
      // arguments of equal type are caught too.
      switch (a.vt) {
        case VT_BSTR:
          EXPECT_EQ(comrt::ToAnsi(a.text.c_str()), "a" + std::to_string(i));
          EXPECT_NE(a.pointer, gen.B(n));  // a copy of its own
          break;
        case VT_I4: EXPECT_EQ(a.i4, gen.L(n)); break;
        // The VT_I1 value is compared with 10 + i as well, which is 14 for AddPortfolio's status.
        case VT_I1: EXPECT_EQ(a.i1, gen.L(n)); break;
        default:
          // Doubles and DATEs both arrive in r8, so they share this branch; AddSymbol's position
          // 13 is not a Gen value and is expected to be 0.
          if (std::string(c.name) == "AddSymbol" && i == 13) {
            EXPECT_EQ(a.r8, 0.0);
          } else {
            EXPECT_EQ(a.r8, gen.D(n));
          }
      }
    }
  }
  // A sink's failure is the only thing firing logs.
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(EventSourceTest, DaysBeforeExpiry) {
  // 0.0 maps to -1 and 2.0, far in the past, to 0; a date 10 days past now gives about 10, within
  // 0.01.
  EXPECT_EQ(quarnet4::events::DaysBeforeExpiry(0.0), -1.0);
  EXPECT_EQ(quarnet4::events::DaysBeforeExpiry(2.0), 0.0);  // long expired
  SYSTEMTIME now;
  // GetSystemTime gives UTC, converted into the same DATE scale that DaysBeforeExpiry takes.
  GetSystemTime(&now);
  DATE today = 0;
  ASSERT_TRUE(SystemTimeToVariantTime(&now, &today));
  EXPECT_NEAR(quarnet4::events::DaysBeforeExpiry(today + 10.0), 10.0, 0.01);
}

TEST_F(EventSourceTest, ConnectedAndDisconnectedWithoutSinks) {
  object_->Fire_Connected();
  object_->Fire_Disconnected(comrt::Bstr(std::string_view("gone")).get());
  Gen gen;
  for (const EventCase& c : EventCases()) {
    // Skips dispids 1 and 2, already fired above, so these events must log nothing at all when no
    // sink is advised.
    if (c.dispid > 2) c.fire(object_.get(), gen);
  }
  // Only connect and disconnect report a missing listener.
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"No listeners for connect event",
                                                     "No listeners for disconnect event"}));
}

TEST_F(EventSourceTest, DisconnectedFiresOncePerArming) {
  RecordingSink& sink = NewSink();
  Advise(sink);
  comrt::Bstr reason(std::string_view("reason"));
  object_->Fire_Disconnected(reason.get());  // never armed
  EXPECT_TRUE(sink.Calls().empty());
  object_->Fire_Connected();
  object_->Fire_Connected();  // fires again, stays armed
  // Repeated Connected calls still reach the sink, and the flag stays 1 rather than counting.
  EXPECT_EQ(object_->ConnectedFlag(), 1);
  object_->Fire_Disconnected(reason.get());
  object_->Fire_Disconnected(reason.get());
  EXPECT_EQ(object_->ConnectedFlag(), 0);
  // The first Disconnected, before any Connected, and the second, after the flag dropped to 0,
  // reach no sink, giving 1, 1, 2.
  EXPECT_EQ(sink.Dispids(), (std::vector<DISPID>{1, 1, 2}));
  EXPECT_EQ(comrt::ToAnsi(sink.Calls()[2].args[0].text.c_str()), "reason");
}

TEST_F(EventSourceTest, AFailingSinkDoesNotStopTheOthers) {
  RecordingSink& first = NewSink();
  RecordingSink& failing = NewSink();
  RecordingSink& last = NewSink();
  // The failure carries thread error info so its description and source can show up in the log.
  failing.onInvoke = [](DISPID) {
    comrt::SetThreadError(CLSID_KvServer, OLESTR("sink"), OLESTR("cannot take it"));
    return E_FAIL;
  };
  Advise(first);
  Advise(failing);
  Advise(last);
  object_->Fire_Connected();
  object_->Fire_OrderMoveFailed(comrt::Bstr(std::string_view("7")).get());
  // The failing sink sits between the other two, yet all three still receive both events.
  EXPECT_EQ(first.Dispids(), (std::vector<DISPID>{1, 0x29}));
  EXPECT_EQ(failing.Dispids(), (std::vector<DISPID>{1, 0x29}));
  EXPECT_EQ(last.Dispids(), (std::vector<DISPID>{1, 0x29}));
  std::string com = "COM: cannot take it, " + comrt::HResultText(E_FAIL) + ", source sink";
  // The Connected failure logs a general line, note its trailing space, then the COM detail;
  // OrderMoveFailed logs only the COM detail.
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"Error while firing Connected event ", com, com}));
}

TEST_F(EventSourceTest, TickRefusedBySink) {
  RecordingSink& sink = NewSink();
  // S_FALSE is a success code, yet for AddTick it still counts as a refusal.
  sink.onInvoke = [](DISPID) { return S_FALSE; };
  Advise(sink);
  object_->Fire_AddTick(comrt::Bstr(std::string_view("SYM")).get(), 45000.0, 1.5, 10.0,
                        comrt::Bstr(std::string_view("123")).get(), KvOrder_Action_Buy);
  object_->Fire_UpdatePosition(nullptr, nullptr, 0, 0, 0);  // S_FALSE elsewhere is no failure
  // The line names the symbol and trade id and prints the two doubles in %f form; the 45000.0 date
  // is not included.
  EXPECT_EQ(ErrorLines(),
            std::vector<std::string>{"clientside code failed to process trade: [SYM, 123 , 1.500000, 10.000000]"});
}

TEST_F(EventSourceTest, NullTextsTravelAsNullStrings) {
  RecordingSink& sink = NewSink();
  Advise(sink);
  object_->Fire_OrderErrorDescription(nullptr, nullptr);
  ASSERT_EQ(sink.Calls().size(), 1u);
  EXPECT_EQ(sink.Calls()[0].args[0].vt, VT_BSTR);
  // A null text stays a VT_BSTR holding null, not an empty string.
  EXPECT_TRUE(sink.Calls()[0].args[0].nullText);
}

TEST_F(EventSourceTest, SinkLeavingDuringItsOwnEvent) {
  RecordingSink& first = NewSink();
  RecordingSink& leaving = NewSink();
  RecordingSink& last = NewSink();
  Advise(first);
  DWORD cookie = Advise(leaving);
  Advise(last);
  long refsDuringCall = -1;
  leaving.onInvoke = [&](DISPID) {
    EXPECT_EQ(point_->Unadvise(cookie), S_OK);
    // The sink has already unadvised itself, so the one remaining reference is the firing loop's.
    refsDuringCall = leaving.refs();  // the firing loop still holds it
    return S_OK;
  };
  object_->Fire_OrderCancelFailed(nullptr);
  EXPECT_EQ(refsDuringCall, 1);
  EXPECT_EQ(leaving.refs(), 0);
  // Neighbours before and after the leaving sink still get the event it left during.
  EXPECT_EQ(first.Dispids().size(), 1u);
  EXPECT_EQ(last.Dispids().size(), 1u);
  // The second event reaches only the sinks still advised.
  object_->Fire_OrderCancelFailed(nullptr);
  EXPECT_EQ(leaving.Dispids().size(), 1u);
  EXPECT_EQ(last.Dispids().size(), 2u);
}

TEST_F(EventSourceTest, SinkJoiningDuringAnEvent) {
  RecordingSink& first = NewSink();
  RecordingSink& joining = NewSink();
  Advise(first);
  first.onInvoke = [&](DISPID) {
    DWORD cookie = 0;
    point_->Advise(&joining, &cookie);
    return S_OK;
  };
  object_->Fire_OrderCancelSucceeded(nullptr);
  // Cleared so the second event does not try to advise the joining sink again.
  first.onInvoke = nullptr;
  object_->Fire_OrderCancelSucceeded(nullptr);
  EXPECT_EQ(first.Dispids().size(), 2u);
  // At least one, from the second event; whether it also sees the event during which it joined is
  // not pinned down.
  EXPECT_GE(joining.Dispids().size(), 1u);
}

TEST_F(EventSourceTest, ExceptionInASinkIsContained) {
  RecordingSink& throwing = NewSink();
  RecordingSink& last = NewSink();
  throwing.onInvoke = [](DISPID) -> HRESULT { throw std::runtime_error("sink broke"); };
  Advise(throwing);
  Advise(last);
  object_->Fire_OrderMoveSucceeded(nullptr);
  EXPECT_EQ(last.Dispids().size(), 1u);
  // The exception is caught per sink, and the reference taken for the call is given back even
  // though the sink threw.
  EXPECT_EQ(throwing.refs(), 1);  // still advised, its call reference returned
  // The log gives the dispid in hex with the exception's message.
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{"Event 0x28 not delivered: sink broke"});
}

TEST_F(EventSourceTest, ConcurrentFiringWhileSinksComeAndGo) {
  RecordingSink& steady = NewSink();
  RecordingSink& transient = NewSink();
  Advise(steady);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      DWORD cookie = 0;
      // Unadvise runs only when Advise succeeded, so each reference the point took on transient is
      // given back.
      if (point_->Advise(&transient, &cookie) == S_OK) point_->Unadvise(cookie);
    }
  });
  std::vector<std::thread> firing;
  for (int t = 0; t < 4; ++t) {
    firing.emplace_back([&] {
      comrt::Bstr id(std::string_view("1"));
      // Four threads of 500 events each must reach steady 2000 times in all, whatever churn is
      // doing.
      for (int i = 0; i < 500; ++i) object_->Fire_OrderSucceeded(i, id.get());
    });
  }
  for (std::thread& t : firing) t.join();
  // stop is set only after every firing thread has finished, so advising and unadvising overlap
  // all the firing.
  stop = true;
  churn.join();
  EXPECT_EQ(steady.Dispids().size(), 2000u);
  EXPECT_EQ(transient.refs(), 0);
  // Equal counts of AddRef and Release prove no reference taken during concurrent firing was kept
  // or released twice.
  EXPECT_EQ(transient.addRefs(), transient.releases());
}

}  // namespace
