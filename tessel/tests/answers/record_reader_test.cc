#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel_record_reader.h"
#include "testing/market/nibble_writer.h"

using namespace tessel;
using testing_support::NibbleWriter;

namespace {

constexpr const char* kSource = "tessel_test_records";

// Lists of I32 rows, one packet per call, as the order book sends them: at
// most two rows a list.
class IntLists : public JLZ77Parser {
 public:
  i32 ParseBlock(const u8* data, u64 size) override {
    JRecordReader rd(*this, kSource, data, size);
    return lists_.Parse(
        rd,
        [](JRecordReader& rd, i32& row) -> i32 {
          TESSEL_READ(rd, rd.ReadInt32(row));
          TESSEL_READ(rd, rd.SkipRecord());
          return 1;
        },
        [this](i32 id, std::vector<i32>& rows, std::vector<i32>&) { closed.push_back({id, rows}); });
  }
  i32 openId() const { return lists_.id(); }

  struct List {
    i32 id;
    std::vector<i32> rows;
  };
  std::vector<List> closed;

 private:
  JListPacket<i32> lists_{4, 2, "List too long"};
};

// Records of an I32 and whatever follows it, up to a stated largest size.
class SizedRecords : public JLZ77Parser {
 public:
  explicit SizedRecords(u64 largest) { SetMaxRecordSize(largest); }
  i32 ParseBlock(const u8* data, u64 size) override {
    JRecordReader rd(*this, kSource, data, size);
    i32 id = 0;
    TESSEL_READ(rd, rd.ReadInt32(id));
    TESSEL_READ(rd, rd.SkipRecord());
    ids.push_back(id);
    return rd.Consumed();
  }
  std::vector<i32> ids;
};

// Every packet of the bytes in turn: the results of the calls, up to the
// first that consumes nothing.
std::vector<i32> Packets(JLZ77Parser& parser, const std::vector<u8>& bytes) {
  std::vector<i32> results;
  size_t at = 0;
  while (at < bytes.size()) {
    const i32 r = parser.ParseBlock(bytes.data() + at, bytes.size() - at);
    results.push_back(r);
    if (r <= 0) break;
    at += static_cast<size_t>(r);
  }
  return results;
}

}  // namespace

// A failed mandatory read waits while the record may still be arriving,
// and past the parser's largest record fails; a wrong value fails with the
// reader's source and the line; a refused record keeps its own text.
TEST(RecordReader, VerdictsOfAFailedRead) {
  JLZ77Parser parser;
  const std::vector<u8> bytes(JLZ77Parser::kMinRecordWait, 0xA1);
  struct Case {
    const char* name;
    u64 size;
    i32 result;
    i32 verdict;
    std::string error;
  } cases[] = {
      {"shortage below the wait limit", JLZ77Parser::kMinRecordWait - 1, 0, 0, ""},
      {"shortage at the wait limit", JLZ77Parser::kMinRecordWait, 0, TesselError_BadResponse, ""},
      {"wrong tag", 4, -1, TesselError_BadResponse, "Parse error: tessel_test_records, line 77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JLZ77Parser p;
    JRecordReader rd(p, kSource, bytes.data(), c.size);
    EXPECT_EQ(rd.Fail(c.result, 77), c.verdict);
    EXPECT_EQ(p.errorText(), c.error);
  }
  JRecordReader rd(parser, kSource, bytes.data(), 4);
  EXPECT_EQ(rd.Refuse("List too long"), TesselError_BadResponse);
  EXPECT_EQ(parser.errorText(), "List too long");
}

// A header opens a list, rows follow one per packet, a lone END closes it
// with the rows in wire order; the storage serves the next list.
TEST(RecordReader, ListPacketsOpenFillAndClose) {
  NibbleWriter w;
  for (i32 id : {7, 8}) {
    w.Int(id);
    w.EndRecord();
    for (i32 row = 0; row < 2; ++row) {
      w.Int(id * 10 + row);
      w.Int(99);  // appended: skipped
      w.EndRecord();
    }
    w.EndList();
  }
  IntLists lists;
  const std::vector<i32> results = Packets(lists, w.bytes());
  ASSERT_EQ(results.size(), 8u);
  for (i32 r : results) EXPECT_GT(r, 0);
  ASSERT_EQ(lists.closed.size(), 2u);
  EXPECT_EQ(lists.closed[0].id, 7);
  EXPECT_EQ(lists.closed[0].rows, (std::vector<i32>{70, 71}));
  EXPECT_EQ(lists.closed[1].id, 8);
  EXPECT_EQ(lists.closed[1].rows, (std::vector<i32>{80, 81}));
  EXPECT_EQ(lists.openId(), -1);
}

TEST(RecordReader, ListPacketFailures) {
  struct Case {
    const char* name;
    std::vector<i32> rows;  // after the header: rows of one I32 each
    bool headerEnd;
    i32 last;               // the last call's result
    std::string error;      // its start
  } cases[] = {
      {"a row past the bound", {1, 2, 3}, true, TesselError_BadResponse, "List too long"},
      {"a header without its end", {6}, false, TesselError_BadResponse, "Parse error: tessel_test_records, line "},
      {"a row still arriving", {1}, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NibbleWriter w;
    w.Int(5);
    if (c.headerEnd) w.EndRecord();
    for (i32 row : c.rows) {
      w.Int(row);
      w.EndRecord();
    }
    std::vector<u8> bytes = w.bytes();
    if (c.last == 0) bytes.pop_back();  // the last row's end has not arrived
    IntLists lists;
    const std::vector<i32> results = Packets(lists, bytes);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), c.last);
    EXPECT_EQ(lists.errorText().rfind(c.error, 0), 0u) << lists.errorText();
    EXPECT_TRUE(lists.closed.empty());
  }
}

// A record is read no further than the parser's largest legal one, so that
// one a byte longer fails alike when it arrives whole (with more records
// pending behind it) and when only its first bytes are there; one of
// exactly the largest size parses either way.
TEST(RecordReader, ARecordPastTheLargestFailsWholeOrInPieces) {
  NibbleWriter w;
  w.Int(1);
  w.String(std::string(1800, 'x'));
  w.EndRecord();
  const u64 length = w.bytes().size();
  w.Int(2);
  w.EndRecord();
  const std::vector<u8>& bytes = w.bytes();
  struct Case {
    const char* name;
    u64 largest;
    i32 whole, cut;  // all bytes given; only the first `length - 1`
  } cases[] = {
      {"exactly the largest", length, static_cast<i32>(length), 0},
      {"a byte past the largest", length - 1, TesselError_BadResponse, TesselError_BadResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SizedRecords whole(c.largest), cut(c.largest);
    EXPECT_EQ(whole.ParseBlock(bytes.data(), bytes.size()), c.whole);
    EXPECT_EQ(cut.ParseBlock(bytes.data(), length - 1), c.cut);
    EXPECT_EQ(whole.ids, c.whole > 0 ? std::vector<i32>{1} : std::vector<i32>{});
    EXPECT_TRUE(cut.ids.empty());
  }
}
