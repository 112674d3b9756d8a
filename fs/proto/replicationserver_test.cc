/*
 * Pins the replication messages' wire contract against literal bytes. One table serialises
 * messages and compares the hex, covering field order, varint width and presence. The other tests
 * mostly go the opposite way, parsing handwritten bytes to check dropped enum values, skipped
 * field numbers, packed lists and missing required fields, while some merge or clear messages.
 * Read the hex as protobuf: a tag is the field number times eight plus the wire type, 0 for a
 * varint and 2 for length-delimited data. The tests share constants but no mutable state.
 */
#include "fs/proto/replicationserver.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

// An int32 is sign-extended to 64 bits before encoding, so -1 takes ten bytes: nine groups of
// seven ones and a last byte for bit 63. The largest uint64 has the same bytes, and the fid-map
// row relies on that.
const char* const kMinus1 = "FF FF FF FF FF FF FF FF FF 01";
// A server whose storage pool has a guid lacking its second word: the
// smallest Server that fails its own initialisation check.
const char* const kBadServer = "06 42 04 12 02 08 01";

// Joins pieces of hex text. An omitted piece still adds its separator, so H("08", kMinus1) ends in
// a space; use the result where extra blanks do not matter.
std::string H(const std::string& a, const std::string& b = "", const std::string& c = "") {
  return a + " " + b + " " + c;
}

