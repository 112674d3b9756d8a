/*
 * Pins the wire format and the protobuf behaviour of the volume dump messages. Each encoding row
 * pairs a lambda that fills and serializes one message with the bytes expected in hex, so a
 * changed field number or type shows up as a byte difference. The other tests cover required
 * fields, reads of absent parts, mismatched input, merging and full type names.
 */
#include "fs/proto/volumemirrorcommon.pb.h"

#include <gtest/gtest.h>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

TEST(VolumeMirrorCommonSchema, Encodings) {
  CheckEncodings({
      {"header fields 16 to 18 take two-byte keys",
       [] {
         // A key is the field number times 8 plus the wire type, written as a varint: 16 gives
         // 128, which needs more than seven bits and becomes 80 01. Field 18 is a nested message,
         // hence 92 01, length 3, then its own bytes.
         VolumeDumpFileHeaderFixed h;
         h.set_value_16(1);
         h.set_value_17(2);
         h.mutable_feature_list()->add_features("a");
         return Wire(h);
       },
       "80 01 01 88 01 02 92 01 03 0A 01 61"},
      {"header fields 1 to 15, one-byte keys; int32 negative is ten bytes",
       [] {
         VolumeDumpFileHeaderFixed h;
         // A negative int32 is sign-extended to 64 bits before encoding, which is why it takes ten
         // bytes instead of five.
         h.set_value_1(-1);
         h.set_text_2("b");
         h.set_value_14(14);
         h.set_value_15(15);
         return Wire(h);
       },
       "08 FF FF FF FF FF FF FF FF FF 01 12 01 62 70 0E 78 0F"},
      {"header strings and numbers in between",
       [] {
         VolumeDumpFileHeaderFixed h;
         h.set_text_3("");
         h.set_value_4(4);
         h.set_text_5("");
         h.set_text_6("");
         h.set_value_7(7);
         h.set_text_8("");
         h.set_text_9("");
         h.set_value_10(10);
         // All 64 bits set give nine groups of seven bits and one last bit, the same bytes as a
         // signed -1.
         h.set_value_11(~0ull);
         h.set_text_12("");
         h.set_text_13("");
         return Wire(h);
       },
       "1A 00 20 04 2A 00 32 00 38 07 42 00 4A 00 50 0A "
       "58 FF FF FF FF FF FF FF FF FF 01 62 00 6A 00"},
      {"version record: six uint64 then a uint32",
       [] {
         ContainerVersionInfoMsg v;
         v.set_value_1(~0ull);
         v.set_value_6(6);
         // As a uint32 this takes five bytes: four groups of seven bits, then the remaining four
         // bits as 0F. A signed field holding -1 would take ten.
         v.set_value_7(~0u);
         return Wire(v);
       },
       "08 FF FF FF FF FF FF FF FF FF 01 30 06 38 FF FF FF FF 0F"},
      {"hole list, key 0A per entry",
       [] {
         VnHoleMessageList l;
         l.add_vn_hole_messages()->set_value_5(5);
         // The outer length 05 covers the nested key 32, its length 03 and the three bytes of the
         // text field.
         l.add_vn_hole_messages()->mutable_vn_hole_entry_info()->set_text_1("x");
         return Wire(l);
       },
       "0A 02 28 05 0A 05 32 03 0A 01 78"},
      {"hole entry",
       [] {
         VnHoleEntryInfo e;
         e.set_value_2(2);
         return Wire(e);
       },
       "10 02"},
      {"dump header, container lists under key 12",
       [] {
         VolumeDumpFileHeader h;
         // The entry length 0B is 11: one key byte and the ten bytes of -2.
         h.add_volume_dump_container_lists()->set_value_2(-2);
         h.add_volume_dump_container_lists()->set_flag_5(true);
         return Wire(h);
       },
       "12 0B 10 FE FF FF FF FF FF FF FF FF 01 12 02 28 01"},
      {"container list: two version records, each its own field",
       [] {
         VolumeDumpContainerList c;
         c.set_value_1(1);
         // Calling the mutable accessor is enough to mark a submessage present, so it is written
         // as 22 00. Field 4 is touched before field 3 here, yet the bytes follow field numbers,
         // not call order.
         c.mutable_container_version_info_msg_4();
         c.mutable_container_version_info_msg()->set_value_7(7);
         c.mutable_vn_hole_message_list();
         return Wire(c);
       },
       "08 01 1A 02 38 07 22 00 32 00"},
      {"version list, key 0A per entry",
       [] {
         VolumeContainerVersionList l;
         VolumeContainerVersion* v = l.add_volume_container_versions();
         v->set_value_1(-1);
         v->mutable_container_version_info_msg();
         return Wire(l);
       },
       "0A 0D 08 FF FF FF FF FF FF FF FF FF 01 12 00"},
  });
}

