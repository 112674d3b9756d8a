/*
 * Pins down the wire behaviour of the generated table-server messages, from the public requests
 * and replies to the internal map entries and diagnostics. Two large tables compare serialised
 * messages with hand-written hex, and further tables cover defaults, enum sets, required fields
 * and type names. The remaining tests parse hex directly to show how unknown numbers, invalid enum
 * values and merges are treated. kMinus1 and H() serve to assemble the longer expected strings,
 * and ParsedEnum() serves the enum test. The tests share no changing state.
 */
#include "fs/proto/dbserver.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

// The varint of a 64-bit value with all bits set. Nine bytes carry 63 bits and the tenth carries
// the last one, hence 01. It stands for -1 in int32 and int64 fields and equally for the largest
// uint64.
const char* const kMinus1 = "FF FF FF FF FF FF FF FF FF 01";

// Joins up to three pieces of hex. Omitted pieces still leave their separating spaces at the end,
// so the result suits only a reader that takes extra spaces. Longer strings are built by nesting
// calls.
std::string H(const std::string& a, const std::string& b = "", const std::string& c = "") {
  return a + " " + b + " " + c;
}

// The builders often set fields out of order, and the hex shows them sorted by number. A tag byte
// is number * 8 + wire type, so 0A, 12, 1A, 22 and 2A are length-delimited fields 1 to 5, and 08,
// 10, 18, 20 and 28 are the varint ones.
TEST(TableSchema, RequestAndReplyEncodings) {
  CheckEncodings({
      {"schema request tail: fields 3 to 5 in number order",
       [] {
         GetTableSchemaRequest r;
         r.mutable_table_fid();
         r.mutable_creds();
         r.set_flag_5(true);
         r.set_flag_4(true);
         // False is written as 18 00 because the setter marks the field present. A receiver can
         // thus tell an explicit false from a flag that was left out.
         r.set_flag_3(false);
         return Wire(r);
       },
       "0A 00 12 00 18 00 20 01 28 01"},
      {"an empty table attribute is still carried",
       [] {
         AttrModifyRequest r;
         // Asking for the mutable sub-message marks it present, so 12 00 goes out even though no
         // attribute in it is set.
         r.mutable_table_attr();
         return Wire(r);
       },
       "12 00"},
      {"attribute change with access expressions",
       [] {
         AttrModifyRequest r;
         r.mutable_table_fid();
         r.mutable_creds();
         // Builds two levels in one go: the inner list entry is 12 00, two bytes, so its parent is
         // written as 22 02.
         r.mutable_table_aces()->add_aces_2();
         return Wire(r);
       },
       "0A 00 1A 00 22 02 12 00"},
      {"no attribute set: zero bytes", [] { return Wire(TableAttr()); }, ""},
      {"signed attributes take ten bytes",
       [] {
         TableAttr a;
         a.set_int32_8(1);
         // Field 6 has tag 30. The -1 in it is sign-extended to 64 bits, so this int32 takes ten
         // bytes where the 1 in field 8 takes one.
         a.set_int32_6(-1);
         a.set_bulkload(true);
         return Wire(a);
       },
       H("30", kMinus1, "40 01 48 01")},
      {"single-key look-up: fields 1, 2 and 5",
       [] {
         TabletLookupRequest r;
         r.mutable_table_fid();
         r.set_key("k");
         // The credentials are field 5 (tag 2A). Fields 3 and 4 are left unset and leave no trace
         // between 6B and 2A.
         r.mutable_creds();
         return Wire(r);
       },
       "0A 00 12 01 6B 2A 00"},
      {"listing adds the most tablets",
       [] {
         TabletLookupRequest r;
         r.mutable_table_fid();
         // The empty key is set on purpose: it is written as 12 00, not dropped. The count of 50
         // is 0x32 behind tag 30.
         r.set_key("");
         r.mutable_creds();
         r.set_max_tablets(50);
         return Wire(r);
       },
       "0A 00 12 00 2A 00 30 32"},
      {"look-up reply",
       [] {
         TabletLookupResponse r;
         r.set_status(0);
         // The new element belongs to r, and the pointer serves to fill it in place. Its fields
         // take 0A 00, 12 00 and 1A 01 6D, seven bytes, so its length is 07.
         TabletDesc* t = r.add_tablets();
         t->mutable_tablet_fid();
         // An empty start key is written as 12 00 and so differs from a key that was never set.
         t->set_start_key("");
         t->set_end_key("m");
         r.set_uint64_3(1);
         r.set_uint32_4(1);
         return Wire(r);
       },
       "08 00 12 07 0A 00 12 00 1A 01 6D 18 01 20 01"},
      {"plain create",
       [] {
         TableCreateRequest r;
         r.set_name("t");
         // Field 8 has tag 8 * 8 + 2 = 0x42, still a single byte. Tags need a second byte from
         // number 16 on.
         r.mutable_table_aces();
         return Wire(r);
       },
       "12 01 74 42 00"},
      {"pre-split create",
       [] {
         TableCreateRequest r;
         // Set first but written fourth: its number is 5, and the sub-messages with numbers 1, 3
         // and 4 go before it. The name (2) and the access expressions (8) are not set, so neither
         // tag appears.
         r.set_presplit(true);
         r.set_split_key("m");
         r.mutable_table_attr();
         r.mutable_parent_fid();
         r.mutable_attrs();
         r.mutable_creds();
         return Wire(r);
       },
       "0A 00 1A 00 22 00 28 01 32 01 6D 3A 00"},
      {"create reply",
       [] {
         TableCreateResponse r;
         r.set_status(0);
         // The two fids get different container ids so that an exchange of fields 2 and 3 would
         // change the bytes.
         r.mutable_table_fid()->set_cid(1);
         r.mutable_tablet_fid()->set_cid(2);
         return Wire(r);
       },
       "08 00 12 02 08 01 1A 02 08 02"},
      {"acks packed",
       [] {
         PutResponse r;
         r.set_status(0);
         // A zero in a packed run still takes its byte, because the number of elements must
         // survive. 0, 11 and 34 become 00 0B 22, three bytes.
         r.add_acks(0);
         r.add_acks(11);
         r.add_acks(34);
         return Wire(r);
       },
       "08 00 12 03 00 0B 22"},
      {"a negative ack takes ten bytes of the run",
       [] {
         PutResponse r;
         r.set_status(0);
         // The low byte of -22 is 256 - 22 = 234, or 0xEA, and its top bit is set anyway, so the
         // varint starts with EA. The run holds one element but has length 0A, since the length
         // counts bytes.
         r.add_acks(-22);
         r.set_schema_changed(true);
         r.mutable_access_response();
         return Wire(r);
       },
       "08 00 12 0A EA FF FF FF FF FF FF FF FF 01 18 01 22 00"},
      {"no acks: no run",
       [] {
         PutResponse r;
         // The status 116 is 0x74. With no element added the packed field writes neither tag nor
         // length, so a reader cannot tell an empty list from an absent one.
         r.set_status(116);
         return Wire(r);
       },
       "08 74"},
      {"deltas packed",
       [] {
         IncrementRequest r;
         // One byte for 1 and ten for -1 make a run of 11, hence the length 0B after tag 2A.
         r.add_deltas(1);
         r.add_deltas(-1);
         return Wire(r);
       },
       H("2A 0B 01", kMinus1)},
      {"a row that is not timestamp-only says so",
       [] {
         CompressedRow c;
         // As a varint the checksum is cut into groups of seven bits from the low end: 04, 04, 0C
         // and 20. The first three get the continuation bit, which gives 84 84 8C 20.
         c.set_checksum(0x04030204);
         c.set_length(5);
         c.set_key_length(5);
         c.set_timestamp_only(false);
         return Wire(c);
       },
       "08 84 84 8C 20 10 05 18 05 30 00"},
      {"timestamp-only row",
       [] {
         CompressedRow c;
         c.set_key_length(1);
         c.set_length(1);
         // The timestamp is signed, so -1 takes the full ten bytes after tag 28.
         c.set_row_timestamp(-1);
         c.set_timestamp_only(true);
         return Wire(c);
       },
       H("10 01 18 01 28", kMinus1, "30 01")},
      {"put request",
       [] {
         PutRequest r;
         r.mutable_tablet_fid()->set_cid(5);
         r.set_schema_version(3);
         // Nested lengths: the family index is 08 02 10 09, four bytes. With its header 3A 04 and
         // the key length 18 01 the row comes to eight, hence 1A 08.
         CompressedRow* c = r.add_rows();
         c->set_key_length(1);
         FamilyValueIndex* f = c->add_families();
         f->set_family_id(2);
         f->set_length(9);
         r.mutable_creds()->set_uid(1);
         // 42 is 0x2A, the same byte as the tag of the credentials just before it. The tag 30 in
         // front shows that this one is a value.
         r.set_encrypted_length(42);
         r.mutable_encryption_key()->set_key("K");
         return Wire(r);
       },
       "0A 02 08 05 10 03 1A 08 18 01 3A 04 08 02 10 09 2A 02 08 01 30 2A 3A 03 0A 01 4B"},
      {"durability written only when set",
       [] {
         PutRequest r;
         // The full request above never sets durability and has no tag 20 in its bytes. A reader
         // of such a request gets the default, RecDurability_1.
         r.set_durability(RecDurability_4);
         return Wire(r);
       },
       "20 04"},
      {"row constraint",
       [] {
         RowConstraint c;
         c.set_min_timestamp(1);
         c.set_max_timestamp(2);
         c.set_max_versions(3);
         // The pointer fills the first qualifier, which stays in place when a second one is added
         // below. The first takes five bytes (08 02 12 01 61), the second two (08 07).
         Qualifier* q = c.add_qualifiers();
         q->set_family_id(2);
         q->add_columns("a");
         c.add_qualifiers()->set_family_id(7);
         return Wire(c);
       },
       "08 01 10 02 18 03 22 05 08 02 12 01 61 22 02 08 07"},
      {"scan request with empty rows and filter",
       [] {
         ScanRequest r;
         // Both empty rows are written, as 12 00 and 1A 00.
         r.set_start_row("");
         r.set_stop_row("");
         // 65536 is 1 << 16. Two groups of seven zero bits go first as 80 80, and the remaining 1
         // << 2 gives 04.
         r.set_buffer_size(65536);
         r.mutable_filter();
         // The cast matters: shifting a plain int by 63 is undefined. The id sets just bit 63, so
         // nine bytes of 80 carry zeros and the tenth is 01.
         r.set_scanner_id(uint64_t{1} << 63);
         return Wire(r);
       },
       "12 00 1A 00 20 80 80 04 4A 00 50 80 80 80 80 80 80 80 80 80 01"},
      {"scan request's other fields",
       [] {
         ScanRequest r;
         r.mutable_tablet_fid();
         // Field 5 has tag 28 and a signed type, so the -1 runs to ten bytes before the
         // constraint's 32 00.
         r.set_extra_int64(-1);
         r.mutable_constraint();
         r.set_schema_version(2);
         r.mutable_creds();
         return Wire(r);
       },
       H("0A 00 28", kMinus1, "32 00 38 02 42 00")},
      {"scan reply",
       [] {
         ScanResponse r;
         r.set_status(0);
         ScanRow* row = r.add_rows();
         row->set_key_length(3);
         // The family sets only its length, so it is 10 0A without a family id. The row becomes 08
         // 03 12 02 10 0A, six bytes.
         row->add_families()->set_length(10);
         r.set_next_start_row("n");
         r.set_schema_changed(false);
         r.mutable_filter()->set_name("f");
         // The key is field 10 with tag 0x52, and the encrypted length is field 11 with tag 0x58.
         // Both still fit in one tag byte.
         r.mutable_encryption_key();
         r.set_encrypted_length(1);
         return Wire(r);
       },
       "08 00 12 06 08 03 12 02 10 0A 1A 01 6E 20 00 2A 03 0A 01 66 52 00 58 01"},
      {"get request row",
       [] {
         GetRequest r;
         r.mutable_tablet_fid();
         r.set_schema_version(1);
         // Row is nested in the request. Its parts are 0A 01 6B, 12 02 18 01 and 1A 00, in all
         // nine bytes, which is the 09 after tag 1A.
         GetRequest::Row* row = r.add_rows();
         row->set_key("k");
         row->mutable_constraint()->set_max_versions(1);
         row->mutable_filter();
         r.mutable_creds();
         return Wire(r);
       },
       "0A 00 10 01 1A 09 0A 01 6B 12 02 18 01 1A 00 22 00"},
      {"get reply",
       [] {
         GetResponse r;
         r.set_status(0);
         GetResponse::Row* row = r.add_rows();
         row->set_status(0);
         // The row's own fields take 08 00 10 05, and the family adds its two-byte header and four
         // bytes, so the row's length is 10, or 0A.
         row->set_offset(5);
         FamilyValueIndex* f = row->add_families();
         f->set_family_id(1);
         f->set_length(3);
         // Set after the rows but written before them, since its number is 2 and theirs is 3.
         r.set_extra_uint32(1);
         r.set_schema_changed(true);
         r.mutable_encryption_key();
         r.set_encrypted_length(7);
         return Wire(r);
       },
       "08 00 10 01 1A 0A 08 00 10 05 1A 04 08 01 10 03 20 01 2A 00 30 07"},
      {"check-and-put with an empty value",
       [] {
         CheckAndPutRequest r;
         r.set_key("k");
         // An empty value that was set is present and comes out as 32 00, so a reader can tell it
         // from a request with no value.
         r.set_value("");
         r.set_timestamp_only(false);
         r.set_checksum(1);
         FamilyValueIndex* f = r.add_families();
         f->set_family_id(1);
         f->set_length(2);
         // The payload's bytes 61 62 are followed by the tag 62 of the credentials (field 12). The
         // length 02 is what keeps the two apart.
         r.set_payload("ab");
         r.mutable_creds();
         return Wire(r);
       },
       "1A 01 6B 32 00 40 00 48 01 52 04 08 01 10 02 5A 02 61 62 62 00"},
      {"check-and-put's checked cell and extra field",
       [] {
         CheckAndPutRequest r;
         r.set_family_id(3);
         r.set_qualifier("q");
         // Field 7 has tag 38. It is signed, so the -1 here takes ten bytes after the family and
         // qualifier.
         r.set_aux_int64(-1);
         return Wire(r);
       },
       H("20 03 2A 01 71 38", kMinus1)},
      {"check-and-put reply",
       [] {
         CheckAndPutResponse r;
         r.set_status(0);
         r.set_put_executed(true);
         // The false is carried as 18 00, next to the true in 10 01: both flags are written
         // because both were set.
         r.set_schema_changed(false);
         r.mutable_access_response();
         return Wire(r);
       },
       "08 00 10 01 18 00 22 00"},
      {"append request",
       [] {
         AppendRequest r;
         r.set_return_results(true);
         r.set_key("k");
         // A chain of mutable and add calls creates two levels at once. The family id is 08 01,
         // the qualifier around it 22 02, and the constraint 2A 04.
         r.mutable_constraint()->add_qualifiers()->set_family_id(1);
         r.add_values("x");
         r.mutable_creds();
         return Wire(r);
       },
       "18 01 22 01 6B 2A 04 22 02 08 01 32 01 78 3A 00"},
      {"append reply",
       [] {
         AppendResponse r;
         r.set_status(0);
         // No field 2 is set here, so the status is followed directly by tag 18, field 3.
         r.set_timestamp(9);
         r.add_values("v");
         r.mutable_access_response();
         return Wire(r);
       },
       "08 00 18 09 22 01 76 2A 00"},
      {"increment reply",
       [] {
         IncrementResponse r;
         r.set_status(0);
         r.set_schema_changed(true);
         r.set_timestamp(5);
         IncrementResponse::Cell* c = r.add_cells();
         c->set_status(13);
         // The new value is signed: tag 10 and ten bytes. With the status in 08 0D the cell has 2
         // + 11 = 13 bytes, so 0D appears twice, once as the length and once as the status 13.
         c->set_new_value(-1);
         AccessResponse* a = r.mutable_access_response();
         // WRITE is number 2 and not the default, READ. The reply's access part then takes 2 + 2 +
         // 3 = 7 bytes.
         a->set_action(AccessResponse::WRITE);
         a->set_family_id(4);
         a->set_qualifier("q");
         return Wire(r);
       },
       H("08 00 10 01 18 05 22 0D 08 0D 10", kMinus1, "2A 07 08 02 10 04 1A 01 71")},
      {"split reply",
       [] {
         TabletSplitResponse r;
         // The status 22 is 0x16. In this message it is followed by a plain flag in field 2.
         r.set_status(22);
         r.set_region_too_small(true);
         return Wire(r);
       },
       "08 16 10 01"},
      {"split and merge requests: the fid and the credentials",
       [] {
         // Both requests have the same layout, so the same four bytes appear twice. Only the
         // message type tells a split from a merge.
         TabletSplitRequest s;
         s.mutable_tablet_fid();
         s.mutable_creds();
         TabletMergeRequest m;
         m.mutable_tablet_fid();
         m.mutable_creds();
         return Wire(s) + Wire(m);
       },
       "0A 00 12 00 0A 00 12 00"},
      {"last craft carries no end key",
       [] {
         TabletCraftRequest r;
         r.mutable_table_fid();
         r.set_start_key("a");
         r.set_end_key("b");
         // Clearing removes presence as well as the value, so no tag 1A appears. Setting the key
         // to an empty string would have written 1A 00 and told the receiver that an end key
         // exists.
         r.clear_end_key();
         // 2049 is 16 * 128 + 1: the low group 01 gets the continuation bit and becomes 81, and 16
         // follows as 10.
         r.set_prev_tablet_cid(2049);
         r.mutable_creds();
         return Wire(r);
       },
       "0A 00 12 01 61 28 81 10 32 00"},
      {"craft address and reply",
       [] {
         TabletCraftRequest r;
         // The address alone gives 22 00, field 4. The 08 after it already belongs to the reply
         // that is joined on.
         r.mutable_address();
         TabletCraftResponse p;
         p.set_status(0);
         p.mutable_tablet_fid()->set_cid(9);
         return Wire(r) + Wire(p);
       },
       "22 00 08 00 12 02 08 09"},
      {"compaction type written also at its default",
       [] {
         TabletCompactRequest r;
         r.mutable_tablet_fid();
         // ForcedCompactionType_1 is what an unset field reads anyway. It is still sent as 10 01,
         // since presence and not the value decides.
         r.set_compaction_type(ForcedCompactionType_1);
         r.mutable_creds();
         return Wire(r);
       },
       "0A 00 10 01 1A 00"},
      {"schema family",
       [] {
         SchemaFamily f;
         f.set_id(1);
         f.set_name("cf");
         f.set_int32_3(-1);
         f.set_int64_5(2);
         f.set_in_memory(true);
         // CompressDefault is number 0 and is sent as 38 00. The fields set are 1, 2, 3, 5, 6 and
         // 7, so the tags step from 18 to 28 without a 20.
         f.set_compression(CompressDefault);
         return Wire(f);
       },
       H("08 01 12 02 63 66 18", kMinus1, "28 02 30 01 38 00")},
      {"schema refresh",
       [] {
         SchemaRefreshRequest r;
         r.mutable_tablet_fid();
         r.set_schema_version(7);
         r.mutable_creds();
         return Wire(r);
       },
       "0A 00 10 07 1A 00"},
      {"column attribute and access expression",
       [] {
         ColumnAttr c;
         c.set_column("c");
         AccessControlExpression* a = c.add_aces();
         // The number 44 is 0x2C. The expression entry is 08 2C 12 01 65, five bytes.
         a->set_access_type(DBAccessType_44);
         a->set_expression("e");
         return Wire(c);
       },
       "0A 01 63 12 05 08 2C 12 01 65"},
      {"table access lists",
       [] {
         TableAces t;
         // The two lists are separate repeated fields with numbers 1 and 2, so one empty entry in
         // each gives 0A 00 and 12 00.
         t.add_aces();
         t.add_aces_2();
         return Wire(t);
       },
       "0A 00 12 00"},
      {"family create: field 4 unused",
       [] {
         ColumnFamilyCreateRequest r;
         r.mutable_table_fid();
         r.mutable_schema_family();
         r.mutable_creds();
         // The family attribute has number 5, so the tags go from 1A straight to 2A. Giving it
         // number 4 would make existing bytes unreadable for either side.
         r.mutable_family_attr();
         return Wire(r);
       },
       "0A 00 12 00 1A 00 2A 00"},
      {"family modify, delete and scan requests",
       [] {
         ColumnFamilyModifyRequest m;
         m.set_name("f");
         m.mutable_schema_family();
         // The credentials sit at a different number in the three requests: 4 here (22 00), 3 in
         // the delete (1A 00) and 2 in the scan (12 00).
         m.mutable_creds();
         m.mutable_family_attr();
         ColumnFamilyDeleteRequest d;
         d.set_name("f");
         d.mutable_creds();
         ColumnFamilyScanRequest s;
         s.mutable_creds();
         s.set_flag_3(true);
         return Wire(m) + Wire(d) + Wire(s);
       },
       "12 01 66 1A 00 22 00 2A 00 12 01 66 1A 00 12 00 18 01"},
      {"family replies",
       [] {
         ColumnFamilyCreateResponse c;
         c.set_status(7);
         c.set_string_2("s");
         ColumnFamilyModifyResponse m;
         m.set_status(0);
         ColumnFamilyDeleteResponse d;
         // Only the empty string is set in this reply. It still yields 12 00, and the status is
         // simply absent.
         d.set_string_2("");
         return Wire(c) + Wire(m) + Wire(d);
       },
       "08 07 12 01 73 08 00 12 00"},
      {"family scan reply",
       [] {
         ColumnFamilyScanResponse r;
         r.set_schema_version(2);
         r.add_schema_families();
         // The added attribute holds an empty family, 0A 00, so it is written as 2A 02 0A 00.
         r.add_family_attrs()->mutable_schema_family();
         return Wire(r);
       },
       "18 02 22 00 2A 02 0A 00"},
      {"family attribute",
       [] {
         ColumnFamilyAttr a;
         // The family with id 1 is 08 01 behind 0A 02. The column attribute and the access
         // expression are added empty and shrink to a tag and a zero.
         a.mutable_schema_family()->set_id(1);
         a.add_column_attrs();
         a.add_aces();
         return Wire(a);
       },
       "0A 02 08 01 12 00 1A 00"},
      {"table schema reply",
       [] {
         GetTableSchemaResponse r;
         r.set_status(0);
         r.set_uint64_2(1);
         r.add_schema_families();
         r.mutable_table_attr();
         // The three numeric fields from here on get their own field numbers as values, so a
         // mix-up between them would be visible: 28 05 30 06 38 07.
         r.set_uint32_5(5);
         r.set_uint32_6(6);
         r.set_uint32_7(7);
         r.mutable_table_aces();
         r.add_family_attrs();
         r.set_flag_10(true);
         return Wire(r);
       },
       "08 00 10 01 1A 00 22 00 28 05 30 06 38 07 42 00 4A 00 50 01"},
      {"attribute change reply",
       [] {
         AttrModifyResponse r;
         r.set_status(0);
         // 1 << 32 does not fit 32 bits, so this proves the version is 64 bits wide. Four groups
         // of seven cover 28 zero bits, and the remaining 1 << 4 gives the final 10.
         r.set_schema_version(uint64_t{1} << 32);
         return Wire(r);
       },
       "08 00 10 80 80 80 80 10"},
      {"tablet statistics",
       [] {
         TabletStatRequest q;
         q.mutable_tablet_fid();
         q.mutable_creds();
         TabletStatResponse r;
         r.set_status(0);
         SpaceUsage* u = r.mutable_space_usage();
         // The zeros in fields 1 and 4 are written because they are set, which brings the space
         // usage to four pairs of tag and value, eight bytes.
         u->set_int64_1(0);
         u->set_num_logical_blocks(11);
         u->set_num_rows(100);
         u->set_int64_4(0);
         return Wire(q) + Wire(r);
       },
       "0A 00 12 00 08 00 12 08 08 00 10 0B 18 64 20 00"},
      {"time range is signed",
       [] {
         TimeRange t;
         // A negative lower bound is legal in the schema and costs ten bytes. The type is plain
         // signed, not zig-zag.
         t.set_mints(-1);
         t.set_maxts(1);
         return Wire(t);
       },
       H("08", kMinus1, "10 01")},
      {"spill map entry's late fields",
       [] {
         SpillMapEntry e;
         e.set_bloom("b");
         e.set_uint64_10(1);
         e.set_sme_size(2);
         // The end offset has tag 65, field 12 with wire type 5: a fixed 32-bit number, low byte
         // first, so 3 is 03 00 00 00. Its neighbours 11 and 13 are varints.
         e.set_end_offset(3);
         e.set_bloom_size(4);
         return Wire(e);
       },
       "12 01 62 50 01 58 02 65 03 00 00 00 68 04"},
      {"spill family entry: field 2 unused",
       [] {
         SpillMapEntry::FamilyEntry f;
         f.set_family_id(1);
         // The offset is field 3 with tag 18, so no tag 10 appears here. The key entry in the next
         // row numbers its offset 2.
         f.set_offset(2);
         f.set_length(3);
         f.mutable_time_range();
         return Wire(f);
       },
       "08 01 18 02 20 03 2A 00"},
      {"spill key entry",
       [] {
         SpillKeyEntry k;
         // The four fields make eight bytes, the 08 after the first tag. The inline data follows
         // outside the element, as field 2 of the entry.
         SpillKeyEntry::FamilyValue* v = k.add_family_values();
         v->set_family_id(1);
         v->set_offset(2);
         v->set_length(3);
         v->set_inlined(true);
         k.set_inline_data("x");
         return Wire(k);
       },
       "0A 08 08 01 10 02 18 03 20 01 12 01 78"},
      {"segment import request",
       [] {
         ImportSegmentRequest r;
         r.mutable_tablet_fid();
         r.mutable_creds();
         ImportSegment* s = r.add_segments();
         // The empty map entry counts 2 bytes, the keys 3 each, the block count and the flag 2
         // each. That makes 12, the 0C after tag 1A.
         s->mutable_spill_map_entry();
         s->set_first_key("a");
         s->set_last_key("z");
         s->set_num_logical_blocks(11);
         s->set_first_spill(true);
         // Set after the segments and written after them too: 20 09 stands outside the segment,
         // whose own field 4 has the same tag 20 inside it.
         r.set_schema_version(9);
         return Wire(r);
       },
       "0A 00 12 00 1A 0C 0A 00 12 01 61 1A 01 7A 20 0B 28 01 20 09"},
      {"segment import reply",
       [] {
         ImportSegmentResponse r;
         r.set_status(0);
         // The statuses differ in shape: the first has just 08 4D, two bytes, and the second adds
         // the split key and has five. The status 77 is 0x4D.
         r.add_segment_statuses()->set_status(77);
         ImportSegmentStatus* s = r.add_segment_statuses();
         s->set_status(77);
         s->set_split_key("k");
         return Wire(r);
       },
       "08 00 12 02 08 4D 12 05 08 4D 12 01 6B"},
      {"bucket import request carries the real container",
       [] {
         ImportBucketRequest r;
         r.mutable_tablet_fid();
         r.mutable_creds();
         // The largest 32-bit id is unsigned, so it stops after five bytes: four FF carry 28 bits
         // and 0F the last four. The same bits as a negative int32 would take ten.
         r.mutable_spillfid()->set_cid(4294967295u);
         r.set_first_key("a");
         r.set_last_key("z");
         r.set_num_logical_blocks(11);
         r.set_schema_version(1);
         return Wire(r);
       },
       "0A 00 12 00 1A 06 08 FF FF FF FF 0F 22 01 61 2A 01 7A 30 0B 38 01"},
      {"bucket import reply",
       [] {
         ImportBucketResponse r;
         r.set_status(77);
         // Unlike the segment import, the status and the split key stand directly in the reply and
         // not in a repeated element.
         r.set_split_key("s");
         return Wire(r);
       },
       "08 4D 12 01 73"},
      {"partition splits",
       [] {
         GetPartitionSplitsRequest q;
         q.mutable_tablet_fid();
         q.mutable_creds();
         GetPartitionSplitsResponse r;
         r.set_status(0);
         // Start keys are bytes, so each has its own tag 12 and the keys are read back in the
         // order they were added.
         r.add_partition_start_keys("b");
         r.add_partition_start_keys("m");
         return Wire(q) + Wire(r);
       },
       "0A 00 12 00 08 00 12 01 62 12 01 6D"},
  });
}