TEST(ReplicationSchema, Encodings) {
  CheckEncodings({
      {"dump header request's default written when set",
       [] {
         GetVolumeDumpHeaderRequest r;
         // 100 is also this field's default. Proto2 writes a field because it was set, not because
         // its value differs from the default, so 18 64 must appear.
         r.set_int32_3(100);
         return Wire(r);
       },
       "18 64"},
      {"dump header request text",
       [] {
         GetVolumeDumpHeaderRequest r;
         // 12 is field 2 with wire type 2, 03 the length, and the rest the ASCII codes of the
         // text.
         r.set_string_2("abc");
         return Wire(r);
       },
       "12 03 61 62 63"},
      {"dump header reply",
       [] {
         GetVolumeDumpHeaderResponse r;
         r.set_status(-1);
         r.mutable_volume_dump_file_header();
         r.set_bool_3(true);
         return Wire(r);
       },
       H("08", kMinus1, "12 00 18 01")},
      {"uint32 at its maximum",
       [] {
         VerifyResyncSrcContainerRequest r;
         // Unsigned values are not sign-extended, so the maximum takes five bytes: 28 bits in four
         // groups and the last four bits as 0F. Changing the field to int32 would make the same
         // bit pattern take ten bytes.
         r.set_uint32_1(4294967295u);
         return Wire(r);
       },
       "08 FF FF FF FF 0F"},
      {"ping",
       [] {
         ResyncSessionPingRequest r;
         r.set_uint32_3(3);
         r.set_bool_4(true);
         ResyncSessionPingResponse p;
         p.set_uint32_1(1);
         // Serialisations of separate messages are simply concatenated to share a row. Nothing in
         // the hex marks the border: here the request is 18 03 20 01 and the reply 08 01.
         return Wire(r) + Wire(p);
       },
       "18 03 20 01 08 01"},
      {"version info",
       [] {
         GetVersionInfoRequest q;
         // Both messages use field 2 for their record, so the first 12 00 belongs to the request
         // and the second to the reply.
         q.mutable_vn_hole_message_list();
         GetVersionInfoResponse r;
         r.mutable_container_version_info();
         r.set_uint32_5(5);
         return Wire(q) + Wire(r);
       },
       "12 00 12 00 28 05"},
      {"resync type of a resync request",
       [] {
         DoResyncRequest r;
         // 68 is 13 * 8, so the type sits at field 13 in this request.
         r.set_resync_type(ResyncType_2);
         return Wire(r);
       },
       "68 02"},
      {"resync type of a resync-from request",
       [] {
         DoResyncFromRequest r;
         // The same enum is at field 7 here (38 is 7 * 8), not at 13 as in DoResyncRequest, so the
         // tag of one request cannot be reused for the other.
         r.set_resync_type(ResyncType_3);
         r.set_bool_9(true);
         return Wire(r);
       },
       "38 03 48 01"},
      {"resync request skips field 4",
       [] {
         DoResyncRequest r;
         // 28 is 5 * 8. Were the fields numbered without the gap, this one would be written with
         // the tag 20.
         r.set_uint32_5(1);
         return Wire(r);
       },
       "28 01"},
      {"two-byte tags from field 16",
       [] {
         // A one-byte tag has room for numbers up to 15. Field 16 gives 16 * 8 = 128, written 80
         // 01; field 25 gives 200, written C8 01; BA 01 is 186, field 23 with wire type 2.
         DoResyncRequest a;
         a.set_uint32_16(1);
         DoResyncRequest b;
         b.set_uint32_25(1);
         DoResyncRequest c;
         c.mutable_vn_hole_message_list();
         return Wire(a) + Wire(b) + Wire(c);
       },
       "80 01 01 C8 01 01 BA 01 00"},
      {"resync reply",
       [] {
         DoResyncResponse r;
         // Bit 32 lies in the fifth group of seven, where it is bit 4. So four empty groups, each
         // 80, come before a final 10.
         r.set_uint64_3(uint64_t{1} << 32);
         return Wire(r);
       },
       "18 80 80 80 80 10"},
      {"statuses are sign-extended int32",
       [] {
         DoResyncFromResponse a;
         // A status of zero is written as 08 00 because it was set. The 08 after it already
         // belongs to the second message.
         a.set_status(0);
         ResyncUndoEndResponse b;
         b.set_status(-1);
         return Wire(a) + Wire(b);
       },
       H("08 00 08", kMinus1)},
      {"undo end writes its server after fields 1 to 3",
       [] {
         ResyncUndoEndRequest r;
         // The server is set first but is field 4, tag 22, so it follows field 3, tag 18.
         r.mutable_server();
         r.set_uint32_3(1);
         return Wire(r);
       },
       "18 01 22 00"},
      {"inode fields 15 and 47",
       [] {
         InodeMsg a;
         // 15 * 8 is 120, or 78, the highest number that fits a one-byte tag. 47 * 8 is 376, which
         // is 2 * 128 + 120 and so becomes F8 02.
         a.set_uint64_15(1);
         InodeMsg b;
         b.set_bool_47(true);
         return Wire(a) + Wire(b);
       },
       "78 01 F8 02 01"},
      {"inode enums and text",
       [] {
         InodeMsg i;
         // The subtype is field 43 (D8 02) and the flags field 46 (F0 02), so both come after the
         // text at 27 and the link record at 31, although they are set first.
         i.set_filesubtype(FileSubType_7);
         i.set_delete_flags(DeleteFlagsType_2);
         // The explicit length keeps the zero byte: building the string from the literal alone
         // would stop after the a. On the wire the zero is ordinary content, counted in the length
         // 03.
         i.set_string_27(std::string("a\0b", 3));
         i.mutable_vol_link_attr();
         return Wire(i);
       },
       "DA 01 03 61 00 62 FA 01 00 D8 02 07 F0 02 02"},
      {"file data with its pages",
       [] {
         FileDataMsg f;
         f.set_uint32_4(4);
         // The number 5 appears at two levels: 2A is the page list in the outer message, and the
         // 28 inside it is the page's own bool. The length 02 separates them.
         f.add_file_data_page()->set_bool_5(true);
         f.set_bool_6(true);
         f.set_uint32_17(1);
         return Wire(f);
       },
       "20 04 2A 02 28 01 30 01 88 01 01"},
      {"table data",
       [] {
         TableDataMsg t;
         t.mutable_kvstore_key_3();
         // The count of one matters here too. Without it the string would be empty and the field
         // would be written as 22 00 instead of 22 01 00.
         t.set_bytes_4(std::string("\0", 1));
         t.mutable_kvstore_key_10();
         t.set_bool_12(true);
         return Wire(t);
       },
       "1A 00 22 01 00 52 00 60 01"},
      {"resync record numbers one tag each",
       [] {
         ResyncRecord r;
         // Repeated numbers in proto2 are unpacked unless declared otherwise, so the tag 48 recurs
         // for each value. 300 is 2 * 128 + 44, which gives AC 02.
         r.add_uint32_9(1);
         r.add_uint32_9(2);
         r.add_uint32_9(300);
         return Wire(r);
       },
       "48 01 48 02 48 AC 02"},
      {"resync record with an empty hole list",
       [] {
         ResyncRecord r;
         // An empty hole list that is present differs from an absent one: 3A 00 tells the reader
         // that field 7 was sent.
         r.mutable_resync_vn_hole();
         return Wire(r);
       },
       "3A 00"},
      {"resync record lists and records",
       [] {
         ResyncRecord r;
         r.mutable_orphan_list();
         r.add_inode_allocation_bmap();
         r.add_inode();
         r.add_file_data();
         r.add_table_data();
         r.add_inode_sizes();
         r.mutable_container_version_info();
         // This false differs from the field's default of true, so 50 00 has to reach the wire; a
         // reader that did not find it would see true. Fields 7 and 9, missing from this row, have
         // the rows above.
         r.set_bool_10(false);
         r.mutable_container_max_inum();
         r.mutable_snapshot_list();
         return Wire(r);
       },
       "0A 00 12 00 1A 00 22 00 2A 00 32 00 42 00 50 00 72 00 7A 00"},
      {"hole list elements are space records",
       [] {
         ResyncVnHoleMsg h;
         // The first element is empty yet must be written as 0A 00, or the list would lose an
         // entry. The second has three bytes: tag 32 for field 6, length 01 and the letter x.
         h.add_resync_vn_space();
         h.add_resync_vn_space()->set_bytes_6("x");
         return Wire(h);
       },
       "0A 00 0A 03 32 01 78"},
      {"snapshot list",
       [] {
         SnapshotList s;
         // The number is field 2 and the list field 3, so 10 02 precedes the element, whose two
         // bytes are 08 01.
         s.set_uint32_2(2);
         s.add_snapshot_info()->set_uint32_1(1);
         return Wire(s);
       },
       "10 02 1A 02 08 01"},
      {"resync data reply",
       [] {
         ResyncDataResponse a;
         a.set_status(0);
         ResyncDataResponse b;
         b.set_status(-1);
         return Wire(a) + Wire(b);
       },
       H("08 00 08", kMinus1)},
      {"end request has no field 7",
       [] {
         ResyncEndRequest r;
         // 40 is 8 * 8. A parse of the unused number 7 is checked in UndeclaredNumbersAreSkipped.
         r.set_bool_8(true);
         return Wire(r);
       },
       "40 01"},
      {"end request's signed field",
       [] {
         ResyncEndRequest r;
         // 20 is field 4. Being a signed int32, the value needs the ten-byte form.
         r.set_int32_4(-1);
         return Wire(r);
       },
       H("20", kMinus1)},
      {"data end",
       [] {
         ResyncDataEndRequest r;
         r.set_uint32_1(1);
         r.set_bool_7(true);
         return Wire(r);
       },
       "08 01 38 01"},
      {"resync data request with an empty record, then with an empty key",
       [] {
         ResyncDataRequest a;
         // Two messages, so that each record is seen alone: 32 is field 6 and 42 is field 8.
         a.mutable_resync_record();
         ResyncDataRequest b;
         b.mutable_key();
         return Wire(a) + Wire(b);
       },
       "32 00 42 00"},
      {"undo data: record, then server",
       [] {
         ResyncUndoDataRequest r;
         // The server's number depends on the message: 7 here, 5 in the status request, 4 in the
         // undo end request and 3 in the two resync requests. A tag copied from a sibling message
         // would therefore be wrong.
         r.mutable_server();
         r.mutable_resync_record();
         return Wire(r);
       },
       "32 00 3A 00"},
      {"undo data complete",
       [] {
         ResyncUndoDataCompleteRequest r;
         r.set_int32_1(-1);
         r.set_uint32_6(6);
         return Wire(r);
       },
       H("08", kMinus1, "30 06")},
      {"status request: field 10 takes one byte",
       [] {
         GetResyncStatusAndStartResyncRequest r;
         // 10 * 8 + 2 is 82, or 52 in hex, which still fits one byte.
         r.set_string_10("abc");
         return Wire(r);
       },
       "52 03 61 62 63"},
      {"status request: server before the later fields",
       [] {
         GetResyncStatusAndStartResyncRequest r;
         // The setters run from field 10 down to field 5, the reverse of the wire order. The empty
         // text is still sent, as 52 00, because setting it marks it present.
         r.set_string_10("");
         r.set_bool_7(true);
         r.set_uint32_6(1);
         r.mutable_server();
         return Wire(r);
       },
       "2A 00 30 01 38 01 52 00"},
      {"roll forward",
       [] {
         ResyncRollForwardContainerRequest r;
         r.set_uint32_1(7);
         r.set_bool_3(true);
         // 300 needs two varint bytes, AC 02, while the 7 before it needs one. The tag says
         // nothing about the width; the high bit of AC does.
         r.set_uint32_4(300);
         return Wire(r);
       },
       "08 07 18 01 20 AC 02"},
      {"mirror id",
       [] {
         UpdateMirrorIdRequest q;
         q.set_uint32_3(3);
         UpdateMirrorIdResponse r;
         r.set_status(0);
         return Wire(q) + Wire(r);
       },
       "18 03 08 00"},
      {"dump record",
       [] {
         VolumeDumpFileRecord r;
         // An enum travels as a plain varint of its number, so nothing but the schema
         // distinguishes 08 07 from an integer field holding 7.
         r.set_dump_record_type(DumpRecordType_7);
         r.set_uint32_4(300);
         return Wire(r);
       },
       "08 07 20 AC 02"},
      {"dump footer",
       [] {
         VolumeDumpFileFooter f;
         f.set_string_1("abc");
         return Wire(f);
       },
       "0A 03 61 62 63"},
      {"container dump header",
       [] {
         ContainerDumpFileHeader h;
         h.set_int32_1(-1);
         return Wire(h);
       },
       H("08", kMinus1)},
      {"volume point in number order",
       [] {
         VolumePoint p;
         p.set_string_4("a");
         p.set_int32_3(5);
         return Wire(p);
       },
       "18 05 22 01 61"},
      {"volume point field 10",
       [] {
         VolumePoint p;
         p.set_uint64_10(1);
         return Wire(p);
       },
       "50 01"},
      {"volume point list",
       [] {
         VolumePoint p;
         // Both entries are empty, yet 4A 00 appears twice, since the reader recovers the list's
         // size by counting tags.
         p.add_container_version_info_lists();
         p.add_container_version_info_lists();
         return Wire(p);
       },
       "4A 00 4A 00"},
      {"container version list's records",
       [] {
         ContainerVersionInfoList a;
         a.mutable_container_version_info();
         ContainerVersionInfoList b;
         b.mutable_vn_hole_message_list();
         return Wire(a) + Wire(b);
       },
       "12 00 1A 00"},
      {"create: file type",
       [] {
         DoCreateRequest r;
         // The expected 40 02 fixes two things: the type is field 8, and FTDirectory has the
         // number 2. Renumbering either would change the bytes.
         r.set_filetype(FTDirectory);
         return Wire(r);
       },
       "40 02"},
      {"create: field 15 after the gap",
       [] {
         DoCreateRequest r;
         r.set_uint32_15(1);
         return Wire(r);
       },
       "78 01"},
      {"create: sub-type, the first two-byte tag",
       [] {
         DoCreateRequest r;
         // 16 * 8 is 128, so the tag is 80 01; the last 01 is the number of FSTTable.
         r.set_filesubtype(FSTTable);
         return Wire(r);
       },
       "80 01 01"},
      {"create: field 17",
       [] {
         DoCreateRequest r;
         r.set_bool_17(true);
         return Wire(r);
       },
       "88 01 01"},
      {"create: delete flags",
       [] {
         DoCreateRequest r;
         // A0 01 is 160, or field 20. The last byte is the flag value 3.
         r.set_delete_flags(DeleteFlagsType_3);
         return Wire(r);
       },
       "A0 01 03"},
      {"create: signed field 18",
       [] {
         DoCreateRequest r;
         // The low seven bits of -2 are 1111110, giving FE with the continuation bit. Eight FF
         // bytes and 01 carry the sign extension, so even a small negative number costs ten bytes
         // after the tag 90 01.
         r.set_int32_18(-2);
         return Wire(r);
       },
       "90 01 FE FF FF FF FF FF FF FF FF 01"},
      {"create: the rest",
       [] {
         DoCreateRequest r;
         // The two fids are separate fields, 1 and 9, with tags 0A and 4A. The signed number is
         // field 19, so it closes the row with the two-byte tag 98 01.
         r.mutable_fid();
         r.set_string_3("c");
         r.mutable_sattr();
         r.mutable_creds();
         r.mutable_fid_9();
         r.set_int32_19(1);
         return Wire(r);
       },
       "0A 00 1A 01 63 2A 00 32 00 4A 00 98 01 01"},
      {"delete-unconfirmed: wire order is number order",
       [] {
         DoDeleteUnconfirmedRequest r;
         r.mutable_fid();
         r.mutable_creds();
         // FTKvstore is number 5 in field 3. The same enum is field 8 in the create request, hence
         // the tag 18 here against 40 there.
         r.set_filetype(FTKvstore);
         return Wire(r);
       },
       "0A 00 12 00 18 05"},
      {"delete-unconfirmed: the later fields",
       [] {
         DoDeleteUnconfirmedRequest r;
         // The orphan record is set first but is field 9, so 4A 00 ends the row; fid_4 leads it as
         // 22 00.
         r.mutable_orphan_entry_desc();
         r.set_string_8("b");
         r.mutable_fid_4();
         r.set_uint64_5(5);
         return Wire(r);
       },
       "22 00 28 05 42 01 62 4A 00"},
      {"create and unlink replies",
       [] {
         DoCreateResponse c;
         c.set_status(0);
         c.mutable_fid();
         // The two replies number their attributes differently. In the create reply attr is 3,
         // parent_weak_attr 4 and parent_attr 5; in the unlink reply, which has no fid or attr
         // here, the two parent records are 2 and 3.
         c.mutable_attr();
         c.mutable_parent_weak_attr();
         c.mutable_parent_attr();
         DoUnlinkResponse u;
         u.set_status(0);
         u.mutable_parent_weak_attr();
         u.mutable_parent_attr();
         return Wire(c) + Wire(u);
       },
       "08 00 12 00 1A 00 22 00 2A 00 08 00 12 00 1A 00"},
      {"unlink request",
       [] {
         DoUnlinkRequest r;
         r.mutable_fid_2();
         r.set_string_3("n");
         r.mutable_creds();
         r.set_bool_7(true);
         return Wire(r);
       },
       "12 00 1A 01 6E 2A 00 38 01"},
      {"consume VN",
       [] {
         ConsumeVNRequest r;
         r.set_bool_1(true);
         return Wire(r);
       },
       "08 01"},
      {"fid-map entry",
       [] {
         FidMapEntryRequest r;
         // All 64 bits are ones, the same pattern as a sign-extended -1, so the shared constant
         // fits this unsigned field.
         r.set_uint64_4(~uint64_t{0});
         return Wire(r);
       },
       H("20", kMinus1)},
      {"header-only envelope",
       [] {
         ReplicationOpRequest r;
         r.mutable_header();
         return Wire(r);
       },
       "0A 00"},
      {"envelope writes header and operations in number order",
       [] {
         ReplicationOpRequest r;
         r.mutable_sync_file_and_confirm();
         r.mutable_do_create();
         r.mutable_setattr();
         // The header is set last but is field 1 and leads the bytes. 9A 02 is 282, which is field
         // 35 with wire type 2.
         r.mutable_header();
         return Wire(r);
       },
       "0A 00 12 00 32 00 9A 02 00"},
      {"envelope operations 26 and 34",
       [] {
         ReplicationOpRequest r;
         // D2 01 is 210, or 26 * 8 + 2, and 92 02 is 274, or 34 * 8 + 2. Both are empty records,
         // so the operation is identified by its tag alone.
         r.mutable_abort_restore_and_delete_clone();
         r.mutable_consume_vn();
         return Wire(r);
       },
       "D2 01 00 92 02 00"},
      {"header",
       [] {
         ReplicationOpHeader h;
         h.mutable_fid();
         h.set_bool_8(true);
         // 13 * 8 is 104, written 68, and 0D is the value 13.
         h.set_uint64_13(13);
         return Wire(h);
       },
       "2A 00 40 01 68 0D"},
      {"abort request: one tag byte and a ten-byte varint",
       [] {
         AbortRestoreAndDeleteCloneRequest r;
         r.set_int32_1(-1);
         return Wire(r);
       },
       H("08", kMinus1)},
      {"reply's failure cause is field 30",
       [] {
         ReplicationOpResponse r;
         // F0 01 is 240, or 30 * 8, so the cause follows the end result at field 20 (A2 01)
         // although it is set first.
         r.set_op_failure_cause(OpFailureCause_1);
         r.mutable_resync_end();
         return Wire(r);
       },
       "A2 01 00 F0 01 01"},
      {"reply's scalars",
       [] {
         ReplicationOpResponse r;
         r.set_int32_3(-1);
         r.set_uint64_5(5);
         return Wire(r);
       },
       H("18", kMinus1, "28 05")},
      {"bulk request: the list first",
       [] {
         BulkReplicationOpRequest r;
         r.set_uint32_2(2);
         // The element's two bytes, 0A 00, are an empty header inside the request. The outer 0A is
         // the list and the inner 0A the header; both happen to be field 1 of their own message.
         r.add_requests()->mutable_header();
         r.set_uint64_7(7);
         return Wire(r);
       },
       "0A 02 0A 00 10 02 38 07"},
      {"bulk reply: the list between status and cause",
       [] {
         BulkReplicationOpResponse r;
         // In the bulk reply the cause is field 3, tag 18, not 30 as in a single reply. It
         // therefore lies between the list at 2 and the number at 4.
         r.set_op_failure_cause(OpFailureCause_1);
         r.add_responses();
         r.add_responses();
         r.set_status(0);
         r.set_uint64_4(4);
         return Wire(r);
       },
       "08 00 12 00 12 00 18 01 20 04"},
      {"bulk reply status",
       [] {
         BulkReplicationOpResponse r;
         r.set_status(-1);
         return Wire(r);
       },
       H("08", kMinus1)},
      {"node replacement",
       [] {
         FSReplaceNodeRequest r;
         // The two servers are told apart by number alone, 4 being set before 3 here and written
         // after it.
         r.mutable_server_4();
         r.mutable_server_3();
         r.set_uint64_6(6);
         return Wire(r);
       },
       "1A 00 22 00 30 06"},
      {"version numbers",
       [] {
         CreateVNRequest c;
         c.set_op_type(OpType_2);
         // The fid is field 3 in the create request but 4 in the commit request, so it is written
         // as 1A 00 in the first and 22 00 in the second.
         c.mutable_fid();
         CommitVNRequest m;
         m.set_op_type(OpType_1);
         m.set_uint64_2(5);
         m.mutable_fid();
         return Wire(c) + Wire(m);
       },
       "08 02 1A 00 08 01 10 05 22 00"},
      {"first write",
       [] {
         FirstWriteRequest q;
         q.set_uint64_8(8);
         FirstWriteResponse r;
         r.set_status(0);
         r.set_uint64_7(7);
         // The first 40 08 is the request; the reply starts at 08 00.
         return Wire(q) + Wire(r);
       },
       "40 08 08 00 38 07"},
      {"replication info",
       [] {
         GetReplicationInfoResponse r;
         r.set_status(0);
         r.set_uint32_8(8);
         // The list element stays owned by the reply, and the pointer is used to fill it in place
         // before serialising. Its two empty records take two bytes each, hence the length 04.
         ContainerReplicationInfo* c = r.add_container_replication_info();
         c->mutable_server_5();
         c->add_resync_vn_space();
         return Wire(r);
       },
       "08 00 40 08 4A 04 2A 00 32 00"},
      {"progress request: both lists unpacked",
       [] {
         ContainerResyncProgressInfoRequest r;
         // Two separate lists, fields 1 and 2, with a tag for each number: 08 twice, then 10 once.
         r.add_uint32_1(1);
         r.add_uint32_1(2);
         r.add_uint32_2(3);
         r.mutable_creds();
         return Wire(r);
       },
       "08 01 08 02 10 03 1A 00"},
      {"progress record",
       [] {
         ResyncProgressRecord r;
         // The text is field 7 and comes first as 3A 01 73, although the number at field 9 was set
         // before it.
         r.set_uint32_9(1);
         r.set_string_7("s");
         return Wire(r);
       },
       "3A 01 73 48 01"},
  });
}