TEST(VolumeMirrorCommonSchema, NothingIsRequired) {
  // Each message type needs its own row, because protobuf looks for missing required fields only
  // in submessages that are present.
  CheckInit({
      {"version record", [] { return std::string(); }, Make<ContainerVersionInfoMsg>(), true},
      {"hole entry", [] { return std::string(); }, Make<VnHoleEntryInfo>(), true},
      {"hole", [] { return std::string(); }, Make<VnHoleMessage>(), true},
      {"hole list", [] { return std::string(); }, Make<VnHoleMessageList>(), true},
      {"container list", [] { return std::string(); }, Make<VolumeDumpContainerList>(), true},
      {"header fixed part", [] { return std::string(); }, Make<VolumeDumpFileHeaderFixed>(), true},
      {"header", [] { return std::string(); }, Make<VolumeDumpFileHeader>(), true},
      {"version list", [] { return std::string(); }, Make<VolumeContainerVersionList>(), true},
      {"version", [] { return std::string(); }, Make<VolumeContainerVersion>(), true},
  });
}

TEST(VolumeMirrorCommonSchema, AbsentPartsReadAsDefaultsAndAreNotWritten) {
  VolumeDumpFileHeader h;
  h.add_volume_dump_container_lists();
  EXPECT_FALSE(h.has_volume_dump_file_header_fixed());
  // Reading through an unset submessage yields its default instance and does not create it; the 12
  // 00 below holds just the added list entry.
  EXPECT_EQ(h.volume_dump_file_header_fixed().value_1(), 0);
  EXPECT_EQ(h.volume_dump_file_header_fixed().feature_list().features_size(), 0);
  EXPECT_EQ(Hex(Wire(h)), "12 00");

  // A known number with the wrong wire type, or an unknown number, is not
  // read as a field.
  ContainerVersionInfoMsg v;
  // 0A 01 00 is field 1 as a length-delimited value although it is a varint field, 40 05 is the
  // unknown field 8, and 38 03 sets field 7 to 3. Parsing still succeeds.
  ASSERT_TRUE(v.ParseFromString(Unhex("0A 01 00 40 05 38 03")));
  EXPECT_FALSE(v.has_value_1());
  EXPECT_EQ(v.value_7(), 3u);

  // Merging appends list entries after the present ones.
  VnHoleMessageList a, b;
  a.add_vn_hole_messages()->set_value_1(1);
  b.add_vn_hole_messages()->set_value_1(2);
  a.MergeFrom(b);
  ASSERT_EQ(a.vn_hole_messages_size(), 2);
  EXPECT_EQ(a.vn_hole_messages(1).value_1(), 2u);
}

TEST(VolumeMirrorCommonSchema, TypeNames) {
  // The full name includes the proto package, so renaming the package or the message breaks this
  // check.
  CheckTypeNames({{&VolumeDumpFileHeader::default_instance(), "vorn.fs.VolumeDumpFileHeader"},
                  {&VnHoleMessageList::default_instance(), "vorn.fs.VnHoleMessageList"}});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
