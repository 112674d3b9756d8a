/*
 * Pins the exact bytes the writer emits and the handler calls they decode to. Writer output is
 * gathered in a string by Collect, and Decode runs a stream through kLogVisitor, which turns the
 * calls into one line of text, so a whole sequence is compared at once. Tables cover element
 * forms, length boundaries, malformed streams and refused operations. The final test sends random
 * families through both halves and then cuts each stream short.
 */
#include "fs/client/fileclient/cc/table/mutation_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testing/testutil/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using wiretest::Hex;
using wiretest::Unhex;

// T as it travels: 0x0102030405060708 little-endian.
constexpr int64_t kT = 0x0102030405060708;
// All eight bytes differ, so a swapped or lost byte shows up in the comparison.
const char kTHex[] = "08 07 06 05 04 03 02 01";

// Must copy at once: the writer passes pointers to local arrays that are gone when its method
// returns.
void Collect(void* arg, const void* bytes, uint64_t n) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), n);
}

// Renders the visitor's calls as text, one token per call.
struct Log {
  std::string text;
  // Puts one space between tokens and none in front, so expected strings can be written plainly:
  // col(71) followed by del gives "col(71) del".
  void Add(const std::string& s) { text += (text.empty() ? "" : " ") + s; }
};

// Takes an explicit length, so zero bytes inside a qualifier or value are kept.
std::string Bytes(const uint8_t* p, uint64_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The initializers are positional and must stay in the order of MutationVisitor's fields; the two
// handlers that take only a context and a timestamp or less are easy to misplace.
const MutationVisitor kLogVisitor = {
    [](void* c, const uint8_t* q, uint32_t n) {
      static_cast<Log*>(c)->Add("col(" + Hex(Bytes(q, n)) + ")");
    },
    [](void* c, int64_t ts, bool last) {
      static_cast<Log*>(c)->Add("cell(" + std::to_string(ts) + (last ? ",last)" : ")"));
    },
    [](void* c) { static_cast<Log*>(c)->Add("del"); },
    [](void* c, uint32_t a, uint32_t b, uint32_t d) {
      static_cast<Log*>(c)->Add("num(" + std::to_string(a) + "," + std::to_string(b) + "," +
                                std::to_string(d) + ")");
    },
    [](void* c, const uint8_t* v, uint64_t n) {
      static_cast<Log*>(c)->Add("val(" + Hex(Bytes(v, n)) + ")");
    },
    [](void* c, int64_t ts) { static_cast<Log*>(c)->Add("delcol(" + std::to_string(ts) + ")"); },
};

int Decode(const std::string& bytes, std::string* log) {
  // An allocation of exactly the stream, so that a read past it shows.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  Log l;
  // For an empty stream data() may be null, which the reader treats like any empty input.
  int rc = DecodeMutations(kLogVisitor, copy.data(), copy.size(), &l);
  *log = l.text;
  return rc;
}

// The log prints timestamps in decimal, while the stream tables spell them in hex.
const std::string kTs = std::to_string(kT);

struct WriteCase {
  const char* what;
  // An ASSERT failing inside this function returns only from it; the loop still goes on to compare
  // the bytes written so far.
  std::function<void(MutationWriter*)> write;
  std::string hex;
  std::string decoded;
};

TEST(MutationCodecTest, WrittenBytesAndWhatTheyDecodeTo) {
  const WriteCase cases[] = {
      {"one column, one value",
       [](MutationWriter* w) {
         // Gives 84 for the marker (4 | 0x80), 01 00 for the length, 71 for q, 90 for a
         // one-byte-length value with the last flag (16 | 0x80), the timestamp, then 01 76.
         ASSERT_EQ(w->AddColumn("q", 1), 0);
         ASSERT_EQ(w->SetCell(kT, true), 0);
         ASSERT_EQ(w->AddValue("v", 1), 0);
       },
       std::string("84 01 00 71 90 ") + kTHex + " 01 76", "col(71) cell(" + kTs + ",last) val(76)"},
      {"two versions of one column",
       [](MutationWriter* w) {
         ASSERT_EQ(w->AddColumn("q", 1), 0);
         // Not the last cell, so the tag is 10 and the column stays open; the second cell follows
         // without a new column item and has tag 90.
         ASSERT_EQ(w->SetCell(1, false), 0);
         ASSERT_EQ(w->AddValue("a", 1), 0);
         ASSERT_EQ(w->SetCell(2, true), 0);
         ASSERT_EQ(w->AddValue("b", 1), 0);
       },
       "84 01 00 71 10 01 00 00 00 00 00 00 00 01 61 90 02 00 00 00 00 00 00 00 01 62",
       "col(71) cell(1) val(61) cell(2,last) val(62)"},
      {"family delete", [](MutationWriter* w) { ASSERT_EQ(w->DeleteFamily(kT), 0); },
       std::string("81 ") + kTHex, "cell(" + kTs + ",last) del"},
      {"two columns: delete cell, delete column, numbers",
       [](MutationWriter* w) {
         ASSERT_EQ(w->AddColumn("a", 1), 0);
         // A timestamp of -1 travels as eight FF bytes and must come back signed.
         ASSERT_EQ(w->SetCell(-1, false), 0);
         ASSERT_EQ(w->DeleteCell(), 0);
         ASSERT_EQ(w->SetCell(3, true), 0);
         ASSERT_EQ(w->DeleteColumn(), 0);
         // An empty qualifier is just the length 00 00. No second 84 precedes it, because the
         // marker is written once per family.
         ASSERT_EQ(w->AddColumn("", 0), 0);
         ASSERT_EQ(w->SetCell(4, true), 0);
         // 0x01020304 is sent as 04 03 02 01 and logged as 16909060; 0xFFFFFFFF must stay unsigned
         // and log as 4294967295.
         ASSERT_EQ(w->AddNumbers(1, 0x01020304, 0xFFFFFFFF), 0);
       },
       "84 01 00 61 01 FF FF FF FF FF FF FF FF 94 03 00 00 00 00 00 00 00"
       " 00 00 88 04 00 00 00 00 00 00 00 01 00 00 00 04 03 02 01 FF FF FF FF",
       "col(61) cell(-1) del cell(3,last) delcol(3) col() cell(4,last) num(1,16909060,"
       "4294967295)"},
      {"an empty value",
       [](MutationWriter* w) {
         ASSERT_EQ(w->AddColumn("q", 1), 0);
         ASSERT_EQ(w->SetCell(0, true), 0);
         // A null pointer is fine with length 0: the length byte is written and the pointer never
         // reaches the sink.
         ASSERT_EQ(w->AddValue(nullptr, 0), 0);
       },
       "84 01 00 71 90 00 00 00 00 00 00 00 00 00", "col(71) cell(0,last) val()"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    MutationWriter w;
    w.Init(&Collect, &out);
    c.write(&w);
    EXPECT_EQ(Hex(out), Hex(Unhex(c.hex)));
    std::string log;
    EXPECT_EQ(Decode(out, &log), 0);
    EXPECT_EQ(log, c.decoded);
  }
}

// Tests both sides of each switch in prefix width, 255 to 256 and 65535 to 65536.
TEST(MutationCodecTest, ValueLengthPicksTheSmallestPrefix) {
  struct Row {
    uint64_t n;
    // Includes the last flag: 0x91 is type 17 | 0x80.
    uint8_t tag;
    std::string prefix;  // the length as written
  } rows[] = {
      {255, 0x90, "FF"},
      {256, 0x91, "00 01"},
      {65535, 0x91, "FF FF"},
      {65536, 0x92, "00 00 01 00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    std::string value(r.n, 'x');
    std::string out;
    MutationWriter w;
    w.Init(&Collect, &out);
    ASSERT_EQ(w.AddColumn("q", 1), 0);
    ASSERT_EQ(w.SetCell(7, true), 0);
    ASSERT_EQ(w.AddValue(value.data(), value.size()), 0);
    const std::string prefix = Unhex(r.prefix);
    // The 4 is the marker, two length bytes and q; then come tag, timestamp, prefix and value. For
    // 256 bytes that is 4 + 1 + 8 + 2 + 256 = 271.
    ASSERT_EQ(out.size(), 4 + 1 + 8 + prefix.size() + r.n);
    EXPECT_EQ(static_cast<uint8_t>(out[4]), r.tag);
    // The prefix starts at 13, after the 4 leading bytes, the tag and the timestamp.
    EXPECT_EQ(Hex(out.substr(13, prefix.size())), Hex(prefix));
    MutationReader rd(out.data(), out.size());
    ASSERT_EQ(rd.Next(), 0);  // marker
    ASSERT_EQ(rd.Next(), 0);  // column
    ASSERT_EQ(rd.Next(), 0);
    EXPECT_EQ(rd.payloadLength(), r.n);
    EXPECT_EQ(Bytes(rd.payload(), rd.payloadLength()), value);
    // Reaching the clean end is itself a successful Next; only the call after it fails.
    ASSERT_EQ(rd.Next(), 0);
    EXPECT_EQ(rd.state(), MutationReader::kEnd);
    EXPECT_EQ(rd.Next(), -1);
  }
}

// An element is reported only once it is complete, so a broken one leaves not even a cell token in
// the log. In the type-17 row the prefix claims 5 bytes and 2 remain, so the log stops at col(71).
TEST(MutationCodecTest, MalformedStreamsFailAfterTheItemsBeforeTheFault) {
  struct Row {
    const char* what;
    std::string hex;
    // The log is compared on failure too, which pins that earlier handlers have run and later ones
    // have not.
    std::string decodedBefore;
  } rows[] = {
      {"empty", "", ""},
      {"ends after an element without the last flag", "84 01 00 71 10 01 00 00 00 00 00 00 00 00",
       "col(71) cell(1) val()"},
      {"ends after a column item", "84 01 00 71", "col(71)"},
      {"type-17 length past the end", "84 01 00 71 91 01 00 00 00 00 00 00 00 05 00 61 62",
       "col(71)"},
      {"type-18 length of 4 GiB - 1", "84 01 00 71 92 01 00 00 00 00 00 00 00 FF FF FF FF 61",
       "col(71)"},
      {"type-16 length byte missing", "84 01 00 71 90 01 00 00 00 00 00 00 00", "col(71)"},
      {"short timestamp", "81 01 02 03", ""},
      {"unknown type", "84 01 00 71 82 01 00 00 00 00 00 00 00", "col(71)"},
      {"type 0", "00", ""},
      {"numbers cut short", "88 01 00 00 00 00 00 00 00 01 02 03", ""},
      {"column length past the end", "84 05 00 71 72", ""},
      {"column length byte missing", "84 05", ""},
      {"bytes after the clean end of a family delete", std::string("81 ") + kTHex + " 01",
       "cell(" + kTs + ",last) del"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string log;
    EXPECT_EQ(Decode(Unhex(r.hex), &log), -1);
    EXPECT_EQ(log, r.decodedBefore);
  }
}

TEST(MutationCodecTest, WriterRefusesOperationsOutOfTurnAndKeepsItsState) {
  struct Row {
    const char* what;
    // Brings a fresh writer into the state under test; its output is not part of the comparison.
    std::function<void(MutationWriter*)> before;
    std::function<int(MutationWriter*)> op;
    std::string written;  // by `op` alone
    int32_t stateAfter;
  } rows[] = {
      {"SetCell before any column", [](MutationWriter*) {},
       [](MutationWriter* w) { return w->SetCell(1, true); }, "", MutationWriter::kFamilyStart},
      {"a value before any column", [](MutationWriter*) {},
       [](MutationWriter* w) { return w->AddValue("v", 1); }, "", MutationWriter::kFamilyStart},
      {"a second column without a last cell",
       [](MutationWriter* w) { ASSERT_EQ(w->AddColumn("a", 1), 0); },
       [](MutationWriter* w) { return w->AddColumn("b", 1); }, "", MutationWriter::kInColumn},
      {"a family delete after a column",
       [](MutationWriter* w) {
         ASSERT_EQ(w->AddColumn("a", 1), 0);
         // The last flag makes the next element close the column, so the writer then accepts only
         // another column, not a family delete.
         ASSERT_EQ(w->SetCell(1, true), 0);
         ASSERT_EQ(w->DeleteCell(), 0);
       },
       [](MutationWriter* w) { return w->DeleteFamily(1); }, "", MutationWriter::kColumnNext},
      {"a cell after the column's last one",
       [](MutationWriter* w) {
         ASSERT_EQ(w->AddColumn("a", 1), 0);
         ASSERT_EQ(w->SetCell(1, true), 0);
         ASSERT_EQ(w->AddValue("v", 1), 0);
       },
       [](MutationWriter* w) { return w->DeleteColumn(); }, "", MutationWriter::kColumnNext},
      {"a qualifier of 65,536 bytes leaves the column marker written", [](MutationWriter*) {},
       [](MutationWriter* w) {
         // One byte over the limit; in a two-byte length 65536 would come out as 00 00.
         std::string q(65536, 'q');
         return w->AddColumn(q.data(), q.size());
       },
       "84", MutationWriter::kColumnNext},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string out;
    MutationWriter w;
    w.Init(&Collect, &out);
    r.before(&w);
    // Separates what the setup wrote from what the refused operation adds.
    const size_t mark = out.size();
    EXPECT_EQ(r.op(&w), -1);
    EXPECT_EQ(Hex(out.substr(mark)), Hex(Unhex(r.written)));
    // A refusal normally leaves the state alone; the oversized qualifier moves it to kColumnNext,
    // since the marker went out.
    EXPECT_EQ(w.state(), r.stateAfter);
  }
}

TEST(MutationCodecTest, LongestQualifierIsWritten) {
  std::string q(65535, 'q');
  std::string out;
  MutationWriter w;
  w.Init(&Collect, &out);
  ASSERT_EQ(w.AddColumn(q.data(), q.size()), 0);
  // The marker and the two-byte length at its maximum, which also explains the 3 in the size
  // below.
  EXPECT_EQ(Hex(out.substr(0, 3)), "84 FF FF");
  EXPECT_EQ(out.size(), 3 + q.size());
}

// Families of random columns and cells, written through the writer and
// read back through the visitor, must give the same calls in order.
TEST(MutationCodecTest, RandomFamiliesRoundTrip) {
  // The fixed seed gives the same families on each run, so a failing round can be repeated.
  std::mt19937 rnd(20261227);
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    std::string out;
    Log expect;
    MutationWriter w;
    w.Init(&Collect, &out);
    if (rnd() % 8 == 0) {
      // Widened before the shift, so the value can reach 52 bits and fill timestamp bytes beyond
      // the fourth.
      int64_t ts = static_cast<int64_t>(rnd()) << 20;
      ASSERT_EQ(w.DeleteFamily(ts), 0);
      expect.Add("cell(" + std::to_string(ts) + ",last) del");
    } else {
      // At least one column, since with none the writer emits nothing and an empty stream does not
      // decode.
      const int columns = 1 + rnd() % 5;
      for (int c = 0; c < columns; c++) {
        std::string q(rnd() % 40, '\0');
        for (char& ch : q) ch = static_cast<char>(rnd());
        ASSERT_EQ(w.AddColumn(q.data(), q.size()), 0);
        expect.Add("col(" + Hex(q) + ")");
        // At least one cell, because the next AddColumn is refused until an element with the last
        // flag closes this column.
        const int cells = 1 + rnd() % 4;
        for (int k = 0; k < cells; k++) {
          const bool last = k == cells - 1;
          // Moves the range to -2^31 through 2^31 - 1, so negative timestamps occur too.
          const int64_t ts = static_cast<int64_t>(rnd()) - (1LL << 31);
          ASSERT_EQ(w.SetCell(ts, last), 0);
          expect.Add("cell(" + std::to_string(ts) + (last ? ",last)" : ")"));
          switch (rnd() % 4) {
            case 0:
              ASSERT_EQ(w.DeleteCell(), 0);
              expect.Add("del");
              break;
            case 1:
              ASSERT_EQ(w.DeleteColumn(), 0);
              // The timestamp appears twice in the log, once from OnCell and once from
              // OnDeleteColumn.
              expect.Add("delcol(" + std::to_string(ts) + ")");
              break;
            case 2: {
              uint32_t a = rnd(), b = rnd(), d = rnd();
              ASSERT_EQ(w.AddNumbers(a, b, d), 0);
              expect.Add("num(" + std::to_string(a) + "," + std::to_string(b) + "," +
                         std::to_string(d) + ")");
              break;
            }
            default: {
              // Covers all three prefix widths: 0, 1 and 255 use one byte, 256 and 300 two, and
              // 70000 four.
              const size_t sizes[] = {0, 1, 255, 256, 300, 70000};
              std::string v(sizes[rnd() % 6], '\0');
              for (char& ch : v) ch = static_cast<char>(rnd());
              ASSERT_EQ(w.AddValue(v.data(), v.size()), 0);
              expect.Add("val(" + Hex(v) + ")");
              break;
            }
          }
        }
      }
    }
    std::string log;
    ASSERT_EQ(Decode(out, &log), 0);
    EXPECT_EQ(log, expect.text);
    // The last element loses its last byte: the stream is cut inside it.
    EXPECT_EQ(Decode(out.substr(0, out.size() - 1), &log), -1);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