TEST(ReplicationSchema, Defaults) {
  // The last argument is what an unset field must read as; the one before it is a different value.
  // Defaults are not sent, so they are part of the contract: a message without int32_3 means 100
  // and a record without bool_10 means true, and changing either would change the meaning of bytes
  // that omit them.
  CheckDefaults({
      VORN_DEFAULT_ROW(GetVolumeDumpHeaderRequest, int32_3, 5, 100),
      VORN_DEFAULT_ROW(DoResyncFromRequest, resync_type, ResyncType_2, ResyncType_1),
      VORN_DEFAULT_ROW(DoResyncRequest, resync_type, ResyncType_3, ResyncType_1),
      VORN_DEFAULT_ROW(ResyncProgressRecord, resync_type, ResyncType_2, ResyncType_1),
      VORN_DEFAULT_ROW(ResyncProgressRecord, resync_progress_status, ResyncProgressStatus_2,
                       ResyncProgressStatus_0),
      VORN_DEFAULT_ROW(ResyncRecord, bool_10, false, true),
      VORN_DEFAULT_ROW(VolumeDumpFileRecord, dump_record_type, DumpRecordType_7, DumpRecordType_1),
      VORN_DEFAULT_ROW(DoCreateRequest, filetype, FTDirectory, FTRegular),
      VORN_DEFAULT_ROW(DoCreateRequest, filesubtype, FSTTable, FileSubType_0),
      VORN_DEFAULT_ROW(DoCreateRequest, delete_flags, DeleteFlagsType_3, DeleteFlagsType_0),
      VORN_DEFAULT_ROW(DoDeleteUnconfirmedRequest, filetype, FTKvstore, FTRegular),
      VORN_DEFAULT_ROW(InodeMsg, filesubtype, FSTTable, FileSubType_0),
      VORN_DEFAULT_ROW(InodeMsg, delete_flags, DeleteFlagsType_1, DeleteFlagsType_0),
      VORN_DEFAULT_ROW(CreateVNRequest, op_type, OpType_2, OpType_1),
      VORN_DEFAULT_ROW(CommitVNRequest, op_type, OpType_2, OpType_1),
      VORN_DEFAULT_ROW(ReplicationOpResponse, op_failure_cause, OpFailureCause_1, OpFailureCause_0),
      VORN_DEFAULT_ROW(BulkReplicationOpResponse, op_failure_cause, OpFailureCause_1,
                       OpFailureCause_0),
  });
}

