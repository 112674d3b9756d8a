#include "fs/proto/clustermetrics.pb.h"

#include <gtest/gtest.h>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace clustermetrics {
namespace {

using namespace wiretest;

TEST(ClusterMetricsSchema, Encodings) {
  CheckEncodings({
      {"the one double, little-endian",
       [] {
         TaskAttemptMetric t;
         t.set_value_3(1.5);
         return Wire(t);
       },
       "19 00 00 00 00 00 00 F8 3F"},
      {"task attempt: number 4 unused",
       [] {
         TaskAttemptMetric t;
         t.set_value_7(-1);
         t.add_counters();
         t.mutable_metric_attributes();
         t.mutable_event_metric();
         t.mutable_final_metric();
         return Wire(t);
       },
       "0A 00 12 00 2A 00 32 00 38 FF FF FF FF FF FF FF FF FF 01"},
      {"negative status",
       [] {
         CombinedMessageResponse r;
         r.set_status(-1);
         return Wire(r);
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"ack status",
       [] {
         PostMetricToDBProcAckResponse r;
         r.set_status(5);
         return Wire(r);
       },
       "08 05"},
      {"counter value keeps 64 bits",
       [] {
         Counters c;
         c.set_text_1("a");
         c.set_value_2(~0ull);
         c.set_text_3("");
         return Wire(c);
       },
       "0A 01 61 10 FF FF FF FF FF FF FF FF FF 01 1A 00"},
      {"attributes: strings first, then pairs",
       [] {
         MetricAttributes m;
         m.add_pairs()->set_text_1("p");
         m.set_text_7("s");
         m.add_pairs()->set_text_3("q");
         m.set_text_1("f");
         return Wire(m);
       },
       "0A 01 66 3A 01 73 42 03 0A 01 70 42 03 1A 01 71"},
      {"task: event record before final record",
       [] {
         TaskMetric t;
         t.mutable_final_metric()->set_text_9("n");
         t.mutable_event_metric()->set_value_1(1);
         t.set_value_4(4);
         return Wire(t);
       },
       "0A 02 08 01 12 03 4A 01 6E 20 04"},
      {"job: final, event, counters, attributes, value",
       [] {
         JobMetric j;
         j.set_value_5(5);
         j.mutable_metric_attributes();
         j.add_counters();
         j.add_counters();
         j.mutable_event_metric()->set_value_5(-1);
         j.mutable_final_metric();
         return Wire(j);
       },
       "0A 00 12 0B 28 FF FF FF FF FF FF FF FF FF 01 1A 00 1A 00 22 00 28 05"},
      {"job final record: two-byte tags from 16 on",
       [] {
         JobMetric::FinalMetric f;
         f.set_text_16("a");
         f.set_value_18(~0ull);
         f.add_counters();
         f.set_text_20("");
         return Wire(f);
       },
       "82 01 01 61 90 01 FF FF FF FF FF FF FF FF FF 01 9A 01 00 A2 01 00"},
      {"job final record string lists keep order, empties and repeats",
       [] {
         JobMetric::FinalMetric f;
         f.add_text_5("");
         f.add_text_5("a");
         f.add_text_5("a");
         f.add_text_7("b");
         f.add_pairs();
         return Wire(f);
       },
       "2A 00 2A 01 61 2A 01 61 3A 01 62 5A 00"},
      {"node: numbers up to 38, three lists",
       [] {
         NodeMetric n;
         n.add_network_metrics();
         n.add_disk_metrics();
         n.add_cpu_metrics();
         n.set_value_38(1);
         n.set_value_14(-1);
         n.mutable_event_metric();
         n.mutable_final_metric();
         return Wire(n);
       },
       "5A 00 62 00 70 FF FF FF FF FF FF FF FF FF 01 B0 02 01 BA 02 00 C2 02 00 CA 02 00"},
      {"node final record uses numbers 4 to 6 only",
       [] {
         NodeMetric::FinalMetric f;
         f.set_text_4("a");
         f.set_text_6("b");
         return Wire(f);
       },
       "22 01 61 32 01 62"},
      {"node event record: five separate pair lists",
       [] {
         NodeMetric::EventMetric e;
         e.add_pairs_14();
         e.add_pairs_12();
         e.add_pairs();
         e.set_value_20(-1);
         e.set_flag_6(true);
         return Wire(e);
       },
       "30 01 52 00 62 00 72 00 A0 01 FF FF FF FF FF FF FF FF FF 01"},
      {"other metric with empty required strings and an empty final record",
       [] {
         OtherMetric o;
         o.set_text_1("");
         o.set_text_2("");
         o.mutable_final_metric();
         return Wire(o);
       },
       "0A 00 12 00 1A 00"},
      {"metric: records 1, 2, 3, 5, then the list",
       [] {
         Metric m;
         m.add_other_metrics();
         m.mutable_node_metric();
         m.mutable_task_attempt_metric();
         m.mutable_task_metric();
         m.mutable_job_metric();
         return Wire(m);
       },
       "0A 00 12 00 1A 00 2A 00 42 00"},
      {"timed metric",
       [] {
         TimedMetric t;
         t.add_metrics();
         t.set_time(-1);
         return Wire(t);
       },
       "08 FF FF FF FF FF FF FF FF FF 01 12 00"},
      {"empty combined request", [] { return Wire(CombineMessageRequest()); }, ""},
      {"command request: creds present though empty",
       [] {
         ExecuteCommandRequest r;
         r.set_text_3("x");
         r.set_command_id(CommandId_3);
         r.mutable_creds();
         return Wire(r);
       },
       "0A 00 10 03 1A 01 78"},
      {"new command request", [] { return Wire(ExecuteCommandRequest()); }, ""},
      {"command response",
       [] {
         ExecuteCommandResponse r;
         r.add_text_3("a");
         r.add_text_3("b");
         r.set_status(-1);
         return Wire(r);
       },
       "08 FF FF FF FF FF FF FF FF FF 01 1A 01 61 1A 01 62"},
  });
}

TEST(ClusterMetricsSchema, CommandIdDefaultsToOne) {
  CheckDefaults({VORN_DEFAULT_ROW(ExecuteCommandRequest, command_id, CommandId_2, CommandId_1)});
}

TEST(ClusterMetricsSchema, EnumValueSets) {
  CheckEnums({
      {"ClusterMetricsProc", ClusterMetricsProc_IsValid,
       [](int v) { return ClusterMetricsProc_Name(v); },
       Numbered("ClusterMetricsProc", Range(1, 3))},
      {"CommandId", CommandId_IsValid, [](int v) { return CommandId_Name(v); },
       Numbered("CommandId", Range(1, 3))},
  });
}

TEST(ClusterMetricsSchema, RequiredFieldsAndTheirChains) {
  auto attemptWithout7 = [] {
    TaskAttemptMetric t;
    t.mutable_final_metric()->set_text_1("a");
    return t;
  };
  CheckInit({
      {"attempt final record without 1",
       [] {
         TaskAttemptMetric::FinalMetric f;
         f.set_text_7("b");
         return Wire(f);
       },
       Make<TaskAttemptMetric::FinalMetric>(), false},
      {"attempt final record with 1 and 7",
       [] {
         TaskAttemptMetric::FinalMetric f;
         f.set_text_1("");
         f.set_text_7("");
         return Wire(f);
       },
       Make<TaskAttemptMetric::FinalMetric>(), true},
      {"attempt whose final record lacks 7", [=] { return Wire(attemptWithout7()); },
       Make<TaskAttemptMetric>(), false},
      {"attempt with empty event, counters, attributes",
       [] {
         TaskAttemptMetric t;
         t.mutable_event_metric();
         t.add_counters();
         t.mutable_metric_attributes();
         return Wire(t);
       },
       Make<TaskAttemptMetric>(), true},
      {"metric holding that attempt",
       [=] {
         Metric m;
         *m.mutable_task_attempt_metric() = attemptWithout7();
         return Wire(m);
       },
       Make<Metric>(), false},
      {"timed metric listing that metric",
       [=] {
         TimedMetric t;
         *t.add_metrics()->mutable_task_attempt_metric() = attemptWithout7();
         return Wire(t);
       },
       Make<TimedMetric>(), false},
      {"combined request listing that timed metric",
       [=] {
         CombineMessageRequest r;
         *r.add_timed_metrics()->add_metrics()->mutable_task_attempt_metric() = attemptWithout7();
         return Wire(r);
       },
       Make<CombineMessageRequest>(), false},
      {"task final record without 9",
       [] {
         TaskMetric::FinalMetric f;
         f.set_text_1("a");
         f.set_text_2("b");
         return Wire(f);
       },
       Make<TaskMetric::FinalMetric>(), false},
      {"task final record with 1, 2 and 9",
       [] {
         TaskMetric::FinalMetric f;
         f.set_text_1("a");
         f.set_text_2("b");
         f.set_text_9("c");
         return Wire(f);
       },
       Make<TaskMetric::FinalMetric>(), true},
      {"metric holding a task whose final record lacks 2",
       [] {
         Metric m;
         m.mutable_task_metric()->mutable_final_metric()->set_text_1("a");
         m.mutable_task_metric()->mutable_final_metric()->set_text_9("c");
         return Wire(m);
       },
       Make<Metric>(), false},
      {"task with only its event record",
       [] {
         TaskMetric t;
         t.mutable_event_metric();
         return Wire(t);
       },
       Make<TaskMetric>(), true},
      {"job final record with 1 alone",
       [] {
         JobMetric::FinalMetric f;
         f.set_text_1("a");
         f.add_pairs();
         f.add_counters();
         return Wire(f);
       },
       Make<JobMetric::FinalMetric>(), true},
      {"job whose final record lacks 1",
       [] {
         JobMetric j;
         j.mutable_final_metric()->set_text_2("a");
         return Wire(j);
       },
       Make<JobMetric>(), false},
      {"node whose disk entry lacks 1",
       [] {
         NodeMetric n;
         n.add_disk_metrics()->set_value_2(1);
         return Wire(n);
       },
       Make<NodeMetric>(), false},
      {"node whose disk entry has an empty 1",
       [] {
         NodeMetric n;
         n.add_disk_metrics()->set_text_1("");
         return Wire(n);
       },
       Make<NodeMetric>(), true},
      {"cpu entry without 1",
       [] {
         NodeMetric::CpuMetrics c;
         c.set_value_4(1);
         return Wire(c);
       },
       Make<NodeMetric::CpuMetrics>(), false},
      {"network entry with only 1",
       [] {
         NodeMetric::NetworkMetrics c;
         c.set_text_1("eth");
         return Wire(c);
       },
       Make<NodeMetric::NetworkMetrics>(), true},
      {"empty node, final and event records", [] { return std::string(); }, Make<NodeMetric>(),
       true},
      {"other metric without 2",
       [] {
         OtherMetric o;
         o.set_text_1("a");
         o.mutable_final_metric();
         o.mutable_metric_attributes();
         return Wire(o);
       },
       Make<OtherMetric>(), false},
      {"metric listing an other metric without 1",
       [] {
         Metric m;
         m.add_other_metrics()->set_text_2("b");
         return Wire(m);
       },
       Make<Metric>(), false},
      {"command request", [] { return std::string(); }, Make<ExecuteCommandRequest>(), true},
  });
}

TEST(ClusterMetricsSchema, WhatTheSchemaDoesNotHoldReadsAsAbsent) {
  struct Case {
    const char* bytes;
    bool present;
    CommandId id;
  } cases[] = {
      {"10 00", false, CommandId_1}, {"10 04", false, CommandId_1}, {"10 03", true, CommandId_3}};
  for (const Case& c : cases) {
    ExecuteCommandRequest r;
    ASSERT_TRUE(r.ParseFromString(Unhex(c.bytes)));
    EXPECT_EQ(r.has_command_id(), c.present) << c.bytes;
    EXPECT_EQ(r.command_id(), c.id) << c.bytes;
    EXPECT_FALSE(r.has_creds());
    EXPECT_FALSE(r.creds().has_uid());
  }

  // Unused numbers 4, 6 and 7 of Metric; 13 and 29 of NodeMetric.
  Metric m;
  ASSERT_TRUE(m.ParseFromString(Unhex("20 01 32 00 38 01 2A 05 68 01 E8 01 01")));
  EXPECT_TRUE(m.has_node_metric());
  EXPECT_FALSE(m.node_metric().has_value_14());

  // A final record that was present stays present.
  OtherMetric o;
  ASSERT_TRUE(o.ParseFromString(Unhex("0A 00 12 00 1A 00")));
  EXPECT_TRUE(o.has_final_metric());

  // Pairs read under number 12 go to that list only.
  NodeMetric::EventMetric e;
  ASSERT_TRUE(e.ParseFromString(Unhex("62 02 0A 00 62 00 52 00")));
  EXPECT_EQ(e.pairs_12_size(), 2);
  EXPECT_EQ(e.pairs_size(), 1);
  EXPECT_EQ(e.pairs_11_size() + e.pairs_13_size() + e.pairs_14_size(), 0);
  NodeMetric::EventMetric more;
  more.add_pairs_12()->set_text_2("z");
  more.set_value_1(9);
  e.MergeFrom(more);
  ASSERT_EQ(e.pairs_12_size(), 3);
  EXPECT_EQ(e.pairs_12(2).text_2(), "z");
  EXPECT_EQ(e.value_1(), 9u);
}

TEST(ClusterMetricsSchema, TypeNamesOfNestedRecords) {
  CheckTypeNames({
      {&Metric::default_instance(), "vorn.fs.clustermetrics.Metric"},
      {&TaskAttemptMetric_FinalMetric::default_instance(),
       "vorn.fs.clustermetrics.TaskAttemptMetric.FinalMetric"},
      {&TaskMetric_EventMetric::default_instance(),
       "vorn.fs.clustermetrics.TaskMetric.EventMetric"},
      {&JobMetric_FinalMetric::default_instance(), "vorn.fs.clustermetrics.JobMetric.FinalMetric"},
      {&NodeMetric_CpuMetrics::default_instance(), "vorn.fs.clustermetrics.NodeMetric.CpuMetrics"},
      {&NodeMetric_NetworkMetrics::default_instance(),
       "vorn.fs.clustermetrics.NodeMetric.NetworkMetrics"},
      {&OtherMetric_FinalMetric::default_instance(),
       "vorn.fs.clustermetrics.OtherMetric.FinalMetric"},
  });
}

}  // namespace
}  // namespace clustermetrics
}  // namespace fs
}  // namespace vorn