// Covers the names, descriptors, map entries and diagnostic messages. Several builders give
// numeric fields their own number as value, so that swapped fields would show in the hex.
TEST(TableSchema, InternalMessageEncodings) {
  CheckEncodings({
      {"no internal name set: zero bytes", [] { return Wire(DBInternalDefaults()); }, ""},
      {"a name set to its default is written",
       [] {
         DBInternalDefaults d;
         // The value equals the default and is written in full, nine characters after 0A 09.
         // Comparing with the default plays no part in the decision.
         d.set_tabletmap_key("tabletmap");
         return Wire(d);
       },
       "0A 09 74 61 62 6C 65 74 6D 61 70"},
      {"fields 50 and 51 take two-byte tags",
       [] {
         DBInternalDefaults d;
         // Field 50 gives 50 * 8 + 2 = 402. The low seven bits are 0x12, written as 92, and 402 >>
         // 7 is 3. Field 51 gives 410, written as 9A 03.
         d.set_acf_key("x");
         d.set_string_51("");
         return Wire(d);
       },
       "92 03 01 78 9A 03 00"},
      {"split descriptor: fid first",
       [] {
         SplitDesc s;
         // The fid has number 1 here and 3 in the merge descriptor of the next row, so the bytes
         // of one cannot be read as the other.
         s.mutable_fid()->set_cid(1);
         s.set_flag_2(true);
         s.set_flag_3(false);
         return Wire(s);
       },
       "0A 02 08 01 10 01 18 00"},
      {"merge descriptor: fid last",
       [] {
         MergeDesc m;
         m.mutable_fid()->set_cid(1);
         m.set_flag_1(true);
         m.set_flag_2(false);
         return Wire(m);
       },
       "08 01 10 00 1A 02 08 01"},
      {"the three merge-source requests share their fields",
       [] {
         MergeSrcBeginRequest b;
         // The first request sets fid 2 and the second fid 1, which shows as 12 against 0A. An
         // empty field 3 stays visible as 1A 00.
         b.mutable_fid_2()->set_cid(1);
         b.set_bytes_3("");
         b.mutable_creds();
         MergeSrcFreezePartitionRequest f;
         f.mutable_fid_1();
         // The length argument is needed: built from a C string alone, the value would end at the
         // zero byte and be empty, and 1A 01 00 would become 1A 00.
         f.set_bytes_3(std::string("\0", 1));
         MergeSrcDeletePartitionRequest d;
         d.mutable_creds();
         return Wire(b) + Wire(f) + Wire(d);
       },
       "12 02 08 01 1A 00 22 00 0A 00 1A 01 00 22 00"},
      {"freeze reply",
       [] {
         MergeSrcFreezePartitionResponse r;
         r.set_status(0);
         // All four fields of this reply are set to empty or zero values, and all four still take
         // their two bytes.
         r.mutable_partition_map_entry();
         r.set_bytes_3("");
         r.set_flag_4(false);
         return Wire(r);
       },
       "08 00 12 00 1A 00 20 00"},
      {"begin and delete replies",
       [] {
         MergeSrcBeginResponse b;
         // The status is a signed int32, so an error of -1 takes ten bytes.
         b.set_status(-1);
         MergeSrcDeletePartitionResponse d;
         d.set_status(0);
         return Wire(b) + Wire(d);
       },
       H("08", kMinus1, "08 00")},
      {"row qualifier: field 1 first whatever the order set",
       [] {
         RowQualifier q;
         q.set_bytes_2("b");
         q.set_bytes_1("a");
         return Wire(q);
       },
       "0A 01 61 12 01 62"},
      {"container id and VN at their maximum",
       [] {
         CidVNEntry c;
         c.set_cid(4294967295u);
         // Both fields hold their largest value. The 32-bit id takes five bytes, and the 64-bit VN
         // has the same bit pattern as -1, so kMinus1 fits it too.
         c.set_vn(~uint64_t{0});
         return Wire(c);
       },
       H("08 FF FF FF FF 0F 10", kMinus1)},
      {"partition map entry",
       [] {
         PartitionMapEntry p;
         p.mutable_fid();
         // The same id is added twice, and 12 02 08 01 appears twice: the repeated field does not
         // remove duplicates.
         p.add_fids()->set_cid(1);
         p.add_fids()->set_cid(1);
         p.set_flag_3(true);
         p.set_flag_4(false);
         p.mutable_space_usage();
         p.set_flag_6(true);
         p.add_cid_vn_entries()->set_cid(5);
         p.set_flag_8(true);
         return Wire(p);
       },
       "0A 00 12 02 08 01 12 02 08 01 18 01 20 00 2A 00 30 01 3A 02 08 05 40 01"},
      {"tablet and segment map entries",
       [] {
         TabletMapEntry t;
         // The two types give identical bytes. LayoutTwinsReadEachOther below relies on that when
         // it parses one as the other.
         t.mutable_fid()->set_cid(3);
         SegmentMapEntry s;
         s.mutable_fid()->set_cid(3);
         return Wire(t) + Wire(s);
       },
       "0A 02 08 03 0A 02 08 03"},
      {"delete flags set to 0 are written",
       [] {
         DelFidEntry d;
         // Number 0 is also the default, and it is written as 08 00 because it was set.
         d.set_delete_flags(DeleteFlagsType_0);
         return Wire(d);
       },
       "08 00"},
      {"info request",
       [] {
         InfoRequest r;
         // Cmd_1 is the default command too. Setting it makes the command explicit on the wire as
         // 08 01.
         r.set_cmd(InfoRequest::Cmd_1);
         r.set_uint64_2(2);
         r.mutable_creds();
         return Wire(r);
       },
       "08 01 10 02 1A 00"},
      {"info reply keeps every kind apart; signed fields take ten bytes",
       [] {
         InfoResponse r;
         // The -1 of the int32 and the all-ones uint64 in field 2 end up as the same ten bytes.
         // Only the tags 08 and 10 tell them apart.
         r.set_int32_1(-1);
         r.set_uint64_2(~uint64_t{0});
         r.add_thread_infos();
         // Tag 30 plus ten bytes is eleven, hence the 0B after 22. The tablet record in field 5
         // works out the same with tag 10.
         r.mutable_info_mem()->set_int32_6(-1);
         r.add_info_tablets()->set_int32_2(-1);
         r.add_info_tablet_splits();
         r.mutable_info_cid_map_cache();
         r.add_info_arenas();
         r.mutable_info_value_cache();
         // The expected text has nine pieces, more than H takes, so three inner calls are joined
         // by an outer one.
         return Wire(r);
       },
       H(H("08", kMinus1, "10"), H(kMinus1, "1A 00 22 0B 30", kMinus1),
         H("2A 0B 10", kMinus1, "32 00 3A 00 42 00 4A 00"))},
      {"info records",
       [] {
         InfoMem m;
         m.set_uint64_1(1);
         m.set_flag_5(true);
         // The values 1, 7 and 8 repeat the field numbers, while the flag is field 5 and shows as
         // 28 01.
         m.set_int32_7(7);
         m.set_uint64_8(8);
         InfoTablet t;
         t.mutable_fid();
         t.set_string_4("s");
         t.mutable_space_usage();
         // Field 12 as a varint has tag 0x60. The fields between 6 and 12 are unset and leave
         // nothing behind.
         t.set_uint64_12(1);
         return Wire(m) + Wire(t);
       },
       "08 01 28 01 38 07 40 08 0A 00 22 01 73 32 00 60 01"},
      {"tablet-split record: bytes kept, fids apart",
       [] {
         InfoTabletSplit s;
         s.mutable_fid_2()->set_cid(1);
         s.set_uint32_3(3);
         s.set_string_4("a");
         // One byte of zero and an empty value differ on the wire: 2A 01 00 here, 32 00 for field
         // 6 below. The bytes type keeps both as they are.
         s.set_bytes_5(std::string("\0", 1));
         s.set_bytes_6("");
         s.set_string_7("b");
         return Wire(s);
       },
       "12 02 08 01 18 03 22 01 61 2A 01 00 32 00 3A 01 62"},
      {"cache and arena records",
       [] {
         InfoCidMapCache c;
         c.set_uint32_1(1);
         c.set_uint64_3(3);
         InfoValueCache v;
         v.set_uint32_1(1);
         // Field 7 has tag 38 and carries 7. The three records are joined, so 08 01 occurs twice,
         // once from each cache.
         v.set_uint64_7(7);
         InfoArena a;
         a.set_string_1("a");
         a.set_uint64_2(2);
         return Wire(c) + Wire(v) + Wire(a);
       },
       "08 01 18 03 08 01 38 07 0A 01 61 10 02"},
      {"cookie",
       [] {
         KeyMapCookie c;
         c.set_int64_1(-1);
         // The cookie's bytes may hold zeros, so the length is given explicitly and 12 01 00 is
         // expected.
         c.set_bytes_2(std::string("\0", 1));
         return Wire(c);
       },
       H("08", kMinus1, "12 01 00")},
      {"test scan request",
       [] {
         TestScanRequest r;
         r.set_cmd(TestScanRequest::Cmd_2);
         r.mutable_cookie();
         r.mutable_creds();
         r.mutable_fid();
         // Field 5 is the signed one of this request. The unsigned fields 6 and 8 and the flag
         // between them take a single byte each.
         r.set_int64_5(-1);
         r.set_uint32_6(1);
         r.set_flag_7(true);
         r.set_uint32_8(1);
         return Wire(r);
       },
       H("08 02 12 00 1A 00 22 00 28", kMinus1, "30 01 38 01 40 01")},
      {"raw spill scan",
       [] {
         RawSpillScanRequest q;
         q.mutable_fid();
         q.set_bytes_2("b");
         // The negative number in field 3 splits the expected text, so H puts kMinus1 between the
         // earlier and the later fields.
         q.set_int32_3(-1);
         q.set_string_4("s");
         q.mutable_creds();
         RawSpillScanResponse r;
         r.set_status(0);
         return Wire(q) + Wire(r);
       },
       H("0A 00 12 01 62 18", kMinus1, "22 01 73 2A 00 08 00")},
      {"key-map entry",
       [] {
         KeyMapEntry e;
         e.set_uint32_1(1);
         e.set_uint32_3(3);
         e.set_bytes_4("");
         e.set_bytes_5("x");
         // Just bit 63 is set, so nine continuation bytes of zeros come before the 01. Field 2 is
         // left unset, which is why tag 18 follows 08 01.
         e.set_uint64_6(uint64_t{1} << 63);
         e.set_uint32_7(7);
         e.mutable_spill_key_entry();
         return Wire(e);
       },
       "08 01 18 03 22 00 2A 01 78 30 80 80 80 80 80 80 80 80 80 01 38 07 42 00"},
      {"key-map scan request",
       [] {
         KeyMapScanRequest r;
         r.mutable_fid();
         r.mutable_creds();
         // The largest uint64 in field 3 uses kMinus1 again, framed by the two empty sub-messages
         // before it and the small fields after.
         r.set_uint64_3(~uint64_t{0});
         r.set_uint32_4(4);
         r.set_uint32_5(5);
         r.mutable_cookie();
         r.set_flag_7(true);
         return Wire(r);
       },
       H("0A 00 12 00 18", kMinus1, "20 04 28 05 32 00 38 01")},
      {"entries keep their order, empty ones included",
       [] {
         KeyMapScanEntries l;
         // The empty entries hold positions 0 and 2. Dropping them would shift the others, so they
         // are kept as 0A 00.
         l.add_entries();
         l.add_entries()->set_uint32_1(1);
         l.add_entries();
         TestScanResponse t;
         t.set_status(0);
         t.mutable_cookie();
         t.add_entries();
         t.set_flag_4(true);
         return Wire(l) + Wire(t);
       },
       "0A 00 0A 02 08 01 0A 00 08 00 12 00 1A 00 20 01"},
      {"role cache",
       [] {
         DBRolesCacheRequest q;
         // The command set has a single value, and setting it still writes 08 01.
         q.set_cmd(DBRolesCacheRequest::Cmd_1);
         q.mutable_creds();
         DBRolesCacheResponse r;
         r.set_status(0);
         return Wire(q) + Wire(r);
       },
       "08 01 12 00 08 00"},
      {"event request",
       [] {
         TedRequest r;
         // Command 13 is written as its enum number, 0D. The numbers have a gap after 5, so this
         // one lies in the upper group.
         r.set_cmd(TedRequest::Cmd_13);
         r.set_uint32_2(5);
         r.mutable_creds();
         return Wire(r);
       },
       "08 0D 10 05 1A 00"},
      {"flags set false are written",
       [] {
         TedEventInfo e;
         // None of the three flags is true, yet all of them are sent, while the unset field 1 is
         // missing and the bytes start with 10.
         e.set_flag_2(false);
         e.set_flag_3(false);
         e.set_flag_4(false);
         return Wire(e);
       },
       "10 00 18 00 20 00"},
      {"event list",
       [] {
         TedResponse r;
         // The first event has nothing set and is written as 12 00. The reply has no field 1 set,
         // and nothing stands in for it.
         r.add_ted_event_infos();
         r.add_ted_event_infos()->set_uint32_1(1);
         return Wire(r);
       },
       "12 00 12 02 08 01"},
  });
}

