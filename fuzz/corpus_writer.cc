// Writes the seed inputs of the fuzz targets whose answers the record
// writers of testing/market produce: each seed is the target's first byte
// (how the data arrives) and the data.
//   corpus_writer <corpus folder>     (normally fuzz/corpus)
// Files are (re)written in <corpus folder>/<target>/; others stay.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/market/market_records.h"
#include "testing/market/nibble_writer.h"
#include "testing/market/portfolio_records.h"
#include "testing/market/trading_server.h"

using namespace testing_support;

namespace {

std::filesystem::path root;

void Seed(const std::string& target, const std::string& name, uint8_t first, const std::string& data) {
  const std::filesystem::path dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.put(static_cast<char>(first));
  out << data;
}

std::string Bytes(const NibbleWriter& w) { return std::string(w.bytes().begin(), w.bytes().end()); }

// A record target's seeds: the data whole, byte by byte, in pieces cut from
// the data, and compressed (first-byte low bit 1).
void RecordSeeds(const std::string& target, const std::string& name, const std::string& data) {
  Seed(target, name, 0, data);
  Seed(target, name + "_bytewise", 1 << 1, data);
  Seed(target, name + "_pieces", 7 << 1, data);
  Seed(target, name + "_compressed", 1, data);
}

std::string Answer(const LogonScript& s) {
  const std::string body = s.kind == LogonScript::Kind::kAnswer ? s.Body() : s.body;
  std::string a = "HTTP/1.0 " + std::to_string(s.status) + " " + s.reason + "\r\nContent-Type: text/html\r\n";
  if (s.contentLength) a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return a + "\r\n" + body;
}

void Logon() {
  LogonScript ok = LogonScript::Accepted("sid=0123456789");
  ok.portfolios = {"EQ\tP-1\t1\tM-1", "FX\tP-2"};
  ok.exchanges = {"EQ", "FX\tforeign"};
  ok.news = {"main"};
  ok.servers = {{"OMS", "127.0.0.1:8443"}, {"DDP", "127.0.0.1:8080"}};
  ok.update = "4.1\t20261201103000\thttp://127.0.0.1/update";
  Seed("logon", "accepted", 0, Answer(ok));
  Seed("logon", "accepted_bytewise", 1, Answer(ok));
  Seed("logon", "accepted_pieces", 13, Answer(ok));
  ok.contentLength = false;
  Seed("logon", "accepted_to_close", 0, Answer(ok));
  Seed("logon", "refused", 0, Answer(LogonScript::Refused("Bad login or password")));
  LogonScript page;
  page.kind = LogonScript::Kind::kErrorPage;
  page.body = "<html><body>Service closed</body></html>";
  Seed("logon", "error_page", 3, Answer(page));
  LogonScript status;
  status.kind = LogonScript::Kind::kStatus;
  status.status = 503;
  status.reason = "Service Unavailable";
  Seed("logon", "status_503", 0, Answer(status));
}

void HttpAnswers() {
  const std::string one =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, max=100\r\n\r\nfirst\nsecond\nEND\n";
  const std::string row =
      one + "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nthird\nEND\n" + "HTTP/1.0 200\r\n\r\n!bad\n";
  Seed("http_answer", "one", 0, one);
  Seed("http_answer", "one_bytewise", 1 << 2, one);
  Seed("http_answer", "row", 3, row);
  Seed("http_answer", "row_pieces", 3 | (5 << 2), row);
  Seed("http_answer", "refused", 2, "HTTP/1.0 500 Internal Server Error \r\nServer: x\r\n\r\n");
  Seed("http_answer", "not_http", 0, "<html>\r\n\r\n");
  Seed("http_answer", "blank_reason", 1, "HTTP/1.0\t302\t\t\r\nLocation: /\r\n\r\nmoved\n");
}

void Securities() {
  SecurityRow a;
  a.symbol = "ABC";
  a.shortName = "Abc";
  a.longName = "Abc Holdings";
  SecurityRow b = a;
  b.symbol = "FUT-12";
  b.type = "F";
  b.expiry = PackedDate(2027, 3, 15, 18, 45, 0);
  b.strike = 101.25;
  b.hasStep = false;
  const SecurityRow rows[] = {a, b};
  NibbleWriter w;
  for (uint32_t kind = 1; kind <= 3; ++kind) {
    w.Small(kind);
    w.EndRecord();
    w.String("C" + std::to_string(kind));
    w.String("entry " + std::to_string(kind));
    w.EndRecord();
    w.EndList();
  }
  WriteSecurities(w, rows);
  RecordSeeds("securities", "lists", Bytes(w));
  NibbleWriter one;
  WriteSecurities(one, std::span(rows, 1));
  RecordSeeds("securities", "one", Bytes(one));
}

void MessageHistory() {
  const HistoryMessageRow rows[] = {{1, PackedDate(2026, 12, 1, 9, 0, 0), "Open", "Market open", "all"},
                                    {2, PackedDate(2026, 12, 1, 9, 5, 0), "", "Halt ABC", ""}};
  NibbleWriter w;
  WriteHistoryMessages(w, rows);
  RecordSeeds("message_history", "two", Bytes(w));
  NibbleWriter empty;
  WriteHistoryMessages(empty, {});
  RecordSeeds("message_history", "empty", Bytes(empty));
}

// A portfolio target's seeds for one parser (`kind`, with the alternate
// bit): whole, compressed (bit 3) and byte by byte (piece size from bit 4).
void PortfolioSeeds(const std::string& name, uint8_t kind, const NibbleWriter& w) {
  Seed("portfolio_records", name, kind, Bytes(w));
  Seed("portfolio_records", name + "_compressed", kind | 8, Bytes(w));
  Seed("portfolio_records", name + "_bytewise", kind | (1 << 4), Bytes(w));
}

// The snapshots the portfolio target reaches through its alternate kinds
// (first byte bit 2): own trades (kind 2) and closed positions (kind 3).
void PortfolioSnapshots() {
  OwnTradeRecord t;
  t.text1 = "EQ";
  t.symbol = "ABC";
  t.price = 10.5;
  t.amount = 3;
  t.time = PackedDate(2026, 12, 1, 10, 0, 0);
  t.orderNo = 77;
  t.tradeNo = 501;
  t.orderNoText = "77";
  NibbleWriter trades;
  WriteSnapshotTrades(trades, std::span(&t, 1));
  PortfolioSeeds("trades", 2 | 4, trades);
  ClosePosRecord c;
  c.text1 = "EQ";
  c.symbol = "ABC";
  c.amount = 2;
  c.priceBuy = 10;
  c.priceSell = 11;
  c.orderOpen = 5;
  c.orderClose = 6;
  c.orderOpenText = "5";
  c.orderCloseText = "x6";
  NibbleWriter closed;
  WriteSnapshotClosePositions(closed, std::span(&c, 1));
  PortfolioSeeds("closepos", 3 | 4, closed);
}

// A quotes packet whose appended values take it past the feed's largest
// legal packet: it fails alike whole and in pieces.
void QuotePastTheLargest() {
  NibbleWriter w;
  WriteQuoteValues(w, SampleLongQuote(1, 1));
  for (int i = 0; i < 16; ++i) w.String(std::string(250, 'z'));
  w.EndRecord();
  Seed("feed_records", "quote_past_largest", 0, Bytes(w));
  Seed("feed_records", "quote_past_largest_pieces", 9 << 3, Bytes(w));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  Logon();
  HttpAnswers();
  Securities();
  MessageHistory();
  PortfolioSnapshots();
  QuotePastTheLargest();
  return 0;
}