TEST(ReplicationSchema, EnumValueSets) {
  // The procedure numbers have gaps, so the set is assembled from runs: 1 to 4, 6 to 15, five
  // single numbers, and 51 to 55. The number 5 is deliberately absent from it.
  std::vector<int> procs = Range(1, 4);
  for (int v : Range(6, 15)) procs.push_back(v);
  for (int v : {21, 31, 32, 41, 42}) procs.push_back(v);
  for (int v : Range(51, 55)) procs.push_back(v);
  // 4 + 10 + 5 + 5 is 24. A slip in the list above stops the test here, before the enum itself is
  // compared with it.
  ASSERT_EQ(procs.size(), 24u);
  // Of these five enums, the progress status is the one whose set includes 0; the rest start at 1,
  // so a zero on the wire is out of range for them.
  CheckEnums({
      {"ReplicationProc", ReplicationProc_IsValid, [](int v) { return ReplicationProc_Name(v); },
       Numbered("ReplicationProc", procs)},
      {"ResyncType", ResyncType_IsValid, [](int v) { return ResyncType_Name(v); },
       Numbered("ResyncType", Range(1, 3))},
      {"DumpRecordType", DumpRecordType_IsValid, [](int v) { return DumpRecordType_Name(v); },
       Numbered("DumpRecordType", Range(1, 7))},
      {"OpType", OpType_IsValid, [](int v) { return OpType_Name(v); },
       Numbered("OpType", Range(1, 2))},
      {"ResyncProgressStatus", ResyncProgressStatus_IsValid,
       [](int v) { return ResyncProgressStatus_Name(v); },
       Numbered("ResyncProgressStatus", Range(0, 2))},
  });
}

