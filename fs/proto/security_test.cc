#include "fs/proto/security.pb.h"

#include <gtest/gtest.h>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

const std::string kKey32 = "0123456789abcdef0123456789ABCDEF";

TEST(SecuritySchema, Encodings) {
  CheckEncodings({
      {"key_type set to 0 is written",
       [] {
         TicketDescriptor d;
         d.set_key_type(UserTicketKey);
         return Wire(d);
       },
       "08 00"},
      {"key_type never set", [] { return Wire(TicketDescriptor()); }, ""},
      {"32-byte key",
       [] {
         Key k;
         k.set_key(kKey32);
         return Wire(k);
       },
       "0A 20 " + Hex(kKey32)},
      {"gids unpacked, one tag each",
       [] {
         CredentialsMsg c;
         c.set_uid(5);
         c.add_gids(10);
         c.add_gids(20);
         return Wire(c);
       },
       "08 05 10 0A 10 14"},
      {"credentials flag and name",
       [] {
         CredentialsMsg c;
         c.set_flag(true);
         c.set_user_name("ab");
         return Wire(c);
       },
       "18 01 22 02 61 62"},
      // Ticket and TicketAndKey number the same contents differently.
      {"Ticket: creds 1, key 2, times 3..5, blacklistable 6",
       [] {
         Ticket t;
         t.mutable_user_creds();
         t.mutable_user_key();
         t.set_expiry_time(3);
         t.set_creation_time(4);
         t.set_max_renewal_duration(5);
         t.set_blacklistable(true);
         return Wire(t);
       },
       "0A 00 12 00 18 03 20 04 28 05 30 01"},
      {"TicketAndKey: blob 1, key 2, creds 3, times 4..6",
       [] {
         TicketAndKey t;
         t.set_encrypted_ticket("x");
         t.mutable_user_key();
         t.mutable_user_creds();
         t.set_expiry_time(3);
         t.set_creation_time(4);
         t.set_max_renewal_duration(5);
         return Wire(t);
       },
       "0A 01 78 12 00 1A 00 20 03 28 04 30 05"},
      {"challenge is a uint64",
       [] {
         AuthenticationReq r;
         r.set_challenge(~0ull);
         return Wire(r);
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"status and extra_value are sign-extended int32",
       [] {
         AuthenticationResp r;
         r.set_status(-1);
         r.set_challenge_response(2);
         r.mutable_session_key();
         r.set_extra_value(-2);
         return Wire(r);
       },
       "08 FF FF FF FF FF FF FF FF FF 01 10 02 1A 00 20 FE FF FF FF FF FF FF FF FF 01"},
      {"AclEntry and its list",
       [] {
         AccessControlList l;
         AclEntry* e = l.add_entries();
         e->mutable_principal()->set_id(7);
         e->set_first_value(1);
         e->set_second_value(2);
         return Wire(l);
       },
       "0A 08 0A 02 08 07 10 01 18 02"},
      {"AuthenticationReqFull blobs",
       [] {
         AuthenticationReqFull f;
         f.set_first_blob(std::string(1, '\0'));
         f.set_second_blob("");
         return Wire(f);
       },
       "0A 01 00 12 00"},
  });
}

TEST(SecuritySchema, EnumValueSets) {
  CheckEnums({
      {"SecureServerProc",
       SecureServerProc_IsValid,
       [](int v) { return SecureServerProc_Name(v); },
       {{1, "AuthenticationProc"}}},
      {"ServerKeyType",
       ServerKeyType_IsValid,
       [](int v) { return ServerKeyType_Name(v); },
       {{0, "UserTicketKey"},
        {1, "ServerKey"},
        {2, "ServerTicketFileKey"},
        {3, "CrossClusterKey"},
        {4, "ReservedKey4"}}},
  });
}

TEST(SecuritySchema, OnlyAclEntryPrincipalIsRequired) {
  CheckInit({
      {"AclEntry without principal",
       [] {
         AclEntry e;
         e.set_first_value(1);
         return Wire(e);
       },
       Make<AclEntry>(), false},
      {"AclEntry with an empty principal",
       [] {
         AclEntry e;
         e.mutable_principal();
         return Wire(e);
       },
       Make<AclEntry>(), true},
      {"list holding an entry without principal",
       [] {
         AccessControlList l;
         l.add_entries()->mutable_principal();
         l.add_entries();
         return Wire(l);
       },
       Make<AccessControlList>(), false},
      {"empty Ticket", [] { return std::string(); }, Make<Ticket>(), true},
      {"empty TicketAndKey", [] { return std::string(); }, Make<TicketAndKey>(), true},
      {"empty AuthenticationResp", [] { return std::string(); }, Make<AuthenticationResp>(), true},
  });
}

TEST(SecuritySchema, ParsingAcceptsPackedGidsAndWhatItDoesNotKnowReadsAsAbsent) {
  CredentialsMsg unpacked, packed;
  ASSERT_TRUE(unpacked.ParseFromString(Unhex("08 05 10 0A 10 14")));
  ASSERT_TRUE(packed.ParseFromString(Unhex("08 05 12 02 0A 14")));
  EXPECT_EQ(Wire(packed), Wire(unpacked));
  EXPECT_EQ(packed.gids_size(), 2);

  // A key type outside 0..4 leaves the field absent.
  TicketDescriptor d;
  ASSERT_TRUE(d.ParseFromString(Unhex("08 05")));
  EXPECT_FALSE(d.has_key_type());
  EXPECT_EQ(d.key_type(), UserTicketKey);

  // An unknown field number, and a known one with the wrong wire type, are
  // skipped; the fields around them are read.
  CredentialsMsg c;
  ASSERT_TRUE(c.ParseFromString(Unhex("08 05 38 01 0D 01 02 03 04 22 01 61")));
  EXPECT_EQ(c.uid(), 5u);
  EXPECT_EQ(c.user_name(), "a");
  EXPECT_EQ(c.gids_size(), 0);
}

// Assertions stay on in generated code too: a value outside its enum never
// reaches the wire through a setter.
TEST(SecuritySchemaDeathTest, EnumSetterAssertsOnValuesOutsideTheEnum) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TicketDescriptor d;
  EXPECT_DEATH(d.set_key_type(static_cast<ServerKeyType>(5)), "ServerKeyType_IsValid");
}

TEST(SecuritySchema, TypeNames) {
  CheckTypeNames({{&CredentialsMsg::default_instance(), "vorn.fs.CredentialsMsg"},
                  {&TicketAndKey::default_instance(), "vorn.fs.TicketAndKey"},
                  {&TicketDescriptor::default_instance(), "vorn.fs.TicketDescriptor"}});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
