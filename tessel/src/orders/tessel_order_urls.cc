/*
 * Turns order actions into the path and query of a GET request. Host codes become names through
 * fixed tables, and numbers are written with std::to_chars, so the decimal point never depends on
 * the locale. Head writes the portfolio, exchange and security prefix that most builders share.
 * Each builder checks its codes and required values before writing anything, and returns "" as
 * soon as one fails.
 */
#include "tessel_order_urls.h"

#include <charconv>
#include <cmath>

#include "tessel_http_request.h"

namespace tessel {

// Each table is indexed directly by the host's code, so entry 0 sits at code 0; a table's length
// must match its count constant in the header.
const char* const OrderActionNames[kOrderActionCount] = {"INVALID",   "BUY",        "SELL",
                                                         "SELLSHORT", "CLOSESHORT", "CLOSEALL"};
const char* const OrderTypeNames[kOrderTypeCount] = {"INVALID",    "MARKET",     "LIMIT",       "STOP",
                                                     "STOPLIMIT",  "INTELLIMIT", "INTELMARKET", "ICEBERG",
                                                     "EXPIRATION", "REPO",       "TAKESTOP"};
const char* const OrderValidityNames[kOrderValidityCount] = {"INVALID", "DAY", "GTC"};
const char* const OrderConditionNames[kOrderConditionCount] = {"INVALID", "FALL", "RAISE"};
const char* const CancelOrderTypeNames[kCancelOrderTypeCount] = {"BASIC",  "PORTFOLIO", "TRAILING",
                                                                 "SPREAD", "EXPIRE",    "ICEBERG"};

namespace {

// N is deduced from the table itself, so the bound always matches the array. A u32 code above
// INT32_MAX arrives here negative (0xFFFFFFFF becomes -1) and gets null, like a code past the end.
template <int N>
const char* NameIn(const char* const (&table)[N], i32 code) {
  return code >= 0 && code < N ? table[code] : nullptr;
}

// A double as printf's "%.<decimals>f" writes it in the C locale. The
// largest double takes 309 digits before the point.
std::string Fixed(f64 value, int decimals) {
  // Six decimals after 309 integer digits, plus a sign and a point, need at most 317 bytes, so
  // to_chars always has room. Its output is not NUL-terminated, which is why the string is built
  // from the range [text, result.ptr).
  char text[400];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return std::string(text, result.ptr);
}

std::string Price(f64 value) { return Fixed(value, 6); }
// Zero decimals round rather than truncate: 2.7 is written "3".
std::string Amount(f64 value) { return Fixed(value, 0); }
const char* Flag(u8 value) { return value ? "1" : "0"; }
// -0.0 also compares equal to 0.0, so a negative zero counts as absent too.
bool Absent(f64 value) { return std::isnan(value) || value == 0.0; }

// "<path>?portfolio=..&exchange=..&security=.." with the names encoded.
std::string Head(const char* path, const std::string& portfolio, const std::string& exchange,
                 const std::string& security) {
  std::string url = path;
  url += "?portfolio=" + UrlEncodeName(portfolio);
  url += "&exchange=" + UrlEncodeName(exchange);
  url += "&security=" + UrlEncodeName(security);
  return url;
}

}  // namespace

const char* OrderActionName(i32 code) { return NameIn(OrderActionNames, code); }
const char* OrderTypeName(i32 code) { return NameIn(OrderTypeNames, code); }
const char* OrderValidityName(i32 code) { return NameIn(OrderValidityNames, code); }
const char* OrderConditionName(i32 code) { return NameIn(OrderConditionNames, code); }
const char* CancelOrderTypeName(i32 code) { return NameIn(CancelOrderTypeNames, code); }

std::string MakePlaceOrderUrl(const std::string& portfolio, const std::string& exchange, const std::string& security,
                              u32 action, u32 type, u32 validity, u32 condition, f64 price, f64 stopPrice, f64 amount,
                              const std::string& conditionExchange, const std::string& conditionSecurity,
                              f64 conditionPrice, i32 fillMode, u8 marketMaker, u32 extOrderId) {
  const char* actionName = OrderActionName(static_cast<i32>(action));
  const char* typeName = OrderTypeName(static_cast<i32>(type));
  const char* validityName = OrderValidityName(static_cast<i32>(validity));
  const char* conditionName = condition != 0 ? OrderConditionName(static_cast<i32>(condition)) : "";
  if (!actionName || !typeName || !validityName || !conditionName) return std::string();
  // The substitution happens after validation but before formatting, so a NaN stop price is sent
  // as "0.000000".
  if (std::isnan(stopPrice)) stopPrice = 0.0;

  std::string url = Head("/kv2/place-order.php", portfolio, exchange, security);
  url += "&action=";
  url += actionName;
  url += "&type=";
  url += typeName;
  url += "&validity=";
  url += validityName;
  url += "&price=" + Price(price);
  url += "&stop_price=" + Price(stopPrice);
  url += "&amount=" + Amount(amount);
  if (condition != 0) {
    url += "&cond=";
    url += conditionName;
    url += "&cond_exchange=" + UrlEncodeName(conditionExchange);
    url += "&cond_security=" + UrlEncodeName(conditionSecurity);
    url += "&cond_price=" + Price(conditionPrice);
  }
  url += "&fok=";
  // Only fill mode 2 sets fok; every other value, negative ones included, sends 0.
  url += fillMode == 2 ? "1" : "0";
  url += "&mmorder=";
  url += Flag(marketMaker);
  url += "&ext_order_id=" + std::to_string(extOrderId);
  return url;
}

std::string MakePlaceTakestopOrderUrl(const std::string& portfolio, const std::string& exchange,
                                      const std::string& security, i32 action, i32 validity, f64 takePrice,
                                      f64 limitPrice, f64 stopPrice, f64 amount, u8 marketMaker, u32 markOrderId) {
  const char* actionName = OrderActionName(action);
  const char* validityName = OrderValidityName(validity);
  if (!actionName || !validityName) return std::string();
  // Both prices are required. A NaN limit price is still accepted, and is sent as zero below.
  if (Absent(stopPrice) || Absent(takePrice)) return std::string();
  if (std::isnan(limitPrice)) limitPrice = 0.0;

  std::string url = Head("/kv2/place-takestop-order.php", portfolio, exchange, security);
  url += "&action=";
  url += actionName;
  url += "&validity=";
  url += validityName;
  // The query order (stop, take, limit) differs from the argument order (take, limit, stop).
  url += "&stop_price=" + Price(stopPrice);
  url += "&price_take=" + Price(takePrice);
  url += "&price_limit=" + Price(limitPrice);
  url += "&amount=" + Amount(amount);
  url += "&mmorder=";
  url += Flag(marketMaker);
  url += "&mark_order_id=" + std::to_string(markOrderId);
  return url;
}

std::string MakePlaceIcebergOrderUrl(const std::string& portfolio, const std::string& exchange,
                                     const std::string& security, i32 action, i32 validity, f64 price, f64 amount,
                                     f64 amountStep, u8 marketMaker) {
  const char* actionName = OrderActionName(action);
  const char* validityName = OrderValidityName(validity);
  if (!actionName || !validityName) return std::string();
  // Each of the three values must be present; the amount and the step are then rounded to whole
  // numbers, so a step of 0.4 is sent as "0".
  if (Absent(amount) || Absent(amountStep) || Absent(price)) return std::string();

  std::string url = Head("/kv2/place-iceberg.php", portfolio, exchange, security);
  url += "&action=";
  url += actionName;
  url += "&validity=";
  url += validityName;
  url += "&price=" + Price(price);
  url += "&amount=" + Amount(amount);
  url += "&amount_step=" + Amount(amountStep);
  url += "&mmorder=";
  url += Flag(marketMaker);
  return url;
}

std::string MakePlaceExpiryOrderUrl(const std::string& portfolio, const std::string& exchange,
                                    const std::string& security, f64 amount, u8 marketMaker) {
  // Only the amount is checked, because the expiry form carries no action or validity codes.
  if (Absent(amount)) return std::string();
  std::string url = Head("/kv2/place-expiry-order.php", portfolio, exchange, security);
  url += "&amount=" + Amount(amount);
  url += "&mmorder=";
  url += Flag(marketMaker);
  return url;
}

std::string MakeMoveOrderUrl(const std::string& portfolio, i64 orderNo, f64 price, u32 forced, u8 marketMaker) {
  std::string url = "/kv2/move-order.php?portfolio=" + UrlEncodeName(portfolio);
  url += "&orderno=" + std::to_string(orderNo);
  url += "&price=" + Price(price);
  // The cast makes large values signed: forced 0xFFFFFFFF is sent as "-1".
  url += "&forced=" + std::to_string(static_cast<i32>(forced));
  url += "&mmorder=";
  url += Flag(marketMaker);
  return url;
}

std::string MakeCancelOrderUrl(const std::string& portfolio, const std::string& exchange, const std::string& security,
                               i32 cancelOrderType, i64 orderNo) {
  // This test comes before the table lookup, so code 5 never reaches the cancel-order form even
  // though the table names it "ICEBERG". The exchange and security arguments are ignored on this
  // path.
  if (cancelOrderType == kCancelIceberg)
    return "/kv2/cancel-iceberg.php?portfolio=" + UrlEncodeName(portfolio) + "&orderno=" + std::to_string(orderNo);
  const char* typeName = CancelOrderTypeName(cancelOrderType);
  // A negative code or one above 5 yields "".
  if (!typeName) return std::string();
  std::string url = Head("/kv2/cancel-order.php", portfolio, exchange, security);
  url += "&orderno=" + std::to_string(orderNo);
  url += "&ordertype=";
  url += typeName;
  return url;
}

}  // namespace tessel