TEST(ReplicationSchema, EnumValuesOutsideTheirSetAreDropped) {
  DoResyncRequest r;
  // 68 04 is field 13 with a type one past the last, 3. Proto2 puts such a number with the unknown
  // fields, so the parse succeeds, the type stays unset, and 08 01 after it is read normally.
  ASSERT_TRUE(r.ParseFromString(Unhex("68 04 08 01")));
  EXPECT_FALSE(r.has_resync_type());
  EXPECT_EQ(r.resync_type(), ResyncType_1);
  EXPECT_EQ(r.uint32_1(), 1u);

  InodeMsg i;
  // A subtype of 8 and a flag value of 4 are both outside their sets, and both fields are dropped
  // from one message.
  ASSERT_TRUE(i.ParseFromString(Unhex("D8 02 08 F0 02 04")));
  EXPECT_FALSE(i.has_filesubtype());
  EXPECT_FALSE(i.has_delete_flags());
  // ParseFromString clears the message first, so nothing is carried over from the parse above.
  // Subtype 15 is accepted although 8 is not: the set has a gap, and a simple upper bound would
  // not describe it.
  ASSERT_TRUE(i.ParseFromString(Unhex("D8 02 0F F0 02 03")));
  EXPECT_EQ(i.filesubtype(), 15);
  EXPECT_EQ(i.delete_flags(), DeleteFlagsType_3);

  VolumeDumpFileRecord v;
  // 8 and 0 lie just outside the set of 1 to 7. The zero matters because an enum without a zero
  // value still reads as its default, 1, when the field is dropped.
  for (const char* bad : {"08 08", "08 00"}) {
    ASSERT_TRUE(v.ParseFromString(Unhex(bad)));
    EXPECT_FALSE(v.has_dump_record_type());
    EXPECT_EQ(v.dump_record_type(), DumpRecordType_1);
  }
  // A later invalid value leaves the earlier one.
  ASSERT_TRUE(v.ParseFromString(Unhex("08 03 10 05 08 09")));
  // The bytes give 3, then field 2, then 9. The invalid 9 goes to the unknown fields and does not
  // count as the last occurrence, so 3 stands.
  EXPECT_EQ(v.dump_record_type(), DumpRecordType_3);
  EXPECT_EQ(v.uint32_2(), 5u);

  DoCreateRequest c;
  // Three invalid enums in one message: flags 4 at field 20, type 13 at field 8 and subtype 8 at
  // field 16. Dropping one must not disturb the parsing of the next.
  ASSERT_TRUE(c.ParseFromString(Unhex("A0 01 04 40 0D 80 01 08")));
  EXPECT_FALSE(c.has_delete_flags() || c.has_filetype() || c.has_filesubtype());
  EXPECT_EQ(c.filetype(), FTRegular);

  ReplicationOpResponse o;
  // F0 01 02 is field 30 with the value 2, outside the set. The field after it has the lower
  // number 1, which a parser accepts, as wire order is free when reading.
  ASSERT_TRUE(o.ParseFromString(Unhex("F0 01 02 08 01")));
  EXPECT_FALSE(o.has_op_failure_cause());
  EXPECT_EQ(o.uint64_1(), 1u);
  BulkReplicationOpResponse b;
  // The value 2 is dropped at field 3; the next parse shows that 1 at the same place is kept.
  ASSERT_TRUE(b.ParseFromString(Unhex("18 02")));
  EXPECT_FALSE(b.has_op_failure_cause());
  ASSERT_TRUE(b.ParseFromString(Unhex("18 01")));
  EXPECT_EQ(b.op_failure_cause(), OpFailureCause_1);

  ResyncProgressRecord p;
  // 08 00 supplies the required progress status, whose set includes 0. Without it ParseFromString
  // would return false and the type at field 5 could not be judged. The types 0 and 4 lie on
  // either side of the valid 1 to 3.
  for (const char* bad : {"08 00 28 00", "08 00 28 04"}) {
    ASSERT_TRUE(p.ParseFromString(Unhex(bad)));
    EXPECT_FALSE(p.has_resync_type());
    EXPECT_EQ(p.resync_type(), ResyncType_1);
  }
}

TEST(ReplicationSchema, UndeclaredNumbersAreSkipped) {
  DoResyncRequest r;
  // 20 is field 4, which this request does not declare. The checks look at declared fields to show
  // that the value did not land in one of them.
  ASSERT_TRUE(r.ParseFromString(Unhex("20 01")));
  EXPECT_FALSE(r.has_uint32_5() || r.has_uint32_2());
  ResyncEndRequest e;
  // 38 is field 7, so its neighbours 6 and 8 must both stay unset.
  ASSERT_TRUE(e.ParseFromString(Unhex("38 01")));
  EXPECT_FALSE(e.has_bool_6() || e.has_bool_8());
  GetResyncStatusAndStartResyncRequest s;
  // 40 and 48 are fields 8 and 9, the gap between bool_7 and string_10.
  ASSERT_TRUE(s.ParseFromString(Unhex("40 01 48 01")));
  EXPECT_FALSE(s.has_bool_7() || s.has_string_10());
  DoCreateRequest c;
  // 68 and 70 are fields 13 and 14, between bool_12 and uint32_15.
  ASSERT_TRUE(c.ParseFromString(Unhex("68 01 70 01")));
  EXPECT_FALSE(c.has_bool_12() || c.has_uint32_15());
  // Numbers 36 to 40 of an inode are skipped and the fields after them read.
  InodeMsg i;
  // A0 02 01 is field 36 as a varint, C2 02 01 61 is field 40 holding one byte of data, and C8 02
  // 01 is field 41. The parser must use the wire type to find the end of each skipped value, or
  // field 41 would be misread.
  ASSERT_TRUE(i.ParseFromString(Unhex("A0 02 01 C2 02 01 61 C8 02 01")));
  EXPECT_TRUE(i.bool_41());
  EXPECT_TRUE(i.has_bool_41());
  // Fields 22 to 29 of an operation reply.
  ReplicationOpResponse o;
  // B2 01 00 is field 22 with no content and E8 01 05 is field 29 as a varint. A8 01 01 is field
  // 21, also as a varint, and the roll-forward result must stay unset after it.
  ASSERT_TRUE(o.ParseFromString(Unhex("B2 01 00 E8 01 05 A8 01 01")));
  EXPECT_FALSE(o.has_resync_roll_forward_container());
  EXPECT_EQ(o.uint32_2(), 0u);
}

