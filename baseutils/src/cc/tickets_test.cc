/*
 * Pins down how tickets are generated, decrypted, renewed and revoked, by exact return codes and
 * fields. A test starts from the defaults of Gen, changes what its case is about and has Generate
 * build the blob under an explicit key; a Security object with the same key installed then
 * decrypts or renews it. Where expiry matters a FixedClock is set up first, so that the limits can
 * be tested to the second. Ticket times are in seconds but blacklist times in milliseconds, hence
 * the factors of 1000.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/security_test_util.h"
#include "fs/common/qid.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testutil::FixedClock;
using testutil::TestKey;

constexpr int64_t kNow = 1000000;  // seconds

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

Key MakeKey(uint8_t seed) {
  Key k;
  k.set_key(TestKey(seed));
  return k;
}

// The defaults give a ticket that decrypts at kNow: an hour to live, no renewal window, and
// blacklistable, so that revoking uid 7 hits it.
struct Gen {
  int keyType = kServerKeyType;
  const char* name = "alice";
  uint32_t uid = 7;
  uint64_t expiry = kNow + 3600;
  uint64_t creation = kNow;
  uint64_t renewal = 0;
  bool blacklistable = true;
};

// Uses the static generator with the key bytes passed in, so a test can make tickets for a key or
// type that its Security object does not hold. A null name goes with length 0, because strlen must
// not see it.
int Generate(const Gen& g, const std::string& serverKey, TicketAndKey* out) {
  static const uint32_t kGids[] = {10, 20, 30};
  return Security::GenerateTicketAndKeyInternal(
      g.keyType, U8(serverKey), static_cast<int>(serverKey.size()), g.name,
      g.name ? static_cast<int>(std::strlen(g.name)) : 0, g.uid, kGids, 3, g.expiry, g.creation,
      g.renewal, g.blacklistable, out);
}

int DecryptBlob(Security* s, const std::string& blob, Ticket* t) {
  return s->DecryptTicket(U8(blob), static_cast<int>(blob.size()), t);
}

TEST(TicketsTest, GeneratedBlobLayoutAndRoundTrip) {
  FixedClock clock(kNow);
  Security s;
  ASSERT_EQ(s.InstallKey(kServerKeyType, MakeKey(1)), 0);
  TicketAndKey tk;
  Gen g;
  g.renewal = 7200;
  ASSERT_EQ(Generate(g, TestKey(1), &tk), 0);
  const std::string& blob = tk.encrypted_ticket();
  ASSERT_GE(blob.size(), 3u + 32u);
  // The descriptor in front is readable without a key: its length 2, then the protobuf tag of
  // field 1 as a varint (0x08) and the key type as its value.
  EXPECT_EQ(blob[0], 2);
  EXPECT_EQ(blob[1], 0x08);
  EXPECT_EQ(blob[2], kServerKeyType);

  Ticket t;
  ASSERT_EQ(DecryptBlob(&s, blob, &t), 0);
  // Three bytes of descriptor and length, then the ticket, which encryption makes exactly 32 bytes
  // longer.
  EXPECT_EQ(blob.size(), 3 + t.ByteSizeLong() + 32);
  EXPECT_EQ(t.user_creds().user_name(), "alice");
  EXPECT_EQ(t.user_creds().uid(), 7u);
  ASSERT_EQ(t.user_creds().gids_size(), 3);
  EXPECT_EQ(t.user_creds().gids(2), 30u);
  EXPECT_EQ(t.user_key().key().size(), 32u);
  // The user key is handed out twice, inside the encrypted ticket and beside it, and both copies
  // must match.
  EXPECT_EQ(t.user_key().key(), tk.user_key().key());
  EXPECT_EQ(t.user_creds().SerializeAsString(), tk.user_creds().SerializeAsString());
  EXPECT_EQ(t.expiry_time(), tk.expiry_time());
  EXPECT_EQ(t.creation_time(), static_cast<uint64_t>(kNow));
  EXPECT_EQ(tk.creation_time(), static_cast<uint64_t>(kNow));
  EXPECT_EQ(t.max_renewal_duration(), 7200u);
  EXPECT_EQ(tk.max_renewal_duration(), 7200u);
  EXPECT_TRUE(t.has_blacklistable() && t.blacklistable());
  EXPECT_TRUE(Security::IsTicketAndKeyUnexpired(tk));

  // Without a name the credentials carry none.
  g.name = nullptr;
  ASSERT_EQ(Generate(g, TestKey(1), &tk), 0);
  ASSERT_EQ(DecryptBlob(&s, tk.encrypted_ticket(), &t), 0);
  EXPECT_FALSE(t.user_creds().has_user_name());
}

TEST(TicketsTest, ExpiryCapAndRefusedArguments) {
  // A window other than 0 caps the expiry at creation plus window: 1000 + 3000 = 4000 cuts 5000
  // down, 1000 + 4000 = 5000 leaves it, and a window of 0 sets no cap. Type 4 can be generated
  // although it has no key slot; an expiry of 0 and the types 5 and -1 are refused.
  struct {
    uint64_t expiry, creation, renewal;
    int keyType;
    int rc;
    uint64_t expect;
  } cases[] = {
      {5000, 1000, 3000, 1, 0, 4000}, {5000, 1000, 0, 1, 0, 5000}, {5000, 1000, 4000, 1, 0, 5000},
      {5000, 1000, 3999, 1, 0, 4999}, {0, 1000, 0, 1, 22, 0},      {5000, 0, 0, 4, 0, 5000},
      {5000, 1000, 0, 5, 22, 0},      {5000, 1000, 0, -1, 22, 0},
  };
  for (const auto& c : cases) {
    Gen g;
    g.expiry = c.expiry;
    g.creation = c.creation;
    g.renewal = c.renewal;
    g.keyType = c.keyType;
    TicketAndKey tk;
    // A marker value: a refused call must leave it at 1.
    tk.set_expiry_time(1);
    EXPECT_EQ(Generate(g, TestKey(1), &tk), c.rc) << c.expiry << "/" << c.creation;
    EXPECT_EQ(tk.expiry_time(), c.rc == 0 ? c.expect : 1u) << "output changed on error";
  }
  TicketAndKey tk;
  EXPECT_EQ(Generate(Gen(), std::string(31, 'k'), &tk), 22);
  Security s;
  // The member function looks up an installed key, so a valid type without one gives 2, while type
  // 4, which has no slot to look in, gives 22.
  EXPECT_EQ(s.GenerateTicketAndKey(kServerKeyType, "a", 1, 1, nullptr, 0, 5000, 0, false, &tk), 2);
  EXPECT_EQ(s.GenerateTicketAndKey(4, "a", 1, 1, nullptr, 0, 5000, 0, false, &tk), 22);
  EXPECT_EQ(
      Security::GenerateTicketAndKeyWithKey(1, Key(), "a", 1, 1, nullptr, 0, 5000, 0, false, &tk),
      22);
  uint32_t gid = 1;
  EXPECT_EQ(Security::GenerateTicketAndKeyUsingServerKey(1, U8(TestKey(1)), 32, "a", 1, 1, &gid, -1,
                                                         5000, 0, false, &tk),
            22);
}

TEST(TicketsTest, DecryptionChecks) {
  FixedClock clock(kNow);
  Security s;
  ASSERT_EQ(s.InstallKey(kServerKeyType, MakeKey(1)), 0);
  ASSERT_EQ(s.InstallKey(kCrossClusterKeyType, MakeKey(3)), 0);
  const uint64_t kBlackMs = 900000123;  // uid 7 revoked up to 900000.123 s
  uint32_t uid = 7;
  s.AddToBlacklist(&uid, &kBlackMs, 1, false);

  auto make = [](Gen g, uint8_t seed) {
    TicketAndKey tk;
    EXPECT_EQ(Generate(g, TestKey(seed), &tk), 0);
    return tk.encrypted_ticket();
  };
  Gen future, expired, lastSecond, black, blackLater, notBlacklistable, otherUid, cross, noKey,
      type4;
  expired.expiry = kNow - 1;
  lastSecond.expiry = kNow;
  // Creation counts in whole seconds: 900000 s is 900000000 ms, not after the revocation at
  // 900000123 ms, so the ticket is refused. One second later, 900001000 ms, it passes.
  black.creation = kBlackMs / 1000;
  blackLater.creation = kBlackMs / 1000 + 1;
  notBlacklistable.creation = kBlackMs / 1000;
  notBlacklistable.blacklistable = false;
  otherUid.creation = kBlackMs / 1000;
  otherUid.uid = 8;
  cross.keyType = kCrossClusterKeyType;
  noKey.keyType = kUserTicketKeyType;
  type4.keyType = kMaxWireKeyType;
  std::string good = make(future, 1);
  // Without encrypted bytes the ticket parses as empty and its expiry reads as 0, so the result is
  // 137 and not 22.
  std::string descOnly = good.substr(0, 3);
  std::string longDesc = good.substr(0, 2);
  // Claims five descriptor bytes where just one follows.
  longDesc[0] = 5;

  struct {
    const char* what;
    std::string blob;
    int rc;
  } cases[] = {
      {"valid", good, 0},
      {"other key type", make(cross, 3), 0},
      {"made with another key", make(future, 2), 22},
      {"expired a second ago", make(expired, 1), 137},
      {"expires this second", make(lastSecond, 1), 0},
      {"created at the blacklist time", make(black, 1), 128},
      {"created a second later", make(blackLater, 1), 0},
      {"not blacklistable", make(notBlacklistable, 1), 0},
      {"another uid", make(otherUid, 1), 0},
      {"no key of its type", make(noKey, 1), 2},
      {"type without a key slot", make(type4, 1), 22},
      {"truncated", good.substr(0, good.size() - 1), 22},
      {"descriptor only: an empty ticket, long expired", descOnly, 137},
      {"descriptor longer than the blob", longDesc, 22},
      {"empty", "", 22},
  };
  for (const auto& c : cases) {
    Ticket t;
    EXPECT_EQ(DecryptBlob(&s, c.blob, &t), c.rc) << c.what;
  }
}

TEST(TicketsTest, KeyTypeOfBlob) {
  int kt = -1;
  // The last byte stands where encrypted data would begin; it is no valid ticket, yet the type is
  // found, since just the descriptor is read.
  const uint8_t desc[] = {2, 0x08, 3, 0xAA};
  EXPECT_EQ(Security::GetTicketKeyType(desc, 4, &kt), 0);
  EXPECT_EQ(kt, 3);
  EXPECT_EQ(Security::GetTicketKeyType(desc, 2, &kt), 22);
  EXPECT_EQ(Security::GetTicketKeyType(desc, 0, &kt), 22);
  EXPECT_EQ(Security::GetTicketKeyType(nullptr, 4, &kt), 22);
  const uint8_t bad[] = {2, 0x0f, 3};  // not a descriptor
  EXPECT_EQ(Security::GetTicketKeyType(bad, 3, &kt), 22);
}

TEST(TicketsTest, Renewal) {
  FixedClock clock(kNow);
  Security s;
  TicketAndKey in, out;
  Gen g;
  g.renewal = 0;
  ASSERT_EQ(Generate(g, TestKey(1), &in), 0);
  EXPECT_EQ(s.RenewTicketAndKey(kServerKeyType, in, kNow + 100, &out), 2) << "no server key";
  ASSERT_EQ(s.InstallKey(kServerKeyType, MakeKey(1)), 0);
  // Gives 22 and not the 2 of a missing key, although no key of this type is installed: the type
  // itself is refused.
  EXPECT_EQ(s.RenewTicketAndKey(kUserTicketKeyType, in, kNow + 100, &out), 22);

  // Within the second it was made in, a ticket without window renews.
  EXPECT_EQ(s.RenewTicketAndKey(kServerKeyType, in, kNow + 100, &out), 0);
  // The ticket is still good for almost an hour, so 116 comes from the renewal window, which ended
  // with the second of creation.
  clock.Set(kNow + 1);
  EXPECT_EQ(s.RenewTicketAndKey(kServerKeyType, in, kNow + 100, &out), 116);

  // Within the window: a new user key, the old creation time, capped.
  clock.Set(kNow);
  g.renewal = 3000;
  // The ticket expires at kNow + 1000 but may be renewed until kNow + 3000. The request below for
  // kNow + 10000 is therefore cut to kNow + 3000, counted from the first creation and not from the
  // time of renewal.
  g.expiry = kNow + 1000;
  ASSERT_EQ(Generate(g, TestKey(1), &in), 0);
  clock.Set(kNow + 500);
  ASSERT_EQ(s.RenewTicketAndKey(kServerKeyType, in, kNow + 10000, &out), 0);
  EXPECT_NE(out.user_key().key(), in.user_key().key());
  EXPECT_EQ(out.creation_time(), static_cast<uint64_t>(kNow));
  EXPECT_EQ(out.expiry_time(), static_cast<uint64_t>(kNow + 3000));
  Ticket t;
  ASSERT_EQ(DecryptBlob(&s, out.encrypted_ticket(), &t), 0);
  EXPECT_EQ(t.user_creds().user_name(), "alice");
  EXPECT_EQ(t.user_creds().gids_size(), 3);
  EXPECT_TRUE(t.blacklistable());
  EXPECT_EQ(t.max_renewal_duration(), 3000u);

  // Past the window the ticket has expired as well.
  clock.Set(kNow + 3001);
  // The renewed ticket expired at kNow + 3000, and decryption comes before the window check, so
  // the error is 137 and not 116. The output goes to in, which the next step renews again, so a
  // failed call must leave it usable.
  CaptureStderr();
  EXPECT_EQ(s.RenewTicketAndKey(kServerKeyType, out, kNow + 10000, &in), 137);
  EXPECT_EQ(GetCapturedStderr(), "RenewTicketAndKey failed to decrypt incoming ticket err 137\n");

  // A blacklisted ticket is not renewed.
  clock.Set(kNow + 500);
  uint32_t uid = 7;
  // Exactly the creation time in milliseconds; the limit is inclusive, so the ticket counts as
  // revoked.
  uint64_t when = static_cast<uint64_t>(kNow) * 1000;
  s.AddToBlacklist(&uid, &when, 1, false);
  CaptureStderr();
  EXPECT_EQ(s.RenewTicketAndKey(kServerKeyType, in, kNow + 1000, &out), 128);
  EXPECT_EQ(GetCapturedStderr(), "RenewTicketAndKey failed to decrypt incoming ticket err 128\n");
}

// No RPC queue is set up here, so each change must have taken effect when the call returns. Uids 5
// and 1028 share a bucket (1028 mod 1023 = 5), so removing one must not lose the other.
TEST(TicketsTest, BlacklistChangesWithoutTransport) {
  Security s;
  uint32_t uids[] = {5, 1028, 9};
  uint64_t times[] = {100, 200, 300};
  s.AddToBlacklist(uids, times, 3, false);
  EXPECT_EQ(s.GetBlacklistTime(1028), 200u);
  uint64_t lower[] = {50};
  s.AddToBlacklist(uids, lower, 1, false);
  EXPECT_EQ(s.GetBlacklistTime(5), 100u);
  s.RemoveFromBlacklist(&uids[1], 1);
  EXPECT_EQ(s.GetBlacklistTime(1028), 0u);
  EXPECT_EQ(s.GetBlacklistTime(5), 100u);
  uint64_t again[] = {400};
  s.AddToBlacklist(&uids[2], again, 1, true);  // replace: the others go
  EXPECT_EQ(s.GetBlacklistTime(5), 0u);
  EXPECT_EQ(s.GetBlacklistTime(9), 400u);
  // Replacing with an empty list clears the blacklist; with a count of 0 the arrays may be null.
  s.AddToBlacklist(nullptr, nullptr, 0, true);
  EXPECT_EQ(s.GetBlacklistTime(9), 0u);
}

TEST(TicketsTest, RpcQueueRunsDecryptionAndBlacklistChanges) {
  FixedClock clock(kNow);
  Security s;
  ASSERT_EQ(s.InstallKey(kServerKeyType, MakeKey(1)), 0);
  TicketAndKey tk;
  ASSERT_EQ(Generate(Gen(), TestKey(1), &tk), 0);
  const std::string& blob = tk.encrypted_ticket();
  Ticket t;
  // Ran() counts the work that went through this queue, which is how the steps below tell queued
  // work from work run in place.
  testutil::FakeRpcQueue q;

  ASSERT_EQ(s.DecryptTicketSync(U8(blob), static_cast<int>(blob.size()), &t), 0);
  EXPECT_EQ(q.Ran(), 1);
  EXPECT_EQ(t.user_creds().uid(), 7u);

  uint32_t uid = 7;
  uint64_t when = static_cast<uint64_t>(kNow) * 1000;
  s.AddToBlacklist(&uid, &when, 1, false);
  EXPECT_EQ(q.Ran(), 2);
  // Reading takes no trip through the queue: the decryption that follows brings the count to just
  // 3.
  EXPECT_EQ(s.GetBlacklistTime(7), when) << "read from this thread";
  EXPECT_EQ(s.DecryptTicketSync(U8(blob), static_cast<int>(blob.size()), &t), 128);
  EXPECT_EQ(q.Ran(), 3);
  s.RemoveFromBlacklist(&uid, 1);
  EXPECT_EQ(q.Ran(), 4);

  // On the RPC thread itself the work runs in place, never waits.
  SetCurrentQid(kRpcQueueId);
  EXPECT_EQ(s.DecryptTicketSync(U8(blob), static_cast<int>(blob.size()), &t), 0);
  SetCurrentQid(0);
  EXPECT_EQ(q.Ran(), 4);

  // A queue that refuses: the caller runs it.
  q.SetRefusing(true);
  s.AddToBlacklist(&uid, &when, 1, false);
  // The uid was removed above, so 128 proves that the refused change still took effect, and the
  // unchanged count that neither call ran on the queue.
  EXPECT_EQ(s.DecryptTicketSync(U8(blob), static_cast<int>(blob.size()), &t), 128);
  EXPECT_EQ(q.Ran(), 4);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