TEST(TableSchema, Defaults) {
  // A row gives the message, the field, some other value, and last the default expected when the
  // field is unset. So the look-up flag reads true and max_versions reads 1. The internal names
  // matter beyond this process if peers leave them unset, because either side then fills in its
  // own compiled default.
  CheckDefaults({
      VORN_DEFAULT_ROW(TabletLookupRequest, flag_4, false, true),
      VORN_DEFAULT_ROW(AccessResponse, action, AccessResponse::WRITE, AccessResponse::READ),
      VORN_DEFAULT_ROW(RowConstraint, max_versions, 5, 1),
      VORN_DEFAULT_ROW(PutRequest, durability, RecDurability_2, RecDurability_1),
      VORN_DEFAULT_ROW(TabletCompactRequest, compaction_type, ForcedCompactionType_0,
                       ForcedCompactionType_1),
      VORN_DEFAULT_ROW(AccessControlExpression, access_type, DBAccessType_21, DBAccessType_0),
      VORN_DEFAULT_ROW(DelFidEntry, delete_flags, DeleteFlagsType_3, DeleteFlagsType_0),
      VORN_DEFAULT_ROW(InfoRequest, cmd, InfoRequest::Cmd_5, InfoRequest::Cmd_1),
      VORN_DEFAULT_ROW(TestScanRequest, cmd, TestScanRequest::Cmd_2, TestScanRequest::Cmd_1),
      VORN_DEFAULT_ROW(TedRequest, cmd, TedRequest::Cmd_13, TedRequest::Cmd_1),
      VORN_DEFAULT_ROW(DBInternalDefaults, tabletmap_key, "x", "tabletmap"),
      VORN_DEFAULT_ROW(DBInternalDefaults, schema_key, "x", "schema"),
      VORN_DEFAULT_ROW(DBInternalDefaults, pmap_prefix, "x", "pmap."),
      VORN_DEFAULT_ROW(DBInternalDefaults, startkey_prefix, "x", "startkey."),
      VORN_DEFAULT_ROW(DBInternalDefaults, endkey_prefix, "x", "endkey."),
      VORN_DEFAULT_ROW(DBInternalDefaults, split_prefix, "x", "split."),
      VORN_DEFAULT_ROW(DBInternalDefaults, delfid_prefix, "x", "delfid."),
      VORN_DEFAULT_ROW(DBInternalDefaults, post_split_copy_key, "x", "postSplitCopy"),
      VORN_DEFAULT_ROW(DBInternalDefaults, merge_key, "x", "merge"),
      VORN_DEFAULT_ROW(DBInternalDefaults, cf_nm_key, "x", "cf.nm"),
      VORN_DEFAULT_ROW(DBInternalDefaults, cf_nn_key, "x", "cf.nn"),
      VORN_DEFAULT_ROW(DBInternalDefaults, cf_id_key, "x", "cf.id"),
      VORN_DEFAULT_ROW(DBInternalDefaults, cf_ie_key, "x", "cf.ie"),
      VORN_DEFAULT_ROW(DBInternalDefaults, cf_mxid_key, "x", "cf.mxid"),
      VORN_DEFAULT_ROW(DBInternalDefaults, cf_mxie_key, "x", "cf.mxie"),
      VORN_DEFAULT_ROW(DBInternalDefaults, attr_key, "x", "attr"),
      VORN_DEFAULT_ROW(DBInternalDefaults, ace_prefix, "x", "ace."),
      VORN_DEFAULT_ROW(DBInternalDefaults, ace_cf_key, "x", "ace.cf"),
      VORN_DEFAULT_ROW(DBInternalDefaults, ace_col_cf_key, "x", "ace.col.cf"),
      VORN_DEFAULT_ROW(DBInternalDefaults, ace_defaultcf_key, "x", "ace.defaultcf"),
      VORN_DEFAULT_ROW(DBInternalDefaults, ace_defaultcg_key, "x", "ace.defaultcg"),
      VORN_DEFAULT_ROW(DBInternalDefaults, acf_key, "x", "acf"),
      VORN_DEFAULT_ROW(DBInternalDefaults, string_51, "x", ""),
  });
  // The role-cache command has one value only, so Clear has nothing to undo.
  DBRolesCacheRequest r;
  // The getter gives Cmd_1 on a fresh message although nothing was set. Just the presence test
  // below shows that it is a default.
  EXPECT_EQ(r.cmd(), DBRolesCacheRequest::Cmd_1);
  EXPECT_FALSE(r.has_cmd());
}