// A message is initialised when its own required fields are set and each submessage present, list
// elements included, is initialised too. An absent submessage is not examined: an empty node
// replacement passes, while one holding a bad server fails.
TEST(ReplicationSchema, RequiredFieldsAndTheirChains) {
  // The copy makes "1A " + bad_server a string concatenation; two C strings cannot be added. The
  // lambdas that use it capture their own copy.
  const std::string bad_server = kBadServer;
  // Rows give the bytes, a factory for the message and whether it should be initialised. For bad
  // resync data, 82 01 08 opens field 16, 32 06 the record, 1A 04 an inode and 6A 02 a time with
  // just 08 01. The time lacks its second field, and that fails the envelope four levels up. A
  // required enum with an invalid number, such as op type 3, is dropped and so counts as missing.
  CheckInit({
      {"resync-from reply without status", [] { return std::string(); },
       Make<DoResyncFromResponse>(), false},
      {"resync-from reply", [] { return Unhex("08 00"); }, Make<DoResyncFromResponse>(), true},
      {"resync reply without status", [] { return Unhex("18 80 80 80 80 10"); },
       Make<DoResyncResponse>(), false},
      {"undo end reply", [] { return std::string(); }, Make<ResyncUndoEndResponse>(), false},
      {"verify reply needs nothing", [] { return std::string(); },
       Make<VerifyResyncSrcContainerResponse>(), true},
      {"ping reply", [] { return std::string(); }, Make<ResyncSessionPingResponse>(), true},
      {"dump header reply", [] { return std::string(); }, Make<GetVolumeDumpHeaderResponse>(),
       true},
      {"version info reply", [] { return std::string(); }, Make<GetVersionInfoResponse>(), true},
      {"resync request with an empty server", [] { return Unhex("1A 00"); },
       Make<DoResyncRequest>(), true},
      {"resync request with a bad server", [=] { return Unhex("1A " + bad_server); },
       Make<DoResyncRequest>(), false},
      {"resync-from request with a bad server", [=] { return Unhex("1A " + bad_server); },
       Make<DoResyncFromRequest>(), false},
      {"undo end request with a bad server", [=] { return Unhex("22 " + bad_server); },
       Make<ResyncUndoEndRequest>(), false},
      {"inode with half a time", [] { return Unhex("6A 02 08 01"); }, Make<InodeMsg>(), false},
      {"inode with a whole time", [] { return Unhex("6A 04 08 01 10 02"); }, Make<InodeMsg>(),
       true},
      {"inode with half a second time", [] { return Unhex("72 02 10 01"); }, Make<InodeMsg>(),
       false},
      {"record with a bad inode", [] { return Unhex("1A 00 1A 04 6A 02 08 01"); },
       Make<ResyncRecord>(), false},
      {"record with good inodes", [] { return Unhex("1A 00 48 01 4A 01 02"); },
       Make<ResyncRecord>(), true},
      {"undo data with a bad record", [] { return Unhex("32 06 1A 04 6A 02 08 01"); },
       Make<ResyncUndoDataRequest>(), false},
      {"undo data with a bad server", [=] { return Unhex("3A " + bad_server); },
       Make<ResyncUndoDataRequest>(), false},
      {"resync data with a bad record", [] { return Unhex("32 06 1A 04 6A 02 08 01"); },
       Make<ResyncDataRequest>(), false},
      {"resync data with an empty key", [] { return Unhex("42 00"); }, Make<ResyncDataRequest>(),
       true},
      {"undo complete without field 1", [] { return Unhex("10 01 18 01 20 01 28 01 30 01"); },
       Make<ResyncUndoDataCompleteRequest>(), false},
      {"undo complete", [] { return Unhex("08 00"); }, Make<ResyncUndoDataCompleteRequest>(), true},
      {"undo data reply", [] { return std::string(); }, Make<ResyncUndoDataResponse>(), false},
      {"undo complete reply", [] { return std::string(); }, Make<ResyncUndoDataCompleteResponse>(),
       false},
      {"resync data reply", [] { return std::string(); }, Make<ResyncDataResponse>(), false},
      {"data end reply", [] { return std::string(); }, Make<ResyncDataEndResponse>(), false},
      {"end reply's status is optional", [] { return std::string(); }, Make<ResyncEndResponse>(),
       true},
      {"roll-forward reply", [] { return std::string(); },
       Make<ResyncRollForwardContainerResponse>(), false},
      {"status reply", [] { return std::string(); }, Make<GetResyncStatusAndStartResyncResponse>(),
       true},
      {"mirror id reply", [] { return std::string(); }, Make<UpdateMirrorIdResponse>(), true},
      {"status request with a bad server", [=] { return Unhex("2A " + bad_server); },
       Make<GetResyncStatusAndStartResyncRequest>(), false},
      {"create reply", [] { return Unhex("08 00"); }, Make<DoCreateResponse>(), true},
      {"create reply without status", [] { return Unhex("12 00"); }, Make<DoCreateResponse>(),
       false},
      {"create reply with a bad attribute", [] { return Unhex("08 00 1A 04 72 02 08 01"); },
       Make<DoCreateResponse>(), false},
      {"create reply with a bad parent attribute", [] { return Unhex("08 00 2A 04 72 02 08 01"); },
       Make<DoCreateResponse>(), false},
      {"unlink reply with a bad parent attribute", [] { return Unhex("08 00 1A 04 72 02 08 01"); },
       Make<DoUnlinkResponse>(), false},
      {"delete-unconfirmed reply", [] { return std::string(); },
       Make<DoDeleteUnconfirmedResponse>(), false},
      {"fid-map reply", [] { return std::string(); }, Make<FidMapEntryResponse>(), false},
      {"create request with a bad attribute set", [] { return Unhex("2A 04 32 02 08 01"); },
       Make<DoCreateRequest>(), false},
      {"envelope without header", [] { return Unhex("3A 00"); }, Make<ReplicationOpRequest>(),
       false},
      {"envelope with its header", [] { return Unhex("0A 00 3A 00 92 02 00"); },
       Make<ReplicationOpRequest>(), true},
      {"envelope whose header has half a time", [] { return Unhex("0A 04 22 02 08 01"); },
       Make<ReplicationOpRequest>(), false},
      {"envelope with a bad create", [] { return Unhex("0A 00 32 06 2A 04 32 02 08 01"); },
       Make<ReplicationOpRequest>(), false},
      {"envelope with a bad resync-from", [=] { return Unhex("0A 00 7A 08 1A " + bad_server); },
       Make<ReplicationOpRequest>(), false},
      {"envelope with bad resync data",
       [] { return Unhex("0A 00 82 01 08 32 06 1A 04 6A 02 08 01"); }, Make<ReplicationOpRequest>(),
       false},
      {"empty operation reply", [] { return std::string(); }, Make<ReplicationOpResponse>(), true},
      {"reply with an empty end result", [] { return Unhex("A2 01 00"); },
       Make<ReplicationOpResponse>(), true},
      {"reply with a create result lacking status", [] { return Unhex("4A 00"); },
       Make<ReplicationOpResponse>(), false},
      {"reply with a resync-from result lacking status", [] { return Unhex("8A 01 00"); },
       Make<ReplicationOpResponse>(), false},
      {"bulk request whose second element lacks its header",
       [] { return Unhex("0A 02 0A 00 0A 00"); }, Make<BulkReplicationOpRequest>(), false},
      {"bulk request", [] { return Unhex("0A 02 0A 00 0A 02 0A 00"); },
       Make<BulkReplicationOpRequest>(), true},
      {"bulk reply with a bad element", [] { return Unhex("12 02 4A 00"); },
       Make<BulkReplicationOpResponse>(), false},
      {"empty bulk reply", [] { return std::string(); }, Make<BulkReplicationOpResponse>(), true},
      {"node replacement, empty", [] { return std::string(); }, Make<FSReplaceNodeRequest>(), true},
      {"node replacement with a bad server", [=] { return Unhex("22 " + bad_server); },
       Make<FSReplaceNodeRequest>(), false},
      {"node replacement reply", [] { return std::string(); }, Make<FSReplaceNodeResponse>(),
       false},
      {"create VN: op type never set", [] { return Unhex("10 05"); }, Make<CreateVNRequest>(),
       false},
      {"create VN: op type dropped", [] { return Unhex("08 03"); }, Make<CreateVNRequest>(), false},
      {"create VN", [] { return Unhex("08 01"); }, Make<CreateVNRequest>(), true},
      {"commit VN without field 2", [] { return Unhex("08 01"); }, Make<CommitVNRequest>(), false},
      {"commit VN", [] { return Unhex("08 02 10 05"); }, Make<CommitVNRequest>(), true},
      {"VN replies", [] { return std::string(); }, Make<CreateVNResponse>(), false},
      {"commit reply", [] { return Unhex("08 00"); }, Make<CommitVNResponse>(), true},
      {"first write", [] { return std::string(); }, Make<FirstWriteRequest>(), true},
      {"first write reply", [] { return std::string(); }, Make<FirstWriteResponse>(), false},
      {"replication info reply", [] { return Unhex("08 00 4A 02 32 00"); },
       Make<GetReplicationInfoResponse>(), true},
      {"replication info reply with a bad server",
       [=] { return Unhex("08 00 4A 08 22 " + bad_server); }, Make<GetReplicationInfoResponse>(),
       false},
      {"progress reply with a dropped status", [] { return Unhex("08 00 12 02 08 03"); },
       Make<ContainerResyncProgressInfoResponse>(), false},
      {"progress reply", [] { return Unhex("08 00 12 02 08 02"); },
       Make<ContainerResyncProgressInfoResponse>(), true},
      {"progress record with only field 9", [] { return Unhex("48 01"); },
       Make<ResyncProgressRecord>(), false},
  });
}

