/*
 * Feeds hand-written byte strings to ParseFilterEnvelope and checks the return code and the
 * presence of the two fields it knows, with a message that already holds a name so that leftovers
 * would show.
 */
#include "fs/proto/filter_envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace {

TEST(FilterEnvelope, AcceptsEnvelopesAndRefusesMalformedBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
    bool hasName;
    bool hasData;
  };
  // A tag byte is the field number times 8 plus the wire type: 0A is field 1 as bytes, 08 is field
  // 1 as a varint. The explicit lengths keep zero bytes that would otherwise end the literal. 12
  // 05 01 promises five bytes and brings one; 80 announces a further varint byte that never comes.
  const Case cases[] = {
      {"no bytes: an empty envelope", std::string(), 0, false, false},
      {"name and data", std::string("\x0A\x01n\x12\x02\x01\x00", 7), 0, true, true},
      {"an unknown field is skipped", std::string("\x18\x05\x12\x01x", 5), 0, false, true},
      {"field 1 as a varint is skipped", std::string("\x08\x07", 2), 0, false, false},
      {"a length past the end", std::string("\x12\x05\x01", 3), ErrInvalid, false, false},
      {"a varint cut short", std::string("\x18\x80", 2), ErrInvalid, false, false},
      {"wire type 7", std::string("\x0F\x00", 2), ErrInvalid, false, false},
  };
  for (const Case& c : cases) {
    FilterMsg f;
    f.set_name("stale");  // whatever the parse, nothing of it stays
    EXPECT_EQ(ParseFilterEnvelope(c.bytes.data(), c.bytes.size(), &f), c.rc) << c.what;
    EXPECT_EQ(f.has_name(), c.hasName) << c.what;
    EXPECT_EQ(f.has_data(), c.hasData) << c.what;
  }
  FilterMsg f;
  EXPECT_EQ(ParseFilterEnvelope(nullptr, 3, &f), ErrInvalid);
  EXPECT_EQ(ParseFilterEnvelope(nullptr, 0, &f), 0);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
