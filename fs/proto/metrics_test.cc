/*
 * Fixes the wire form of the metrics messages, mostly through tables that pair a message built by
 * its setters with the expected hex bytes. The other tests check which messages count as complete,
 * how parsing treats numbers the schema does not use, and how merging combines two messages. The
 * encodings matter most at the edges: two-byte tags, negative numbers, and values that are zero or
 * empty but set.
 */
#include "fs/proto/metrics.pb.h"

#include <gtest/gtest.h>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace cldb {
namespace {

using namespace wiretest;

TEST(MetricsSchema, Encodings) {
  CheckEncodings({
      {"snapshot with its two required fields at zero",
       [] {
         MetricsSnapshot s;
         // Both fields hold their zero value and are still written, since presence is what counts:
         // 08 00 is value_1 and 4A 00 is text_9 with length 0.
         s.set_value_1(0);
         s.set_text_9("");
         return Wire(s);
       },
       "08 00 4A 00"},
      {"empty snapshot, partial", [] { return Wire(MetricsSnapshot()); }, ""},
      {"int64 -1 is ten bytes, not zigzag",
       [] {
         DayMetrics d;
         // A plain int64 travels as its 64-bit two's complement, ten varint bytes for any negative
         // number. Zigzag, used by the sint types, would make -1 the single byte 01, so changing
         // the field's type would break the format.
         d.set_value_1(-1);
         return Wire(d);
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"snapshot strings in list order",
       [] {
         MetricsSnapshot s;
         s.add_text_10("a");
         s.add_text_10("b");
         return Wire(s);
       },
       "52 01 61 52 01 62"},
      {"snapshot sections 2 to 8 and 11",
       [] {
         MetricsSnapshot s;
         // Calling a mutable_ accessor is enough to make a section present, so each goes out as a
         // tag and length 0. The last tag is 5A, field 11, because 9 and 10 are the text fields.
         s.mutable_replication_metrics();
         s.mutable_cluster_metrics();
         s.mutable_volume_metrics();
         s.mutable_alarm_metrics();
         s.mutable_service_metrics();
         s.mutable_user_metrics();
         s.mutable_map_reduce_metrics();
         s.mutable_ha_metrics();
         return Wire(s);
       },
       "12 00 1A 00 22 00 2A 00 32 00 3A 00 42 00 5A 00"},
      {"day record with a snapshot",
       [] {
         DayMetrics d;
         d.set_value_1(1);
         // This snapshot lacks the required text_9, and its bytes are expected all the same:
         // encoding here does not depend on completeness.
         d.add_metrics_snapshots()->set_value_1(2);
         return Wire(d);
       },
       "08 01 12 02 08 02"},
      {"alarm field 21",
       [] {
         AlarmMetrics a;
         // Field numbers from 16 up need a two-byte tag. Here 21 times 8 is 168, which splits into
         // A8 (the low seven bits, 40, plus the continuation bit) and 01.
         a.set_value_21(0);
         return Wire(a);
       },
       "A8 01 00"},
      {"alarm field 82",
       [] {
         AlarmMetrics a;
         a.set_value_82(1);
         return Wire(a);
       },
       "90 05 01"},
      {"alarm flags and the runs' ends",
       [] {
         AlarmMetrics a;
         // A flag set to false is still written, as 38 00. The other tags follow from the field
         // number times 8: for 70 that is 560, or 4 times 128 plus 48, giving B0 04.
         a.set_flag_1(true);
         a.set_flag_7(false);
         a.set_value_31(1);
         a.set_value_41(2);
         a.set_value_70(3);
         a.set_value_81(4);
         return Wire(a);
       },
       "08 01 38 00 F8 01 01 C8 02 02 B0 04 03 88 05 04"},
      {"volume field 1 set to 0",
       [] {
         VolumeMetrics v;
         v.set_value_1(0);
         return Wire(v);
       },
       "08 00"},
      {"nothing set", [] { return Wire(VolumeMetrics()); }, ""},
      {"cluster: string then uint32s",
       [] {
         ClusterMetrics c;
         c.set_text_1("a");
         c.set_value_9(~0u);
         return Wire(c);
       },
       "0A 01 61 48 FF FF FF FF 0F"},
      {"metrics data bytes",
       [] {
         MetricsData m;
         // The explicit length is needed because the data begins with a zero byte; taken as a C
         // string it would be empty.
         m.set_data_1(std::string("\0\xff", 2));
         m.set_value_2(2);
         return Wire(m);
       },
       "0A 02 00 FF 10 02"},
      {"service fields 15 to 18",
       [] {
         ServiceMetrics s;
         // Field 15 is the last with a one-byte tag, 78; field 16 starts the two-byte ones with 80
         // 01.
         s.set_value_15(1);
         s.set_value_16(2);
         s.set_value_17(3);
         s.set_value_18(~0u);
         return Wire(s);
       },
       "78 01 80 01 02 88 01 03 90 01 FF FF FF FF 0F"},
      {"user and map-reduce",
       [] {
         MapReduceMetrics m;
         m.set_value_1(1);
         m.set_value_5(5);
         return Wire(m);
       },
       "08 01 28 05"},
      {"HA mixes 32 and 64 bits",
       [] {
         HaMetrics h;
         // All bits set in both fields shows their widths: five varint bytes for the 32-bit value,
         // ten for the 64-bit one.
         h.set_value_1(~0u);
         h.set_value_2(~0ull);
         return Wire(h);
       },
       "08 FF FF FF FF 0F 10 FF FF FF FF FF FF FF FF FF 01"},
      {"balancers are 64-bit",
       [] {
         RoleBalancerMetrics r;
         // This does not fit in 32 bits. Bit 40 is bit 5 of the sixth group of seven, so five
         // empty groups, each 80, come before 20.
         r.set_value_3(1ull << 40);
         return Wire(r);
       },
       "18 80 80 80 80 80 20"},
      {"replication sections",
       [] {
         ReplicationMetrics r;
         r.mutable_disk_balancer_metrics();
         r.mutable_role_balancer_metrics();
         r.mutable_rereplication_metrics()->set_value_2(2);
         return Wire(r);
       },
       "0A 00 12 00 1A 02 10 02"},
  });
}

TEST(MetricsSchema, RequiredFields) {
  // Each row gives input bytes, the type to read them into and whether the result counts as
  // complete. A required field that is present but zero or empty satisfies the check, as 08 00 4A
  // 00 shows.
  CheckInit({
      {"empty snapshot", [] { return std::string(); }, Make<MetricsSnapshot>(), false},
      {"snapshot without text_9",
       [] {
         MetricsSnapshot s;
         s.set_value_1(1);
         return Wire(s);
       },
       Make<MetricsSnapshot>(), false},
      {"snapshot without value_1",
       [] {
         MetricsSnapshot s;
         s.set_text_9("x");
         return Wire(s);
       },
       Make<MetricsSnapshot>(), false},
      {"snapshot with both", [] { return Unhex("08 00 4A 00"); }, Make<MetricsSnapshot>(), true},
      {"day record with an empty list",
       [] {
         DayMetrics d;
         // The repeated snapshots may be missing altogether; only value_1 is required of the
         // record itself.
         d.set_value_1(1);
         return Wire(d);
       },
       Make<DayMetrics>(), true},
      {"day record without value_1", [] { return std::string(); }, Make<DayMetrics>(), false},
      {"day record holding a snapshot without text_9",
       [] {
         DayMetrics d;
         d.set_value_1(1);
         // Completeness reaches into nested messages: the record has its own value_1, but the
         // snapshot inside has no text_9, and that alone makes the whole record incomplete.
         d.add_metrics_snapshots()->set_value_1(1);
         return Wire(d);
       },
       Make<DayMetrics>(), false},
      {"replication record", [] { return Unhex("0A 00 12 00 1A 00"); }, Make<ReplicationMetrics>(),
       true},
      {"alarm record", [] { return std::string(); }, Make<AlarmMetrics>(), true},
  });
}

TEST(MetricsSchema, ParsingSkipsUnusedNumbersAndMergesSections) {
  AlarmMetrics a;  // 8, 20, 32 and 71 are not fields
  // The first four tags are the unused numbers: 40 is 8, A0 01 is 20, 80 02 is 32 and B8 04 is 71.
  // Parsing has to step over each with its value to reach 08 05, which sets flag_1.
  ASSERT_TRUE(a.ParseFromString(Unhex("40 01 A0 01 01 80 02 01 B8 04 01 08 05")));
  EXPECT_TRUE(a.flag_1()) << "any non-zero varint reads as true";
  EXPECT_FALSE(a.has_value_21());

  ReplicationMetrics to, from;
  to.mutable_rereplication_metrics()->set_value_1(1);
  from.mutable_rereplication_metrics()->set_value_2(2);
  // A section present on both sides is merged field by field, not replaced, so value_1 from one
  // and value_2 from the other both remain.
  to.MergeFrom(from);
  EXPECT_EQ(to.rereplication_metrics().value_1(), 1u);
  EXPECT_EQ(to.rereplication_metrics().value_2(), 2u);

  MetricsSnapshot s, t;
  s.add_text_10("a");
  s.set_value_1(1);
  t.add_text_10("b");
  t.set_value_1(2);
  // Merging treats the two kinds of field differently: the single value_1 is overwritten with 2,
  // while the list is extended, "a" first and then "b".
  s.MergeFrom(t);
  EXPECT_EQ(Hex(Wire(s)), "08 02 52 01 61 52 01 62");

  ReplicationMetrics fresh;
  // Reading an absent section yields a default instance and does not create the section, which is
  // why the has_ check comes after the read.
  EXPECT_EQ(fresh.rereplication_metrics().value_2(), 0u);
  EXPECT_FALSE(fresh.has_rereplication_metrics());
}

TEST(MetricsSchema, TypeNames) {
  CheckTypeNames({{&MetricsSnapshot::default_instance(), "vorn.fs.cldb.MetricsSnapshot"},
                  {&ReplicationMetrics::default_instance(), "vorn.fs.cldb.ReplicationMetrics"}});
}

}  // namespace
}  // namespace cldb
}  // namespace fs
}  // namespace vorn
