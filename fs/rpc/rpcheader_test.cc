/*
 * Pins the wire form of RpcHeader: the exact bytes it encodes to, the default version, which
 * fields are required and what the parser accepts. The tables hold small functions that build a
 * message, and the wiretest helpers run them against the expected result. Bytes are spelled out
 * rather than round-tripped, because a changed field number or type would survive a round trip
 * within one build but break peers. Required() gives the smallest complete header, from which the
 * completeness rows add or clear fields.
 */
#include "fs/rpc/rpcheader.pb.h"

#include <gtest/gtest.h>

#include "testing/testutil/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

// 32 bytes long, so each key message below is tag 0A, length 20 and the key: 34 bytes, the 22 in
// the outer length.
const std::string kKey32 = "0123456789abcdef0123456789ABCDEF";

// The numeric fields get different values so that two swapped fields show in the bytes. prog_proc
// is 28 in the high half and 22 in the low, 0x001C0016, which goes out low byte first as 16 00 1C
// 00.
RpcHeader Required(bool isRequest) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(2);
  h.set_prog_proc(28u << 16 | 22);
  h.set_seq(4);
  h.set_callid(5);
  h.set_is_request(isRequest);
  return h;
}

TEST(RpcHeaderSchema, Encodings) {
  CheckEncodings({
      {"request: epoch and prog_proc are little-endian fixed32",
       [] { return Wire(Required(true)); },
       "08 01 15 02 00 00 00 1D 16 00 1C 00 20 04 28 05 30 01"},
      {"reply writes is_request false", [] { return Wire(Required(false)); },
       "08 01 15 02 00 00 00 1D 16 00 1C 00 20 04 28 05 30 00"},
      {"largest epoch, seq and callid",
       [] {
         // The extremes give the longest varints: ten bytes for the 64-bit seq, five for callid,
         // while epoch stays at four. Version is unset here and its default is not written.
         RpcHeader h;
         h.set_epoch(0xFFFFFFFFu);
         h.set_seq(~0ull);
         h.set_callid(~0u);
         return Wire(h);
       },
       "15 FF FF FF FF 20 FF FF FF FF FF FF FF FF FF 01 28 FF FF FF FF 0F"},
      {"listen port and addresses, one tag per address",
       [] {
         // 5660 is 44 * 128 + 28, hence 9C 2C after tag 38. Each address repeats tag 50.
         RpcHeader h;
         h.add_ips(0x0A010203);
         h.add_ips(0xC0A80007u);
         h.set_listen_port(5660);
         return Wire(h);
       },
       "38 9C 2C 50 83 84 84 50 50 87 80 A0 85 0C"},
      {"aux fields",
       [] {
         RpcHeader h;
         h.set_aux_value(1);
         h.set_aux_text("a");
         return Wire(h);
       },
       "40 01 4A 01 61"},
      {"flags, connection id and session keys",
       [] {
         // The setters run in another order than the expected bytes, which follow field numbers:
         // do_not_timeout (58) comes first and session_key_version (78) last.
         RpcHeader h;
         h.set_session_key_version(3);
         h.mutable_new_session_key()->set_key(kKey32);
         h.mutable_session_key()->set_key(kKey32);
         h.set_conn_id(7);
         h.set_do_not_timeout(true);
         return Wire(h);
       },
       "58 01 60 07 6A 22 0A 20 " + Hex(kKey32) + " 72 22 0A 20 " + Hex(kKey32) + " 78 03"},
      {"new header", [] { return Wire(RpcHeader()); }, ""},
  });
}

TEST(RpcHeaderSchema, VersionDefaultsToOne) {
  CheckDefaults({VORN_DEFAULT_ROW(RpcHeader, version, 2u, 1u)});
}

TEST(RpcHeaderSchema, FieldsOneToSixAreRequired) {
  std::vector<InitRow> rows = {
      {"all six", [] { return Wire(Required(true)); }, Make<RpcHeader>(), true},
      {"all six and every optional field",
       [] {
         RpcHeader h = Required(true);
         h.set_listen_port(1);
         h.add_ips(1);
         h.set_do_not_timeout(true);
         h.set_conn_id(1);
         // The mutable calls alone make the key messages present, though empty; the header must
         // still count as complete.
         h.mutable_session_key();
         h.mutable_new_session_key();
         h.set_session_key_version(1);
         return Wire(h);
       },
       Make<RpcHeader>(), true},
  };
  // Dropping any one of the six makes the header incomplete.
  static const char* names[] = {"version", "epoch", "prog_proc", "seq", "callid", "is_request"};
  // The lambda takes i by value because it runs inside CheckInit, after the loop has ended.
  // Clearing version must fail too: its default does not stand in for a required field.
  for (int i = 0; i < 6; ++i) {
    rows.push_back({names[i],
                    [i] {
                      RpcHeader h = Required(true);
                      switch (i) {
                        case 0:
                          h.clear_version();
                          break;
                        case 1:
                          h.clear_epoch();
                          break;
                        case 2:
                          h.clear_prog_proc();
                          break;
                        case 3:
                          h.clear_seq();
                          break;
                        case 4:
                          h.clear_callid();
                          break;
                        case 5:
                          h.clear_is_request();
                          break;
                      }
                      return Wire(h);
                    },
                    Make<RpcHeader>(), false});
  }
  CheckInit(rows);
}

TEST(RpcHeaderSchema, ParsingAcceptsPackedAddressesAndSkipsUnknownFields) {
  RpcHeader tagged, packed;
  ASSERT_TRUE(tagged.ParsePartialFromString(Unhex("50 83 84 84 50 50 87 80 A0 85 0C")));
  // Tag 52 with length 09 holds both addresses in one run, four bytes and then five. Partial
  // parsing is needed since the required fields are absent.
  ASSERT_TRUE(packed.ParsePartialFromString(Unhex("52 09 83 84 84 50 87 80 A0 85 0C")));
  ASSERT_EQ(packed.ips_size(), 2);
  EXPECT_EQ(packed.ips(1), 0xC0A80007u);
  EXPECT_EQ(Wire(packed), Wire(tagged));

  RpcHeader h;
  // 80 01 is the tag of field 16 as a varint, with value 5. The callid after it shows that parsing
  // goes on past an unknown field.
  ASSERT_TRUE(h.ParsePartialFromString(Unhex("08 02 80 01 05 28 09")));
  EXPECT_EQ(h.version(), 2u) << "the schema reads any version; the receiver refuses it";
  EXPECT_EQ(h.callid(), 9u);
}

TEST(RpcHeaderSchema, TypeName) {
  CheckTypeNames({{&RpcHeader::default_instance(), "vorn.fs.RpcHeader"}});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