TEST(TableSchema, InternalNamesBehaveAsStringsWithDefaults) {
  DBInternalDefaults d;
  // Mutable access starts from the default, not from an empty string.
  d.mutable_pmap_prefix()->append("x");
  // The default "pmap." was copied into the message before the append, giving "pmap.x". Had it
  // started empty, the result would be "x".
  EXPECT_EQ(d.pmap_prefix(), "pmap.x");
  EXPECT_TRUE(d.has_pmap_prefix());
  // An empty value on the wire is a value.
  DBInternalDefaults p;
  // Tag 0A with length zero: the field is there and holds nothing.
  ASSERT_TRUE(p.ParseFromString(Unhex("0A 00")));
  EXPECT_TRUE(p.has_tabletmap_key());
  // The empty value hides the default "tabletmap". The schema key checked next was not on the wire
  // and keeps its default.
  EXPECT_EQ(p.tabletmap_key(), "");
  EXPECT_EQ(p.schema_key(), "schema");
  // Numbers between the groups are not fields.
  DBInternalDefaults g;
  // The tags decode to numbers 3, 20, 30, 49 and 52. For example A2 01 is 0x22 + 128 = 162, which
  // is 20 * 8 + 2, and 8A 03 is 10 + 3 * 128 = 394, which is 49 * 8 + 2. All are well formed, so
  // the parse succeeds and skips them.
  ASSERT_TRUE(g.ParseFromString(Unhex("1A 01 61 A2 01 01 62 F2 01 01 63 8A 03 01 64 A2 03 01 65")));
  // If a schema change gave one of these fields a number from the input, its presence test would
  // turn true here.
  EXPECT_FALSE(g.has_tabletmap_key() || g.has_schema_key() || g.has_pmap_prefix() ||
               g.has_merge_key() || g.has_cf_nm_key() || g.has_attr_key() ||
               g.has_ace_defaultcg_key() || g.has_acf_key() || g.has_string_51());
  // A merge copies only what the source has.
  DBInternalDefaults target, source;
  target.set_attr_key("a");
  source.set_merge_key("m");
  target.MergeFrom(source);
  EXPECT_EQ(target.merge_key(), "m");
  EXPECT_EQ(target.attr_key(), "a");
  // The source's defaults do not travel in a merge: the prefix stays unset in the target and its
  // getter still gives "split.".
  EXPECT_FALSE(target.has_split_prefix());
  EXPECT_EQ(target.split_prefix(), "split.");
}

