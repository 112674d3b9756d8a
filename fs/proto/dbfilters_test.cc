/*
 * Pins down how the generated filter messages behave on the wire: the bytes they write, the
 * defaults they read, the enum numbers they accept and the names they carry. Many tests are tables
 * of rows handed to the shared wire helpers, where Wire() gives a message's serialised bytes and
 * the expected side is spaced hex written by hand. The others feed hex through Unhex() into
 * ParseFromString and look at the result field by field. The tests share no state, so their order
 * does not matter.
 */
#include "fs/proto/dbfilters.pb.h"

#include <gtest/gtest.h>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

// A row holds a label, a lambda that builds and serialises, and the expected hex. To read the hex,
// split a tag byte into number * 8 + wire type: 0x12 is field 2 with type 2 (length-delimited),
// 0x20 is field 4 with type 0 (varint).
TEST(FilterSchema, Encodings) {
  CheckEncodings({
      {"empty envelope", [] { return Wire(FilterMsg()); }, ""},
      {"envelope with data only",
       [] {
         FilterMsg f;
         // The explicit length keeps the zero byte. Passed as a plain C string, the value would
         // stop at 0x00 and come out as 12 01 01.
         f.set_data("\x01\x00", 2);
         return Wire(f);
       },
       "12 02 01 00"},
      {"envelope in number order",
       [] {
         FilterMsg f;
         // Data is set before name on purpose: the writer goes by field number, so 0A (name) still
         // precedes 12 (data).
         f.set_data("d");
         f.set_name("n");
         return Wire(f);
       },
       "0A 01 6E 12 01 64"},
      {"time stamps packed",
       [] {
         TimestampsFilterProto t;
         t.add_timestamps(1);
         // 300 needs two varint bytes: its low seven bits are 0x2C, written as AC with the
         // continuation bit, and 300 >> 7 is 2. The length 03 counts bytes, not the two elements.
         t.add_timestamps(300);
         return Wire(t);
       },
       "0A 03 01 AC 02"},
      {"no time stamps: no tag, no length", [] { return Wire(TimestampsFilterProto()); }, ""},
      {"a negative time stamp takes ten bytes of the run",
       [] {
         TimestampsFilterProto t;
         // A negative int64 has its top bit set, so the varint needs all 64 bits: nine groups of
         // seven plus one last bit, hence nine FF and a 01.
         t.add_timestamps(-1);
         return Wire(t);
       },
       "0A 0A FF FF FF FF FF FF FF FF FF 01"},
      {"int32 -1 is ten bytes, not zig-zag",
       [] {
         ColumnCountGetFilterProto c;
         // An int32 is sign-extended to 64 bits before it is written, so -1 costs as much as an
         // int64. A sint32 field would give 08 01, and changing the type would break peers that
         // use this one.
         c.set_column_count(-1);
         return Wire(c);
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"float is four fixed bytes",
       [] {
         RandomRowFilterProto r;
         // 0D is field 1 with wire type 5. The bits of 0.5f are 0x3F000000, sent low byte first.
         r.set_float_1(0.5f);
         return Wire(r);
       },
       "0D 00 00 00 3F"},
      {"inclusive stop uses fields 1 and 4",
       [] {
         InclusiveStopFilterProto s;
         s.set_flag_4(true);
         s.set_bytes_1("a");
         return Wire(s);
       },
       "0A 01 61 20 01"},
      {"fuzzy row: one empty pair and the flag",
       [] {
         FuzzyRowFilterProto f;
         // An added element with nothing set still counts: it is written as a tag and a zero
         // length, so the reader gets one pair back.
         f.add_pairs();
         f.set_flag_2(true);
         return Wire(f);
       },
       "0A 00 10 01"},
      {"a flag set to its default is written",
       [] {
         KeyOnlyFilterProto k;
         // The setter records presence whatever the value, and the writer looks at presence, so
         // false costs two bytes instead of vanishing.
         k.set_flag_1(false);
         return Wire(k);
       },
       "08 00"},
      {"list operator set to its default is written",
       [] {
         FilterListProto l;
         l.set_list_operator(FilterListProto::OperatorProto_1);
         return Wire(l);
       },
       "08 01"},
      {"list operator before its members",
       [] {
         FilterListProto l;
         // Members are field 2 (tag 12) and the operator is field 1 (tag 08), so the operator
         // comes out first although it is set last.
         l.add_filters();
         l.set_list_operator(FilterListProto::OperatorProto_2);
         return Wire(l);
       },
       "08 02 12 00"},
      {"wrappers with an empty filter",
       [] {
         SkipFilterProto s;
         // Calling mutable_filter() is enough to mark the sub-message present, and the returned
         // pointer need not be used. The three messages are serialised apart and their bytes
         // joined, so 0A 00 appears three times.
         s.mutable_filter();
         WhileMatchFilterProto w;
         w.mutable_filter();
         FilterWrapperProto f;
         f.mutable_filter();
         return Wire(s) + Wire(w) + Wire(f);
       },
       "0A 00 0A 00 0A 00"},
      {"exclude filter wraps the value filter's bytes",
       [] {
         SingleColumnValueExcludeFilterProto e;
         // The pointer refers to a message owned by e. Writes through it change e, and it must not
         // be deleted.
         SingleColumnValueFilterProto* v = e.mutable_single_column_value_filter();
         // The lengths nest. The comparator part is 08 06 12 03 0A 01 63, seven bytes, so 0A 07.
         // With that header it takes 9 bytes, and the later fields add 3, 3, 2 and 2, which makes
         // 19, or 0x13, for the outer length.
         v->mutable_filter_comparator()->set_compare_op(CompareOpProto_6);
         v->mutable_filter_comparator()->mutable_comparator()->set_string_1("c");
         v->set_bytes_2("f");
         v->set_bytes_3("q");
         v->set_flag_4(true);
         v->set_flag_5(false);
         return Wire(e);
       },
       "0A 13 0A 07 08 06 12 03 0A 01 63 12 01 66 1A 01 71 20 01 28 00"},
      {"comparison filters share one field",
       [] {
         RowFilterProto r;
         r.mutable_filter_comparator();
         FamilyFilterProto f;
         // CompareOpProto_0 is the default but is written as 08 00 because it was set, while r's
         // untouched comparator has length zero. The untouched q and v add no bytes at all.
         f.mutable_filter_comparator()->set_compare_op(CompareOpProto_0);
         QualifierFilterProto q;
         ValueFilterProto v;
         return Wire(r) + Wire(f) + Wire(q) + Wire(v);
       },
       "0A 00 0A 02 08 00"},
      {"dependent column",
       [] {
         DependentColumnFilterProto d;
         d.set_flag_4(true);
         // An empty bytes value that was set is present, and is written as 12 00.
         d.set_bytes_2("");
         return Wire(d);
       },
       "12 00 20 01"},
      {"bit comparator",
       [] {
         BitComparatorProto b;
         b.set_bitwise_op(BitComparatorProto::BitwiseOpProto_3);
         b.set_bytes_1("x");
         return Wire(b);
       },
       "0A 01 78 10 03"},
      {"regex flag set false is written",
       [] {
         RegexStringComparatorProto r;
         // This flag defaults to true, so a false that was not written would come back as true.
         r.set_flag_3(false);
         r.set_int32_2(2);
         return Wire(r);
       },
       "10 02 18 00"},
      {"comparator and byte comparators",
       [] {
         ComparatorProto c;
         c.set_bytes_2("b");
         c.set_string_1("s");
         BinaryComparatorProto b;
         b.set_bytes_1("1");
         BinaryPrefixComparatorProto p;
         p.set_bytes_1("2");
         SubstringComparatorProto s;
         s.set_string_1("3");
         return Wire(c) + Wire(b) + Wire(p) + Wire(s);
       },
       "0A 01 73 12 01 62 0A 01 31 0A 01 32 0A 01 33"},
      {"repeated bytes one tag each",
       [] {
         MultipleColumnPrefixFilterProto m;
         m.add_prefixes("a");
         // The empty string keeps its place as 0A 00. Bytes fields cannot be packed, so an element
         // always brings its own tag.
         m.add_prefixes("");
         FirstKeyValueMatchingQualifiersFilterProto q;
         q.add_qualifiers("b");
         return Wire(m) + Wire(q);
       },
       "0A 01 61 0A 00 0A 01 62"},
      {"pagination, prefixes, range and page",
       [] {
         ColumnPaginationFilterProto c;
         c.set_int32_1(1);
         c.set_int32_2(2);
         ColumnPrefixFilterProto cp;
         cp.set_prefix("p");
         PrefixFilterProto p;
         p.set_prefix("q");
         ColumnRangeFilterProto r;
         r.set_bytes_1("a");
         r.set_flag_2(true);
         r.set_bytes_3("z");
         r.set_flag_4(false);
         PageFilterProto pg;
         // -2 differs from -1 just in the lowest bit, so its varint starts with FE in place of FF
         // and is otherwise the same ten bytes.
         pg.set_int64_1(-2);
         pg.set_int64_2(3);
         return Wire(c) + Wire(cp) + Wire(p) + Wire(r) + Wire(pg);
       },
       "08 01 10 02 0A 01 70 0A 01 71 0A 01 61 10 01 1A 01 7A 20 00 "
       "08 FE FF FF FF FF FF FF FF FF 01 10 03"},
      {"empty messages stay empty",
       [] { return Wire(NullComparatorProto()) + Wire(FirstKeyOnlyFilterProto()); }, ""},
      {"byte pair with only its second member",
       [] {
         BytesBytesPairProto p;
         // Nothing marks the place of the unset first member: the bytes begin directly with tag
         // 12.
         p.set_bytes_2("v");
         return Wire(p);
       },
       "12 01 76"},
  });
}

TEST(FilterSchema, Defaults) {
  // A row names the message, the field, a value other than the default, and last the default
  // itself. So flag_3 is expected to read true when unset, and list_operator to read
  // OperatorProto_1.
  CheckDefaults({
      VORN_DEFAULT_ROW(BitComparatorProto, bitwise_op, BitComparatorProto::BitwiseOpProto_2,
                       BitComparatorProto::BitwiseOpProto_1),
      VORN_DEFAULT_ROW(RegexStringComparatorProto, flag_3, false, true),
      VORN_DEFAULT_ROW(FilterComparatorProto, compare_op, CompareOpProto_3, CompareOpProto_0),
      VORN_DEFAULT_ROW(FilterListProto, list_operator, FilterListProto::OperatorProto_2,
                       FilterListProto::OperatorProto_1),
  });
}

TEST(FilterSchema, EnumValueSets) {
  // Both ends of Range belong to it: Range(0, 6) stands for seven numbers, up to CompareOpProto_6.
  // The lambdas give the generated name functions one plain signature taking an int, which lets
  // them sit in the same table column.
  CheckEnums({
      {"CompareOpProto", CompareOpProto_IsValid, [](int v) { return CompareOpProto_Name(v); },
       Numbered("CompareOpProto", Range(0, 6))},
      {"BitComparatorProto.BitwiseOpProto", BitComparatorProto_BitwiseOpProto_IsValid,
       [](int v) { return BitComparatorProto_BitwiseOpProto_Name(v); },
       Numbered("BitwiseOpProto", Range(1, 3))},
      {"FilterListProto.OperatorProto", FilterListProto_OperatorProto_IsValid,
       [](int v) { return FilterListProto_OperatorProto_Name(v); },
       Numbered("OperatorProto", Range(1, 2))},
  });
}

// These enums are closed: a number outside the set is no parse error, but it does not reach the
// field either. Presence stays false and the getter gives the default.
TEST(FilterSchema, ValuesOutsideAnEnumAreDropped) {
  // One input as hex, then the presence and the number expected after parsing it.
  struct Row {
    const char* bytes;
    bool has;
    int value;
  };
  // 7 is one past the last valid number, the ten-byte varint is -1, and 6 is the upper edge that
  // must still be taken.
  for (Row r : {Row{"08 07", false, 0}, Row{"08 FF FF FF FF FF FF FF FF FF 01", false, 0},
                Row{"08 06", true, 6}}) {
    // Adds the row's hex to a failure message, since the rows share the same assertion lines.
    SCOPED_TRACE(r.bytes);
    FilterComparatorProto c;
    ASSERT_TRUE(c.ParseFromString(Unhex(r.bytes)));
    EXPECT_EQ(c.has_compare_op(), r.has);
    EXPECT_EQ(c.compare_op(), r.value);
  }
  // The valid numbers are 1 to 3, so 0 and 4 are the nearest misses. The expected value for a
  // dropped number is 1, the field's default, and not 0.
  for (Row r : {Row{"10 00", false, 1}, Row{"10 04", false, 1}, Row{"10 03", true, 3}}) {
    SCOPED_TRACE(r.bytes);
    BitComparatorProto b;
    ASSERT_TRUE(b.ParseFromString(Unhex(r.bytes)));
    EXPECT_EQ(b.has_bitwise_op(), r.has);
    EXPECT_EQ(b.bitwise_op(), r.value);
  }
  // A later invalid value leaves an earlier valid one in place.
  for (Row r : {Row{"08 00", false, 1}, Row{"08 03", false, 1}, Row{"08 02 08 03", true, 2}}) {
    SCOPED_TRACE(r.bytes);
    FilterListProto l;
    ASSERT_TRUE(l.ParseFromString(Unhex(r.bytes)));
    // For 08 02 08 03 the 2 is stored first and the 3 then fails the range test, so the usual rule
    // that the last value wins does not apply.
    EXPECT_EQ(l.has_list_operator(), r.has);
    EXPECT_EQ(l.list_operator(), r.value);
  }
}

TEST(FilterSchema, TimeStampsReadPackedAndUnpacked) {
  TimestampsFilterProto t;
  // Here tag 08 precedes each number, the unpacked form, while the writer uses tag 0A with a
  // length. A reader must take both. AC 02 decodes as 0x2C + 2 * 128 = 300.
  ASSERT_TRUE(t.ParseFromString(Unhex("08 01 08 AC 02")));
  ASSERT_EQ(t.timestamps_size(), 2);
  EXPECT_EQ(t.timestamps(1), 300);
  // Both forms in one input append in the order they stand.
  ASSERT_TRUE(t.ParseFromString(Unhex("08 05 0A 02 01 02 08 07")));
  // 08 05 gives 5, the two-byte run gives 1 and 2, and 08 07 gives 7. The 1 and 300 from before
  // are gone because ParseFromString clears the message first.
  EXPECT_EQ(std::vector<int64_t>(t.timestamps().begin(), t.timestamps().end()),
            (std::vector<int64_t>{5, 1, 2, 7}));
  // A run that reaches past the input, or ends inside a varint, fails.
  EXPECT_FALSE(t.ParseFromString(Unhex("0A 03 01 02")));
  // The run's single byte is there, but 0x80 announces a further byte that would lie outside the
  // run.
  EXPECT_FALSE(t.ParseFromString(Unhex("0A 01 80")));
}

TEST(FilterSchema, ListsKeepTheirMembersInOrder) {
  FilterListProto l;
  // The operator stands between the second and third member. Order matters only among the elements
  // of one repeated field, so the third member is still appended at index 2.
  ASSERT_TRUE(l.ParseFromString(Unhex("12 03 0A 01 61 12 03 0A 01 62 08 02 12 03 0A 01 63")));
  ASSERT_EQ(l.filters_size(), 3);
  EXPECT_EQ(l.filters(0).name(), "a");
  EXPECT_EQ(l.filters(2).name(), "c");
  // Writing again moves the operator to the front by number and leaves a, b, c in sequence, so the
  // output is equal in meaning to the input but not in bytes.
  EXPECT_EQ(Hex(Wire(l)), Hex(Unhex("08 02 12 03 0A 01 61 12 03 0A 01 62 12 03 0A 01 63")));
}

TEST(FilterSchema, Merging) {
  // A reply's envelope replaces only the fields it sets.
  FilterMsg state;
  state.set_name("old");
  state.set_data("state");
  FilterMsg reply;
  reply.set_name("new");
  // The reply has no data set, so the state's data survives. CopyFrom would have lost it.
  state.MergeFrom(reply);
  EXPECT_EQ(state.name(), "new");
  EXPECT_EQ(state.data(), "state");

  FilterListProto a, b;
  a.add_filters()->set_name("a");
  a.set_list_operator(FilterListProto::OperatorProto_2);
  b.add_filters()->set_name("b");
  a.MergeFrom(b);  // b's unset operator leaves a's
  // Repeated fields are joined, not replaced: a's own member stays at index 0 and b's goes behind
  // it.
  ASSERT_EQ(a.filters_size(), 2);
  EXPECT_EQ(a.filters(1).name(), "b");
  EXPECT_EQ(a.list_operator(), FilterListProto::OperatorProto_2);

  WhileMatchFilterProto w, src;
  w.mutable_filter()->set_data("d");
  src.mutable_filter()->set_name("n");
  // Both sides have the sub-message, so the merge goes inside it and combines the two field by
  // field instead of putting src's in place of w's.
  w.MergeFrom(src);
  EXPECT_EQ(w.filter().name(), "n");
  EXPECT_EQ(w.filter().data(), "d");
}

TEST(FilterSchema, UnsetSubMessagesReadEmpty) {
  SkipFilterProto s;
  EXPECT_FALSE(s.has_filter());
  // Reading an unset sub-message gives a shared default instance and does not create one, so
  // presence stays false afterwards.
  EXPECT_FALSE(s.filter().has_name());
  s.mutable_filter()->set_name("x");
  // Clear also drops the presence of the sub-message, which is why nothing is written for it
  // below.
  s.Clear();
  EXPECT_FALSE(s.has_filter());
  EXPECT_EQ(Wire(s), "");
  RowFilterProto r;
  // Two defaults in a row: the missing comparator reads as an empty one, whose missing operator
  // reads as CompareOpProto_0.
  EXPECT_EQ(r.filter_comparator().compare_op(), CompareOpProto_0);
  EXPECT_FALSE(r.filter_comparator().has_comparator());
}

TEST(FilterSchema, NothingIsRequired) {
  // The last column is whether the bytes must parse into the message that Make supplies. It is
  // true throughout: no row needs a field to be set, and the unknown fields in the null
  // comparator's row are skipped.
  CheckInit({
      {"empty envelope", [] { return std::string(); }, Make<FilterMsg>(), true},
      {"list of envelopes",
       [] {
         FilterListProto l;
         l.add_filters();
         return Wire(l);
       },
       Make<FilterListProto>(), true},
      {"exclude filter",
       [] {
         SingleColumnValueExcludeFilterProto e;
         e.mutable_single_column_value_filter();
         return Wire(e);
       },
       Make<SingleColumnValueExcludeFilterProto>(), true},
      {"junk fields into the null comparator", [] { return Unhex("08 01 12 01 61"); },
       Make<NullComparatorProto>(), true},
      {"fuzzy pairs",
       [] {
         FuzzyRowFilterProto f;
         f.add_pairs();
         return Wire(f);
       },
       Make<FuzzyRowFilterProto>(), true},
  });
}

// Every message of the file, by type name.
TEST(FilterSchema, TypeNames) {
  // The default instances are static objects, so the addresses in the table stay valid. The
  // expected names join the package to the message name. A new message needs its own row here,
  // since the table is written by hand.
  CheckTypeNames({
      {&FilterMsg::default_instance(), "vorn.fs.FilterMsg"},
      {&BytesBytesPairProto::default_instance(), "vorn.fs.BytesBytesPairProto"},
      {&ComparatorProto::default_instance(), "vorn.fs.ComparatorProto"},
      {&BinaryComparatorProto::default_instance(), "vorn.fs.BinaryComparatorProto"},
      {&BinaryPrefixComparatorProto::default_instance(), "vorn.fs.BinaryPrefixComparatorProto"},
      {&BitComparatorProto::default_instance(), "vorn.fs.BitComparatorProto"},
      {&NullComparatorProto::default_instance(), "vorn.fs.NullComparatorProto"},
      {&RegexStringComparatorProto::default_instance(), "vorn.fs.RegexStringComparatorProto"},
      {&SubstringComparatorProto::default_instance(), "vorn.fs.SubstringComparatorProto"},
      {&ColumnCountGetFilterProto::default_instance(), "vorn.fs.ColumnCountGetFilterProto"},
      {&ColumnPaginationFilterProto::default_instance(), "vorn.fs.ColumnPaginationFilterProto"},
      {&ColumnPrefixFilterProto::default_instance(), "vorn.fs.ColumnPrefixFilterProto"},
      {&ColumnRangeFilterProto::default_instance(), "vorn.fs.ColumnRangeFilterProto"},
      {&FilterComparatorProto::default_instance(), "vorn.fs.FilterComparatorProto"},
      {&DependentColumnFilterProto::default_instance(), "vorn.fs.DependentColumnFilterProto"},
      {&FamilyFilterProto::default_instance(), "vorn.fs.FamilyFilterProto"},
      {&FilterListProto::default_instance(), "vorn.fs.FilterListProto"},
      {&FirstKeyOnlyFilterProto::default_instance(), "vorn.fs.FirstKeyOnlyFilterProto"},
      {&InclusiveStopFilterProto::default_instance(), "vorn.fs.InclusiveStopFilterProto"},
      {&KeyOnlyFilterProto::default_instance(), "vorn.fs.KeyOnlyFilterProto"},
      {&MultipleColumnPrefixFilterProto::default_instance(),
       "vorn.fs.MultipleColumnPrefixFilterProto"},
      {&PageFilterProto::default_instance(), "vorn.fs.PageFilterProto"},
      {&PrefixFilterProto::default_instance(), "vorn.fs.PrefixFilterProto"},
      {&QualifierFilterProto::default_instance(), "vorn.fs.QualifierFilterProto"},
      {&RandomRowFilterProto::default_instance(), "vorn.fs.RandomRowFilterProto"},
      {&RowFilterProto::default_instance(), "vorn.fs.RowFilterProto"},
      {&SingleColumnValueFilterProto::default_instance(), "vorn.fs.SingleColumnValueFilterProto"},
      {&SingleColumnValueExcludeFilterProto::default_instance(),
       "vorn.fs.SingleColumnValueExcludeFilterProto"},
      {&SkipFilterProto::default_instance(), "vorn.fs.SkipFilterProto"},
      {&TimestampsFilterProto::default_instance(), "vorn.fs.TimestampsFilterProto"},
      {&ValueFilterProto::default_instance(), "vorn.fs.ValueFilterProto"},
      {&WhileMatchFilterProto::default_instance(), "vorn.fs.WhileMatchFilterProto"},
      {&FilterWrapperProto::default_instance(), "vorn.fs.FilterWrapperProto"},
      {&FirstKeyValueMatchingQualifiersFilterProto::default_instance(),
       "vorn.fs.FirstKeyValueMatchingQualifiersFilterProto"},
      {&FuzzyRowFilterProto::default_instance(), "vorn.fs.FuzzyRowFilterProto"},
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
