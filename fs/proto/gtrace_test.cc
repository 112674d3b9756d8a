/*
 * Fixes the wire form of the gtrace messages by pairing messages built through the setters with
 * the hex bytes expected for them. Further tests cover the opposite direction, parsing given
 * bytes, and the schema's defaults, enum values, required fields and type names. The tables are
 * handed to the shared helpers in wiretest.
 */
#include "fs/proto/gtrace.pb.h"

#include <gtest/gtest.h>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

TEST(GTraceSchema, Encodings) {
  CheckEncodings({
      {"new request", [] { return Wire(GTraceRequest()); }, ""},
      {"type set to 1 is written",
       [] {
         GTraceRequest r;
         // 1 is also what an unset type reads as, yet it is written: presence decides, not the
         // value. An untouched request gives no bytes at all.
         r.set_gtrace_request_type(GTraceRequestType_1);
         return Wire(r);
       },
       "08 01"},
      {"value_5 is unsigned: five bytes",
       [] {
         GTraceRequest r;
         // Set first but written last, because fields go out in number order. The value fills 32
         // bits and a varint byte holds seven, hence five bytes. The empty text_3 still appears,
         // as 1A 00.
         r.set_value_5(4294967295u);
         r.set_text_2("a");
         r.set_text_3("");
         r.set_text_4("b");
         return Wire(r);
       },
       "12 01 61 1A 00 22 01 62 28 FF FF FF FF 0F"},
      {"status and value_6 are signed: ten bytes",
       [] {
         GTraceResponse r;
         // A negative int32 is sign-extended to 64 bits before it is encoded: nine bytes of seven
         // bits and a tenth, 01, for the last bit. As uint32 the same bits would take five bytes.
         r.set_value_6(-2);
         r.set_status(-1);
         return Wire(r);
       },
       "08 FF FF FF FF FF FF FF FF FF 01 30 FE FF FF FF FF FF FF FF FF 01"},
      {"strings, then module records, each with its own tag",
       [] {
         GTraceResponse r;
         // The adds alternate between two lists, but the output groups them by field number and
         // keeps the order within each list. A module record is tag 22, length 3, then its own
         // field, such as 0A 01 6D for "m".
         r.add_module_details()->set_text_1("m");
         r.add_text_3("x");
         r.add_module_details()->set_text_2("l");
         r.add_text_3("y");
         r.set_text_2("t");
         return Wire(r);
       },
       "12 01 74 1A 01 78 1A 01 79 22 03 0A 01 6D 22 03 12 01 6C"},
      {"bytes with zeros",
       [] {
         GTraceResponse r;
         r.set_data_5(std::string("\0a\0", 3));
         return Wire(r);
       },
       "2A 03 00 61 00"},
  });
}

TEST(GTraceSchema, RequestTypeDefaultsToOne) {
  CheckDefaults({VORN_DEFAULT_ROW(GTraceRequest, gtrace_request_type, GTraceRequestType_4,
                                  GTraceRequestType_1)});
}

TEST(GTraceSchema, EnumValueSets) {
  CheckEnums({
      {"GTraceProc", GTraceProc_IsValid, [](int v) { return GTraceProc_Name(v); },
       Numbered("GTraceProc", {1})},
      {"GTraceRequestType", GTraceRequestType_IsValid,
       [](int v) { return GTraceRequestType_Name(v); }, Numbered("GTraceRequestType", Range(1, 7))},
  });
}

TEST(GTraceSchema, ParsingKeepsOnlyValidRequestTypes) {
  // An enum number outside 1 to 7 does not fail the parse; the field merely stays absent and the
  // getter returns the default, 1. So 0 and 8 look alike here, and only the has_ call tells them
  // from a type of 1 that was sent.
  struct Case {
    const char* bytes;
    bool present;
    GTraceRequestType type;
  } cases[] = {{"08 00", false, GTraceRequestType_1},
               {"08 08", false, GTraceRequestType_1},
               {"08 07", true, GTraceRequestType_7}};
  for (const Case& c : cases) {
    GTraceRequest r;
    ASSERT_TRUE(r.ParseFromString(Unhex(c.bytes)));
    EXPECT_EQ(r.has_gtrace_request_type(), c.present) << c.bytes;
    EXPECT_EQ(r.gtrace_request_type(), c.type) << c.bytes;
  }
  GTraceResponse back;  // lists come back in wire order
  // A module record stands between the two strings, and both lists still come back whole. The
  // empty record 22 00 counts as an element, and 2A 00 makes data_5 present though it holds no
  // bytes.
  ASSERT_TRUE(back.ParseFromString(Unhex("1A 01 78 22 03 0A 01 6D 1A 01 79 22 00 2A 00")));
  ASSERT_EQ(back.text_3_size(), 2);
  EXPECT_EQ(back.text_3(1), "y");
  ASSERT_EQ(back.module_details_size(), 2);
  EXPECT_EQ(back.module_details(0).text_1(), "m");
  EXPECT_TRUE(back.has_data_5());
}

TEST(GTraceSchema, NothingIsRequired) {
  // Empty input is the strictest case: a single required field in one of these messages would make
  // its row fail.
  CheckInit({
      {"request", [] { return std::string(); }, Make<GTraceRequest>(), true},
      {"module", [] { return std::string(); }, Make<ModuleDetail>(), true},
      {"response", [] { return std::string(); }, Make<GTraceResponse>(), true},
  });
}

TEST(GTraceSchema, TypeNames) {
  CheckTypeNames({{&GTraceRequest::default_instance(), "vorn.fs.GTraceRequest"},
                  {&ModuleDetail::default_instance(), "vorn.fs.ModuleDetail"},
                  {&GTraceResponse::default_instance(), "vorn.fs.GTraceResponse"}});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