// Returns its argument unchanged. Its use is to give a nested brace list a concrete type, in the
// same place where other rows call Numbered.
std::vector<std::pair<int, std::string>> Named(std::vector<std::pair<int, std::string>> v) {
  return v;
}

TEST(TableSchema, EnumValueSets) {
  // The access numbers come in three blocks, 0 to 6, 21 to 27 and 41 to 44, so the list is put
  // together piece by piece. Range includes both of its ends.
  std::vector<int> access = Range(0, 6);
  for (int v : Range(21, 27)) access.push_back(v);
  for (int v : Range(41, 44)) access.push_back(v);
  // Two blocks again, 1 to 5 and 11 to 15. The numbers 6 to 10 must not be valid.
  std::vector<int> ted = Range(1, 5);
  for (int v : Range(11, 15)) ted.push_back(v);
  // Procedure numbers are spelled out with their names because the names do not follow from the
  // numbers. Where names are a prefix plus the number, Numbered builds them. For nested enums that
  // prefix is the short enum name, so Cmd_1 is expected and not the outer message's name.
  CheckEnums({
      {"DBServerProc", DBServerProc_IsValid, [](int v) { return DBServerProc_Name(v); },
       Named({{1, "PutProc"},
              {2, "ScanProc"},
              {3, "GetProc"},
              {4, "IncrementProc"},
              {5, "CheckAndPutProc"},
              {6, "AppendProc"},
              {7, "TabletStatProc"},
              {17, "SchemaRefreshProc"},
              {20, "TableCreateProc"},
              {21, "TabletLookupProc"},
              {22, "GetTableSchemaProc"},
              {23, "AttrModifyProc"},
              {30, "ColumnFamilyCreateProc"},
              {31, "ColumnFamilyModifyProc"},
              {32, "ColumnFamilyDeleteProc"},
              {33, "ColumnFamilyScanProc"},
              {50, "ReservedProc50"},
              {51, "ReservedProc51"},
              {52, "ReservedProc52"},
              {90, "ReservedProc90"},
              {91, "ReservedProc91"},
              {92, "ReservedProc92"},
              {93, "ReservedProc93"},
              {101, "TabletSplitProc"},
              {102, "TabletCraftProc"},
              {103, "TabletCompactProc"},
              {104, "TabletMergeProc"},
              {105, "ReservedProc105"},
              {106, "ImportSegmentProc"},
              {107, "GetPartitionSplitsProc"},
              {108, "ImportBucketProc"}})},
      {"DBAccessType", DBAccessType_IsValid, [](int v) { return DBAccessType_Name(v); },
       Numbered("DBAccessType", access)},
      {"ForcedCompactionType", ForcedCompactionType_IsValid,
       [](int v) { return ForcedCompactionType_Name(v); },
       Numbered("ForcedCompactionType", Range(0, 5))},
      {"RecDurability", RecDurability_IsValid, [](int v) { return RecDurability_Name(v); },
       Numbered("RecDurability", Range(1, 4))},
      {"AccessResponse.Action", AccessResponse_Action_IsValid,
       [](int v) { return AccessResponse_Action_Name(v); },
       Named({{1, "READ"}, {2, "WRITE"}, {3, "APPEND"}})},
      {"InfoRequest.Cmd", InfoRequest_Cmd_IsValid, [](int v) { return InfoRequest_Cmd_Name(v); },
       Numbered("Cmd", Range(1, 7))},
      {"TestScanRequest.Cmd", TestScanRequest_Cmd_IsValid,
       [](int v) { return TestScanRequest_Cmd_Name(v); }, Numbered("Cmd", Range(1, 2))},
      {"DBRolesCacheRequest.Cmd", DBRolesCacheRequest_Cmd_IsValid,
       [](int v) { return DBRolesCacheRequest_Cmd_Name(v); }, Numbered("Cmd", {1})},
      {"TedRequest.Cmd", TedRequest_Cmd_IsValid, [](int v) { return TedRequest_Cmd_Name(v); },
       Numbered("Cmd", ted)},
  });
}

