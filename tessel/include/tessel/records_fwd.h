// The records the library hands to listeners, declared ahead. Each is
// defined in the header of the answer that carries it.
#pragma once

namespace tessel {

struct JPortfolioEntry;   // logon answer
struct JSecurity;         // securities reference list
struct JGuideEntry;       // securities reference list
struct JQuote;            // quotes feed
struct JBidAskRow;        // order-book feed
struct JTick;             // all-trades feed and tick history
struct JMessage;          // messages feed
struct JMoney;            // portfolio stream
struct JMyOrder;          // portfolio stream
struct JMyTrade;          // portfolio stream
struct JPosition;         // portfolio stream
struct JClosePos;         // portfolio stream
struct JRecordKind6;      // portfolio stream
struct JRecordKind8;      // portfolio stream
struct JRealPos;          // real positions
struct JBar;              // history bars
struct JOrderErrorDescr;  // cancel-order description
struct JAlert;            // alerts
struct JHistoryMessage;   // message history

}  // namespace tessel