TEST(ReplicationSchema, RepeatedNumbersReadPackedWriteUnpacked) {
  ResyncRecord r;
  // 4A is field 9 again, but with wire type 2: four bytes holding 1, 2 and 300. The parser accepts
  // this packed form, and writing follows the schema's unpacked one, so the bytes change while the
  // values do not.
  ASSERT_TRUE(r.ParseFromString(Unhex("4A 04 01 02 AC 02")));
  EXPECT_EQ(Hex(Wire(r)), "48 01 48 02 48 AC 02");
  // Single and packed occurrences may be mixed in one message; their values join in wire order.
  // The list starts empty because parsing clears the earlier content.
  ASSERT_TRUE(r.ParseFromString(Unhex("48 07 4A 02 01 02 48 03")));
  EXPECT_EQ(std::vector<uint32_t>(r.uint32_9().begin(), r.uint32_9().end()),
            (std::vector<uint32_t>{7, 1, 2, 3}));
  // The length promises five bytes but two follow, so the parse must fail rather than keep a
  // shortened list.
  EXPECT_FALSE(r.ParseFromString(Unhex("4A 05 01 02")));

  ContainerResyncProgressInfoRequest q;
  ASSERT_TRUE(q.ParseFromString(Unhex("0A 03 01 02 03")));
  EXPECT_EQ(Hex(Wire(q)), "08 01 08 02 08 03");
}