// Parses `hex` into a new M and reports whether the enum field is present
// and what it reads.
template <class M>
std::pair<bool, int> ParsedEnum(const std::string& hex, bool (M::*has)() const,
                                std::function<int(const M&)> get) {
  // A fresh message per call, so nothing is left from an earlier input. A failed parse is reported
  // with its hex but does not stop the caller, which still gets a pair to compare. The presence
  // test comes in as a member pointer, and the getter as a function that turns the enum into an
  // int.
  M m;
  EXPECT_TRUE(m.ParseFromString(Unhex(hex))) << hex;
  return {(m.*has)(), get(m)};
}

// All these enums are closed, so an unlisted number leaves the field unset and the getter on its
// default, while the parse itself succeeds. The inputs sit just outside and just inside the edges
// of the sets.
TEST(TableSchema, EnumValuesOutsideTheirSetAreDropped) {
  using P = std::pair<bool, int>;
  // Binds message, presence test and getter once, so the checks below need only the hex. The other
  // lambdas in this test do the same for their fields.
  auto action = [](const std::string& h) {
    return ParsedEnum<AccessResponse>(h, &AccessResponse::has_action,
                                      [](const AccessResponse& m) { return m.action(); });
  };
  // Action 4 is one past APPEND. The valid field behind it shows that a dropped number does not
  // end the parse. The result is READ, number 1.
  EXPECT_EQ(action("08 04 10 05"), P(false, 1));
  EXPECT_EQ(action("08 03"), P(true, 3));
  auto durability = [](const std::string& h) {
    return ParsedEnum<PutRequest>(h, &PutRequest::has_durability,
                                  [](const PutRequest& m) { return m.durability(); });
  };
  // Valid are 1 to 4, so 0 and 5 are tried. Zero gets no special treatment: it is dropped like the
  // 5.
  EXPECT_EQ(durability("20 00"), P(false, 1));
  EXPECT_EQ(durability("20 05"), P(false, 1));
  auto access = [](const std::string& h) {
    return ParsedEnum<AccessControlExpression>(
        h, &AccessControlExpression::has_access_type,
        [](const AccessControlExpression& m) { return m.access_type(); });
  };
  // In decimal these are 7, 20, 28, 40 and 45, the numbers that border the three valid blocks.
  for (const char* bad : {"08 07", "08 14", "08 1C", "08 28", "08 2D"})
    EXPECT_EQ(access(bad), P(false, 0));
  // 0x29 is 41, the first number of the last block.
  EXPECT_EQ(access("08 29"), P(true, 41));
  auto compaction = [](const std::string& h) {
    return ParsedEnum<TabletCompactRequest>(
        h, &TabletCompactRequest::has_compaction_type,
        [](const TabletCompactRequest& m) { return m.compaction_type(); });
  };
  EXPECT_EQ(compaction("10 06"), P(false, 1));
  // Empty input gives the same pair as the unknown number 6 above: the caller cannot tell the two
  // apart by presence and value.
  EXPECT_EQ(compaction(""), P(false, 1));
  // Zero is a valid number here but not the default, so it must be reported as present and must
  // not turn into 1.
  EXPECT_EQ(compaction("10 00"), P(true, 0));
  auto compression = [](const std::string& h) {
    return ParsedEnum<SchemaFamily>(h, &SchemaFamily::has_compression,
                                    [](const SchemaFamily& m) { return m.compression(); });
  };
  // The compression numbers have a gap: 4 is unknown, while 31 (0x1F) below is accepted.
  EXPECT_EQ(compression("38 04"), P(false, 0));
  EXPECT_EQ(compression("38 1F"), P(true, 31));
  auto flags = [](const std::string& h) {
    return ParsedEnum<DelFidEntry>(h, &DelFidEntry::has_delete_flags,
                                   [](const DelFidEntry& m) { return m.delete_flags(); });
  };
  // The last valid number is 3, so 4 falls back to 0 and is reported as unset.
  EXPECT_EQ(flags("08 04"), P(false, 0));
  EXPECT_EQ(flags("08 03"), P(true, 3));
  auto info = [](const std::string& h) {
    return ParsedEnum<InfoRequest>(h, &InfoRequest::has_cmd,
                                   [](const InfoRequest& m) { return m.cmd(); });
  };
  // The commands run from 1 to 7. The two checks here take the numbers on either side, and the
  // third takes the upper edge.
  EXPECT_EQ(info("08 00"), P(false, 1));
  EXPECT_EQ(info("08 08"), P(false, 1));
  EXPECT_EQ(info("08 07"), P(true, 7));
  auto test_scan = [](const std::string& h) {
    return ParsedEnum<TestScanRequest>(h, &TestScanRequest::has_cmd,
                                       [](const TestScanRequest& m) { return m.cmd(); });
  };
  // Only 1 and 2 are commands. Both misses read as Cmd_1, so presence has to be checked to notice
  // them.
  EXPECT_EQ(test_scan("08 00"), P(false, 1));
  EXPECT_EQ(test_scan("08 03"), P(false, 1));
  auto roles = [](const std::string& h) {
    return ParsedEnum<DBRolesCacheRequest>(h, &DBRolesCacheRequest::has_cmd,
                                           [](const DBRolesCacheRequest& m) { return m.cmd(); });
  };
  // With a single valid value, 2 is already outside. The getter gives 1 in any case.
  EXPECT_EQ(roles("08 02"), P(false, 1));
  auto ted = [](const std::string& h) {
    return ParsedEnum<TedRequest>(h, &TedRequest::has_cmd,
                                  [](const TedRequest& m) { return m.cmd(); });
  };
  // In decimal 0, 6, 10 and 16: the outer edges of the two blocks and the edges of the gap between
  // them.
  for (const char* bad : {"08 00", "08 06", "08 0A", "08 10"}) EXPECT_EQ(ted(bad), P(false, 1));
  EXPECT_EQ(ted("08 05"), P(true, 5));
  EXPECT_EQ(ted("08 0B"), P(true, 11));
  EXPECT_EQ(ted("08 0F"), P(true, 15));
}

