#include "fs/proto/cli.pb.h"

#include <gtest/gtest.h>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

TEST(CliSchema, Encodings) {
  CheckEncodings({
      {"empty filter", [] { return Wire(Filter()); }, ""},
      {"int64 and string both written, in number order",
       [] {
         FieldVal v;
         v.set_string_val("a");
         v.set_int64_val(-1);
         return Wire(v);
       },
       "08 FF FF FF FF FF FF FF FF FF 01 2A 01 61"},
      {"uint64, the two uint32 and the bool",
       [] {
         FieldVal v;
         v.set_uint64_val(~0ull);
         v.set_opt_num_3(1);
         v.set_opt_num_4(2);
         v.set_bool_val(true);
         return Wire(v);
       },
       "10 FF FF FF FF FF FF FF FF FF 01 18 01 20 02 30 01"},
      {"float is fixed 32-bit, double fixed 64-bit",
       [] {
         FieldVal v;
         v.set_float_val(1.5f);
         v.set_double_val(1.5);
         return Wire(v);
       },
       "3D 00 00 C0 3F 41 00 00 00 00 00 00 F8 3F"},
      {"filter with every field",
       [] {
         Filter f;
         f.set_filter_op(FilterOp_2);
         f.mutable_value()->set_bool_val(true);
         f.set_field_id(3);
         f.set_field_op(FieldOp_7);
         return Wire(f);
       },
       "08 07 10 03 1A 02 30 01 20 02"},
      {"limiter bounds at 0 are written",
       [] {
         Limiter l;
         l.set_opt_num_1(0);
         l.set_opt_num_2(0);
         return Wire(l);
       },
       "08 00 10 00"},
  });
}

TEST(CliSchema, NonZeroDefaults) {
  CheckDefaults({
      VORN_DEFAULT_ROW(Filter, field_op, FieldOp_2, FieldOp_1),
      VORN_DEFAULT_ROW(Filter, filter_op, FilterOp_2, FilterOp_1),
  });
}

TEST(CliSchema, EnumValueSets) {
  CheckEnums({
      {"FieldOp", FieldOp_IsValid, [](int v) { return FieldOp_Name(v); },
       Numbered("FieldOp", Range(1, 7))},
      {"FilterOp", FilterOp_IsValid, [](int v) { return FilterOp_Name(v); },
       Numbered("FilterOp", {1, 2})},
  });
}

TEST(CliSchema, LimiterNeedsBothBounds) {
  CheckInit({
      {"first bound only",
       [] {
         Limiter l;
         l.set_opt_num_1(5);
         return Wire(l);
       },
       Make<Limiter>(), false},
      {"second bound only",
       [] {
         Limiter l;
         l.set_opt_num_2(5);
         return Wire(l);
       },
       Make<Limiter>(), false},
      {"both at 0",
       [] {
         Limiter l;
         l.set_opt_num_1(0);
         l.set_opt_num_2(0);
         return Wire(l);
       },
       Make<Limiter>(), true},
      {"filter with a value",
       [] {
         Filter f;
         f.mutable_value()->set_string_val("x");
         return Wire(f);
       },
       Make<Filter>(), true},
  });
}

TEST(CliSchema, OutOfRangeOperatorsAreDropped) {
  Filter f;
  ASSERT_TRUE(f.ParseFromString(Unhex("08 08 10 04 20 03")));
  EXPECT_FALSE(f.has_field_op());
  EXPECT_EQ(f.field_op(), FieldOp_1);
  EXPECT_FALSE(f.has_filter_op());
  EXPECT_EQ(f.filter_op(), FilterOp_1);
  EXPECT_EQ(f.field_id(), 4u);
}

TEST(CliSchema, TypeNames) {
  CheckTypeNames({{&FieldVal::default_instance(), "vorn.fs.FieldVal"},
                  {&Limiter::default_instance(), "vorn.fs.Limiter"}});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