TEST(ReplicationSchema, MergesAppendLists) {
  ResyncRecord a, b;
  // The letters give the expected order after the merge, B, C, A: elements of the source go behind
  // those of the target and are not sorted.
  a.add_inode()->set_uint32_1(2);  // B
  a.add_inode()->set_uint32_1(3);  // C
  b.add_inode()->set_uint32_1(1);  // A
  // Both sides have a snapshot list, so the two are merged as messages: the inner lists are joined
  // and the number 5, set on the source alone, is taken over.
  a.mutable_snapshot_list()->add_snapshot_info()->set_uint32_1(10);
  b.mutable_snapshot_list()->add_snapshot_info()->set_uint32_1(11);
  b.mutable_snapshot_list()->set_uint32_2(5);
  a.MergeFrom(b);
  ASSERT_EQ(a.inode_size(), 3);
  EXPECT_EQ(a.inode(2).uint32_1(), 1u);
  ASSERT_EQ(a.snapshot_list().snapshot_info_size(), 2);
  EXPECT_EQ(a.snapshot_list().snapshot_info(1).uint32_1(), 11u);
  EXPECT_EQ(a.snapshot_list().uint32_2(), 5u);

  ContainerResyncProgressInfoRequest x, y;
  // 3 stays ahead of the appended 1 and 2, which shows that number lists keep their order as well.
  x.add_uint32_1(3);
  y.add_uint32_1(1);
  y.add_uint32_1(2);
  x.MergeFrom(y);
  EXPECT_EQ(Hex(Wire(x)), "08 03 08 01 08 02");

  FileDataMsg three, two;
  // Pages are numbered 0 to 2 and 3 to 4, so after merging, page i must hold i. The round trip
  // through bytes checks that the order survives writing and reading too.
  for (int i = 0; i < 3; ++i) three.add_file_data_page()->set_uint32_1(i);
  for (int i = 3; i < 5; ++i) two.add_file_data_page()->set_uint32_1(i);
  three.MergeFrom(two);
  FileDataMsg back;
  ASSERT_TRUE(back.ParseFromString(Wire(three)));
  ASSERT_EQ(back.file_data_page_size(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(back.file_data_page(i).uint32_1(), uint32_t(i));

  DoResyncRequest target, source;
  // The server is set on the target alone and must outlive the merge. The source's hole list is
  // empty but present, and presence is enough for the target to gain one.
  target.mutable_server()->set_topology("/r");
  source.mutable_vn_hole_message_list();
  target.MergeFrom(source);
  EXPECT_TRUE(target.has_server());
  EXPECT_TRUE(target.has_vn_hole_message_list());

  // Only field 3 of the source is present: only field 3 of the target changes.
  ResyncSessionPingRequest t, s;
  t.set_uint32_1(1);
  s.set_uint32_3(3);
  t.MergeFrom(s);
  EXPECT_EQ(Hex(Wire(t)), "08 01 18 03");
}

TEST(ReplicationSchema, ListsKeepWireOrderAcrossOtherFields) {
  BulkReplicationOpResponse r;
  // Two list elements, 12 02 each, are split by the cause, 18 01. Occurrences of a repeated field
  // need not be adjacent.
  ASSERT_TRUE(r.ParseFromString(Unhex("12 02 08 01 18 01 12 02 08 02")));
  ASSERT_EQ(r.responses_size(), 2);
  EXPECT_EQ(r.responses(0).uint64_1(), 1u);
  EXPECT_EQ(r.responses(1).uint64_1(), 2u);
  // Writing groups the elements and puts the cause after them. A parsed and rewritten message can
  // thus differ from its input in bytes, so compare contents rather than raw input.
  EXPECT_EQ(Hex(Wire(r)), "12 02 08 01 12 02 08 02 18 01");

  // Header and footer of a container dump exchange their bytes.
  ContainerDumpFileHeader h;
  // The two types agree on fields 1 and 2, so bytes written as one parse as the other. Renumbering
  // either message alone would break this.
  h.set_int32_1(-1);
  h.set_int32_2(2);
  ContainerDumpFileFooter f;
  ASSERT_TRUE(f.ParseFromString(Wire(h)));
  EXPECT_EQ(f.int32_1(), -1);
  EXPECT_EQ(f.int32_2(), 2);
}

TEST(ReplicationSchema, UnsetMessagesReadAsDefaults) {
  ResyncRecord r;
  EXPECT_FALSE(r.has_snapshot_list());
  // Reading an unset message returns the default instance, whose list is empty, and adds nothing
  // to the record.
  EXPECT_EQ(r.snapshot_list().snapshot_info_size(), 0);
  // By contrast, asking for the mutable record creates it, even though nothing is written into it.
  r.mutable_orphan_list();
  EXPECT_TRUE(r.has_orphan_list());
  // The value is true while the field is unset, so a caller that must know whether it was sent has
  // to ask has_bool_10.
  EXPECT_TRUE(r.bool_10());
  // 50 00 is field 10 with an explicit false, which now counts as present and overrides the
  // default.
  ASSERT_TRUE(r.ParseFromString(Unhex("50 00")));
  EXPECT_TRUE(r.has_bool_10());
  EXPECT_FALSE(r.bool_10());
  // Clear restores the declared default, true, rather than zero, and removes presence, so nothing
  // is left to write.
  r.Clear();
  EXPECT_TRUE(r.bool_10());
  EXPECT_FALSE(r.has_bool_10());
  EXPECT_EQ(Wire(r), "");
}

TEST(ReplicationSchema, TypeNames) {
// Builds the instance pointer and the expected name from one token: #M turns the type into text,
// which joins the package prefix as adjacent literals. The default instances have static lifetime,
// so keeping pointers to them is fine.
#define ROW(M) {&M::default_instance(), "vorn.fs." #M}
  // The names include the package, so renaming a message or moving it to another package fails
  // here even when its bytes stay the same. A newly added message is checked once it has a row.
  CheckTypeNames({
      ROW(VerifyResyncSrcContainerRequest),
      ROW(VerifyResyncSrcContainerResponse),
      ROW(ResyncSessionPingRequest),
      ROW(ResyncSessionPingResponse),
      ROW(GetVolumeDumpHeaderRequest),
      ROW(GetVolumeDumpHeaderResponse),
      ROW(GetVersionInfoRequest),
      ROW(GetVersionInfoResponse),
      ROW(DoResyncFromRequest),
      ROW(DoResyncFromResponse),
      ROW(DoResyncRequest),
      ROW(DoResyncResponse),
      ROW(ResyncUndoEndRequest),
      ROW(ResyncUndoEndResponse),
      ROW(InodeAllocationBmapMsg),
      ROW(InodeMsg),
      ROW(InodeSizeMsg),
      ROW(FileDataPage),
      ROW(FileDataMsg),
      ROW(TableDataMsg),
      ROW(ResyncVnHole),
      ROW(ResyncVnSpaceMsg),
      ROW(ResyncVnHoleMsg),
      ROW(ContainerMaxInumMsg),
      ROW(SnapshotInfo),
      ROW(SnapshotList),
      ROW(ResyncRecord),
      ROW(ResyncUndoDataRequest),
      ROW(ResyncUndoDataResponse),
      ROW(ResyncUndoDataCompleteRequest),
      ROW(ResyncUndoDataCompleteResponse),
      ROW(ResyncDataRequest),
      ROW(ResyncDataResponse),
      ROW(ResyncDataEndRequest),
      ROW(ResyncDataEndResponse),
      ROW(ResyncEndRequest),
      ROW(ResyncEndResponse),
      ROW(ResyncRollForwardContainerRequest),
      ROW(ResyncRollForwardContainerResponse),
      ROW(GetResyncStatusAndStartResyncRequest),
      ROW(GetResyncStatusAndStartResyncResponse),
      ROW(UpdateMirrorIdRequest),
      ROW(UpdateMirrorIdResponse),
      ROW(VolumeDumpFileRecord),
      ROW(VolumeDumpFileFooter),
      ROW(ContainerDumpFileHeader),
      ROW(ContainerDumpFileFooter),
      ROW(VolumePoint),
      ROW(ContainerVersionInfoList),
      ROW(DoCreateRequest),
      ROW(DoCreateResponse),
      ROW(DoUnlinkRequest),
      ROW(DoUnlinkResponse),
      ROW(DoDeleteUnconfirmedRequest),
      ROW(DoDeleteUnconfirmedResponse),
      ROW(FidMapEntryRequest),
      ROW(FidMapEntryResponse),
      ROW(ConsumeVNRequest),
      ROW(ReplicationOpHeader),
      ROW(ReplicationOpRequest),
      ROW(AbortRestoreAndDeleteCloneRequest),
      ROW(ReplicationOpResponse),
      ROW(BulkReplicationOpRequest),
      ROW(BulkReplicationOpResponse),
      ROW(FSReplaceNodeRequest),
      ROW(FSReplaceNodeResponse),
      ROW(CreateVNRequest),
      ROW(CreateVNResponse),
      ROW(CommitVNRequest),
      ROW(CommitVNResponse),
      ROW(FirstWriteRequest),
      ROW(FirstWriteResponse),
      ROW(GetReplicationInfoRequest),
      ROW(ContainerReplicationInfo),
      ROW(GetReplicationInfoResponse),
      ROW(ContainerResyncProgressInfoRequest),
      ROW(ResyncProgressRecord),
      ROW(ContainerResyncProgressInfoResponse),
  });
#undef ROW
}

}  // namespace
}  // namespace fs
}  // namespace vorn