// Responses that require their status fail to parse without it, whatever
// else they hold; the others parse empty. Nested checks reach the
// statuses of a segment import and the attribute set of a table create.
TEST(TableSchema, RequiredFields) {
  // Both inputs are locals that the row lambdas capture by reference, so they must outlive the
  // CheckInit call. 08 00 is field 1 with value zero: a status of 0 satisfies the rule, since
  // presence counts and not the value.
  auto status0 = Unhex("08 00");
  auto no_status = Unhex("");
  // In the failing segment row, 12 02 08 00 is a complete status and the closing 12 00 an empty
  // one, which is enough to reject the whole reply. In the create request with an incomplete time,
  // 1A 04 opens field 3, 32 02 opens field 6 inside it, and 08 01 fills only the first of the
  // time's two fields. The complete one adds 10 02, so the lengths grow to 06 and 04.
  CheckInit({
      {"put reply without status", [] { return Unhex("12 01 00"); }, Make<PutResponse>(), false},
      {"put reply", [&] { return status0; }, Make<PutResponse>(), true},
      {"get reply", [&] { return no_status; }, Make<GetResponse>(), false},
      {"get reply with status", [&] { return status0; }, Make<GetResponse>(), true},
      {"increment reply", [&] { return no_status; }, Make<IncrementResponse>(), false},
      {"increment reply with status", [&] { return status0; }, Make<IncrementResponse>(), true},
      {"check-and-put reply", [&] { return no_status; }, Make<CheckAndPutResponse>(), false},
      {"append reply", [&] { return no_status; }, Make<AppendResponse>(), false},
      {"append reply with status", [&] { return status0; }, Make<AppendResponse>(), true},
      {"tablet statistics reply", [] { return Unhex("12 00"); }, Make<TabletStatResponse>(), false},
      {"tablet statistics reply with status", [&] { return status0; }, Make<TabletStatResponse>(),
       true},
      {"create reply", [] { return Unhex("12 00 1A 00"); }, Make<TableCreateResponse>(), false},
      {"create reply with status", [&] { return status0; }, Make<TableCreateResponse>(), true},
      {"look-up reply", [] { return Unhex("12 00"); }, Make<TabletLookupResponse>(), false},
      {"look-up reply with status", [&] { return status0; }, Make<TabletLookupResponse>(), true},
      {"split reply", [] { return Unhex("10 01"); }, Make<TabletSplitResponse>(), false},
      {"craft reply", [&] { return no_status; }, Make<TabletCraftResponse>(), false},
      {"compaction reply", [&] { return no_status; }, Make<TabletCompactResponse>(), false},
      {"merge reply", [&] { return no_status; }, Make<TabletMergeResponse>(), false},
      {"merge reply with status", [&] { return status0; }, Make<TabletMergeResponse>(), true},
      {"segment import reply", [&] { return no_status; }, Make<ImportSegmentResponse>(), false},
      {"segment import reply, a spill without status",
       [] { return Unhex("08 00 12 02 08 00 12 00"); }, Make<ImportSegmentResponse>(), false},
      {"segment import reply, every spill with status", [] { return Unhex("08 00 12 02 08 00"); },
       Make<ImportSegmentResponse>(), true},
      {"partition splits reply", [] { return Unhex("12 01 62"); },
       Make<GetPartitionSplitsResponse>(), false},
      {"bucket import reply", [&] { return no_status; }, Make<ImportBucketResponse>(), false},
      {"bucket import reply with status", [&] { return status0; }, Make<ImportBucketResponse>(),
       true},
      {"scan reply needs no status", [&] { return no_status; }, Make<ScanResponse>(), true},
      {"schema refresh reply", [&] { return no_status; }, Make<SchemaRefreshResponse>(), true},
      {"table schema reply", [&] { return no_status; }, Make<GetTableSchemaResponse>(), true},
      {"attribute change reply", [&] { return no_status; }, Make<AttrModifyResponse>(), true},
      {"family create reply", [&] { return no_status; }, Make<ColumnFamilyCreateResponse>(), true},
      {"family modify reply", [&] { return no_status; }, Make<ColumnFamilyModifyResponse>(), true},
      {"family delete reply", [&] { return no_status; }, Make<ColumnFamilyDeleteResponse>(), true},
      {"family scan reply", [&] { return no_status; }, Make<ColumnFamilyScanResponse>(), true},
      {"create request with an incomplete time", [] { return Unhex("1A 04 32 02 08 01"); },
       Make<TableCreateRequest>(), false},
      {"create request with a complete time", [] { return Unhex("1A 06 32 04 08 01 10 02"); },
       Make<TableCreateRequest>(), true},
      {"merge-source begin reply", [&] { return no_status; }, Make<MergeSrcBeginResponse>(), false},
      {"merge-source freeze reply", [] { return Unhex("12 00"); },
       Make<MergeSrcFreezePartitionResponse>(), false},
      {"merge-source delete reply", [&] { return no_status; },
       Make<MergeSrcDeletePartitionResponse>(), false},
      {"merge-source delete reply with status", [&] { return status0; },
       Make<MergeSrcDeletePartitionResponse>(), true},
      {"raw spill scan reply", [&] { return no_status; }, Make<RawSpillScanResponse>(), false},
      {"raw spill scan reply with status", [&] { return status0; }, Make<RawSpillScanResponse>(),
       true},
      {"role cache reply", [&] { return no_status; }, Make<DBRolesCacheResponse>(), false},
      {"event reply needs no status", [] { return Unhex("12 00"); }, Make<TedResponse>(), true},
      {"test scan reply needs no status", [&] { return no_status; }, Make<TestScanResponse>(),
       true},
      {"key-map scan reply needs no status", [&] { return no_status; }, Make<KeyMapScanResponse>(),
       true},
      {"requests have no required field", [&] { return no_status; }, Make<PutRequest>(), true},
      {"info reply", [] { return Unhex("1A 00 2A 00"); }, Make<InfoResponse>(), true},
  });
}

// A wire message does not say its type. Two types whose fields agree in number and kind can
// therefore read each other, and the pairs here must keep doing so.
TEST(TableSchema, LayoutTwinsReadEachOther) {
  TestScanResponse t;
  t.set_status(3);
  // The fields get distinct values, with a negative one in the cookie, so that a changed number or
  // type in one of the twins would show.
  t.mutable_cookie()->set_int64_1(-5);
  t.add_entries()->set_uint32_2(2);
  t.set_flag_4(true);
  KeyMapScanResponse k;
  // Bytes of one type go into the other. The checks that follow look at the fields by name to show
  // that they mean the same in both.
  ASSERT_TRUE(k.ParseFromString(Wire(t)));
  EXPECT_EQ(k.status(), 3);
  EXPECT_EQ(k.cookie().int64_1(), -5);
  // Stops here if the entry is missing, since the next line reads index 0.
  ASSERT_EQ(k.entries_size(), 1);
  EXPECT_EQ(k.entries(0).uint32_2(), 2u);
  EXPECT_TRUE(k.flag_4());
  TestScanResponse back;
  ASSERT_TRUE(back.ParseFromString(Wire(k)));
  // Compares after the way there and back. Equal bytes show that nothing was lost or moved into
  // another field by the twin.
  EXPECT_EQ(Wire(back), Wire(t));

  TabletMapEntry tm;
  // Uses a fid field other than the container id, so the check covers more of the nested message
  // than the encoding table does.
  tm.mutable_fid()->set_uniq(9);
  SegmentMapEntry sm;
  ASSERT_TRUE(sm.ParseFromString(Wire(tm)));
  EXPECT_EQ(sm.fid().uniq(), 9u);
}

TEST(TableSchema, ReadersSkipWhatTheSchemaDoesNotKnow) {
  // Field 2 of a spill family entry, 4 of a family create request.
  SpillMapEntry::FamilyEntry f;
  // 10 09 is field 2, a varint, and is passed over. The family id before it and the offset after
  // it are still read, because the wire type tells the reader how far to skip.
  ASSERT_TRUE(f.ParseFromString(Unhex("08 01 10 09 18 02")));
  EXPECT_EQ(f.family_id(), 1);
  EXPECT_EQ(f.offset(), 2u);
  ColumnFamilyCreateRequest c;
  // 22 00 is the unused field 4, and 2A 00 is the family attribute in field 5. The skipped field
  // must not be taken for the credentials, field 3.
  ASSERT_TRUE(c.ParseFromString(Unhex("22 00 2A 00")));
  EXPECT_TRUE(c.has_family_attr());
  EXPECT_FALSE(c.has_creds());
  // Number 99 in a reply, and a known number with the wrong wire type.
  ColumnFamilyScanResponse s;
  // 98 06 is 24 + 6 * 128 = 792, or 99 * 8, so field 99 as a varint. Then 18 05 sets the version
  // to 5. The tag 1D is field 3 again but with wire type 5, and its four bytes are skipped as
  // unknown.
  ASSERT_TRUE(s.ParseFromString(Unhex("98 06 01 18 05 1D 01 00 00 00")));
  // Had the mismatched field been taken, the later value 1 would have replaced the 5.
  EXPECT_EQ(s.schema_version(), 5u);
  // The unset fields of a reply read their defaults.
  TabletLookupRequest r;
  ASSERT_TRUE(r.ParseFromString(Unhex("12 01 6B")));
  // The flag defaults to true, so the value alone does not show whether the sender set it. The
  // presence test on the next line does.
  EXPECT_TRUE(r.flag_4());
  EXPECT_FALSE(r.has_flag_4());
  RowConstraint rc;
  ASSERT_TRUE(rc.ParseFromString(Unhex("08 01")));
  // A constraint that holds only a minimum timestamp reads as one version, not as zero or without
  // limit.
  EXPECT_EQ(rc.max_versions(), 1);
  EXPECT_FALSE(rc.has_max_timestamp());
}

