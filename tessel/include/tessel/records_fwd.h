// The records the library hands to listeners, declared ahead. Each is
// defined in the header of the answer that carries it:
//   tessel/logon_records.h     JPortfolioEntry
//   tessel/security_records.h  JSecurity, JGuideEntry
//   tessel/feed_records.h      JQuote, JBidAskRow, JTick, JMessage
//   tessel/message_history_records.h  JHistoryMessage
//   tessel/portfolio_records.h JMoney, JMyOrder, JMyTrade, JPosition,
//                              JClosePos, JRecordKind6, JRecordKind8, JRealPos
//   tessel/order_records.h     JOrderErrorDescr
// The others belong to request families this version does not carry yet:
// they are declared here for the listener signatures only, and no header
// defines them. tessel/tessel_all.h brings every defined record.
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
struct JBar;              // history bars (not defined in this version)
struct JOrderErrorDescr;  // cancel-order description
struct JAlert;            // alerts (not defined in this version)
struct JHistoryMessage;   // message history

}  // namespace tessel
