// The order protocol's vocabulary and the query strings of order actions.
//
// Order enumerations travel as upper-case names taken from five tables,
// indexed by the codes the host passes (read as signed values). Each of the
// six builders returns the path and query of one order action, to which the
// GET request line appends "&" and the session cookie; the text always ends
// with a parameter, never with "&".
//
// Rules common to the builders:
//  - names (portfolio, exchange, security and the condition's exchange and
//    security) go through UrlEncodeName: only bytes that would break the
//    request are escaped, 8-bit letters go raw;
//  - numbers are written with a full stop as the decimal point whatever the
//    host's locale: prices with six decimals, amounts rounded to whole
//    numbers, order numbers and ids as plain decimals;
//  - the market-maker flag goes as 1 for any non-zero byte;
//  - a rejected input, and a code outside its table, gives "" (nothing is
//    logged); the callers then send nothing;
//  - the text is never cut, however long the numbers make it.
//
// Pure functions of their arguments: callable from any thread.
#pragma once

#include <string>

#include "tessel/types.h"

namespace tessel {

inline constexpr int kOrderActionCount = 6;
inline constexpr int kOrderTypeCount = 11;
inline constexpr int kOrderValidityCount = 3;
inline constexpr int kOrderConditionCount = 3;
inline constexpr int kCancelOrderTypeCount = 6;

extern const char* const OrderActionNames[kOrderActionCount];
extern const char* const OrderTypeNames[kOrderTypeCount];
extern const char* const OrderValidityNames[kOrderValidityCount];
extern const char* const OrderConditionNames[kOrderConditionCount];
extern const char* const CancelOrderTypeNames[kCancelOrderTypeCount];

// The cancel type that selects the iceberg-cancel form.
inline constexpr i32 kCancelIceberg = 5;

// The name of a code, or null when the code (read as signed) lies outside
// its table.
const char* OrderActionName(i32 code);
const char* OrderTypeName(i32 code);
const char* OrderValidityName(i32 code);
const char* OrderConditionName(i32 code);
const char* CancelOrderTypeName(i32 code);

// Ordinary order. A NaN stop price goes as 0; price, amount and condition
// price go unchanged. Fill mode 2 sends fok=1. A condition other than 0 adds
// cond, cond_exchange, cond_security and cond_price.
std::string MakePlaceOrderUrl(const std::string& portfolio, const std::string& exchange, const std::string& security,
                              u32 action, u32 type, u32 validity, u32 condition, f64 price, f64 stopPrice, f64 amount,
                              const std::string& conditionExchange, const std::string& conditionSecurity,
                              f64 conditionPrice, i32 fillMode, u8 marketMaker, u32 extOrderId);

// Take-stop order: "" when the stop or the take price is NaN or 0; a NaN
// limit price goes as 0. The query names stop, take, limit, amount in that
// order; the mark order id is the caller's external id.
std::string MakePlaceTakestopOrderUrl(const std::string& portfolio, const std::string& exchange,
                                      const std::string& security, i32 action, i32 validity, f64 takePrice,
                                      f64 limitPrice, f64 stopPrice, f64 amount, u8 marketMaker, u32 markOrderId);

// Iceberg order: "" when the amount, the amount step or the price is NaN
// or 0.
std::string MakePlaceIcebergOrderUrl(const std::string& portfolio, const std::string& exchange,
                                     const std::string& security, i32 action, i32 validity, f64 price, f64 amount,
                                     f64 amountStep, u8 marketMaker);

// Expiry order: "" when the amount is NaN or 0.
std::string MakePlaceExpiryOrderUrl(const std::string& portfolio, const std::string& exchange,
                                    const std::string& security, f64 amount, u8 marketMaker);

// Move: the forced flag goes as a signed decimal (as the server reads it).
std::string MakeMoveOrderUrl(const std::string& portfolio, i64 orderNo, f64 price, u32 forced, u8 marketMaker);

// Cancel: types 0-4 by name; type 5 (iceberg) uses its own form, which
// carries only the portfolio and the order number.
std::string MakeCancelOrderUrl(const std::string& portfolio, const std::string& exchange, const std::string& security,
                               i32 cancelOrderType, i64 orderNo);

}  // namespace tessel