// Follows the path of a scan filter: the request holds name and data, the reply brings a new data
// part only, and merging the two must keep the name.
TEST(TableSchema, ScanFilterMergesFieldByField) {
  ScanRequest req;
  req.mutable_filter()->set_name("f");
  req.mutable_filter()->set_data("state");
  ScanResponse reply;
  // 2A 03 is the reply's filter, field 5 with three bytes, and inside it 12 01 6E sets data to
  // "n".
  ASSERT_TRUE(reply.ParseFromString(Unhex("2A 03 12 01 6E")));  // data only
  // MergeFrom writes just the fields set in the reply. Assigning the reply's filter instead would
  // erase the name "f".
  req.mutable_filter()->MergeFrom(reply.filter());
  EXPECT_EQ(req.filter().name(), "f");
  EXPECT_EQ(req.filter().data(), "n");
}

// Every message of the file, by type name; nested ones carry their outer
// message's name.
TEST(TableSchema, TypeNames) {
// The name is passed apart from the type because they differ for nested messages: the C++ class is
// GetRequest_Row, the schema name GetRequest.Row. The name must be a string literal, as it is
// joined to the "vorn.fs." prefix at compile time. The macro is undefined again after the table.
#define ROW(M, name) {&M::default_instance(), "vorn.fs." name}
  // The list is kept by hand, so a message added to the schema is covered only once it gets a row
  // here.
  CheckTypeNames({
      ROW(DBInternalDefaults, "DBInternalDefaults"),
      ROW(TableCreateRequest, "TableCreateRequest"),
      ROW(TableCreateResponse, "TableCreateResponse"),
      ROW(TabletDesc, "TabletDesc"),
      ROW(TabletLookupRequest, "TabletLookupRequest"),
      ROW(TabletLookupResponse, "TabletLookupResponse"),
      ROW(AccessControlExpression, "AccessControlExpression"),
      ROW(ColumnAttr, "ColumnAttr"),
      ROW(SchemaFamily, "SchemaFamily"),
      ROW(SchemaRefreshRequest, "SchemaRefreshRequest"),
      ROW(SchemaRefreshResponse, "SchemaRefreshResponse"),
      ROW(SplitDesc, "SplitDesc"),
      ROW(TabletSplitRequest, "TabletSplitRequest"),
      ROW(TabletSplitResponse, "TabletSplitResponse"),
      ROW(MergeDesc, "MergeDesc"),
      ROW(MergeSrcBeginRequest, "MergeSrcBeginRequest"),
      ROW(MergeSrcBeginResponse, "MergeSrcBeginResponse"),
      ROW(MergeSrcFreezePartitionRequest, "MergeSrcFreezePartitionRequest"),
      ROW(MergeSrcFreezePartitionResponse, "MergeSrcFreezePartitionResponse"),
      ROW(MergeSrcDeletePartitionRequest, "MergeSrcDeletePartitionRequest"),
      ROW(MergeSrcDeletePartitionResponse, "MergeSrcDeletePartitionResponse"),
      ROW(TabletMergeRequest, "TabletMergeRequest"),
      ROW(TabletMergeResponse, "TabletMergeResponse"),
      ROW(TabletCraftRequest, "TabletCraftRequest"),
      ROW(TabletCraftResponse, "TabletCraftResponse"),
      ROW(TabletCompactRequest, "TabletCompactRequest"),
      ROW(TabletCompactResponse, "TabletCompactResponse"),
      ROW(RowQualifier, "RowQualifier"),
      ROW(FamilyValueIndex, "FamilyValueIndex"),
      ROW(AccessResponse, "AccessResponse"),
      ROW(CompressedRow, "CompressedRow"),
      ROW(PutRequest, "PutRequest"),
      ROW(PutResponse, "PutResponse"),
      ROW(Qualifier, "Qualifier"),
      ROW(RowConstraint, "RowConstraint"),
      ROW(ScanRequest, "ScanRequest"),
      ROW(ScanRow, "ScanRow"),
      ROW(ScanResponse, "ScanResponse"),
      ROW(GetRequest, "GetRequest"),
      ROW(GetRequest_Row, "GetRequest.Row"),
      ROW(GetResponse, "GetResponse"),
      ROW(GetResponse_Row, "GetResponse.Row"),
      ROW(IncrementRequest, "IncrementRequest"),
      ROW(IncrementResponse, "IncrementResponse"),
      ROW(IncrementResponse_Cell, "IncrementResponse.Cell"),
      ROW(CheckAndPutRequest, "CheckAndPutRequest"),
      ROW(CheckAndPutResponse, "CheckAndPutResponse"),
      ROW(AppendRequest, "AppendRequest"),
      ROW(AppendResponse, "AppendResponse"),
      ROW(TabletStatRequest, "TabletStatRequest"),
      ROW(TabletStatResponse, "TabletStatResponse"),
      ROW(TabletMapEntry, "TabletMapEntry"),
      ROW(TimeRange, "TimeRange"),
      ROW(SpaceUsage, "SpaceUsage"),
      ROW(CidVNEntry, "CidVNEntry"),
      ROW(PartitionMapEntry, "PartitionMapEntry"),
      ROW(SegmentMapEntry, "SegmentMapEntry"),
      ROW(SpillMapEntry, "SpillMapEntry"),
      ROW(SpillMapEntry_FamilyEntry, "SpillMapEntry.FamilyEntry"),
      ROW(SpillKeyEntry, "SpillKeyEntry"),
      ROW(SpillKeyEntry_FamilyValue, "SpillKeyEntry.FamilyValue"),
      ROW(TableAces, "TableAces"),
      ROW(TableAttr, "TableAttr"),
      ROW(DelFidEntry, "DelFidEntry"),
      ROW(ColumnFamilyAttr, "ColumnFamilyAttr"),
      ROW(ColumnFamilyCreateRequest, "ColumnFamilyCreateRequest"),
      ROW(ColumnFamilyCreateResponse, "ColumnFamilyCreateResponse"),
      ROW(ColumnFamilyModifyRequest, "ColumnFamilyModifyRequest"),
      ROW(ColumnFamilyModifyResponse, "ColumnFamilyModifyResponse"),
      ROW(ColumnFamilyDeleteRequest, "ColumnFamilyDeleteRequest"),
      ROW(ColumnFamilyDeleteResponse, "ColumnFamilyDeleteResponse"),
      ROW(ColumnFamilyScanRequest, "ColumnFamilyScanRequest"),
      ROW(ColumnFamilyScanResponse, "ColumnFamilyScanResponse"),
      ROW(AttrModifyRequest, "AttrModifyRequest"),
      ROW(AttrModifyResponse, "AttrModifyResponse"),
      ROW(GetTableSchemaRequest, "GetTableSchemaRequest"),
      ROW(GetTableSchemaResponse, "GetTableSchemaResponse"),
      ROW(ImportSegment, "ImportSegment"),
      ROW(ImportSegmentRequest, "ImportSegmentRequest"),
      ROW(ImportSegmentStatus, "ImportSegmentStatus"),
      ROW(ImportSegmentResponse, "ImportSegmentResponse"),
      ROW(ImportBucketRequest, "ImportBucketRequest"),
      ROW(ImportBucketResponse, "ImportBucketResponse"),
      ROW(GetPartitionSplitsRequest, "GetPartitionSplitsRequest"),
      ROW(GetPartitionSplitsResponse, "GetPartitionSplitsResponse"),
      ROW(InfoRequest, "InfoRequest"),
      ROW(InfoMem, "InfoMem"),
      ROW(InfoTablet, "InfoTablet"),
      ROW(InfoTabletSplit, "InfoTabletSplit"),
      ROW(InfoCidMapCache, "InfoCidMapCache"),
      ROW(InfoValueCache, "InfoValueCache"),
      ROW(InfoArena, "InfoArena"),
      ROW(InfoResponse, "InfoResponse"),
      ROW(KeyMapCookie, "KeyMapCookie"),
      ROW(TestScanRequest, "TestScanRequest"),
      ROW(RawSpillScanRequest, "RawSpillScanRequest"),
      ROW(RawSpillScanResponse, "RawSpillScanResponse"),
      ROW(KeyMapEntry, "KeyMapEntry"),
      ROW(TestScanResponse, "TestScanResponse"),
      ROW(KeyMapScanRequest, "KeyMapScanRequest"),
      ROW(KeyMapScanResponse, "KeyMapScanResponse"),
      ROW(KeyMapScanEntries, "KeyMapScanEntries"),
      ROW(DBRolesCacheRequest, "DBRolesCacheRequest"),
      ROW(DBRolesCacheResponse, "DBRolesCacheResponse"),
      ROW(TedRequest, "TedRequest"),
      ROW(TedEventInfo, "TedEventInfo"),
      ROW(TedResponse, "TedResponse"),
  });
#undef ROW
}

}  // namespace
}  // namespace fs
}  // namespace vorn
