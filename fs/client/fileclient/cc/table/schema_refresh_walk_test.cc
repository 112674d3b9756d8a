// The schema refresh that follows a change of a table's attributes: every
// tablet of the table, listed page by page, is told the new version, and
// one tablet's failure does not keep the others from hearing it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/common/errors.h"
#include "fs/proto/message_io.h"

namespace vorn {
namespace fs {
namespace {

using tabletest::Desc;
using tabletest::Fid;
using tabletest::kTableCid;
using tabletest::TableClient;
using tabletest::TestTable;

std::string Key(int i) { return "k" + std::to_string(1000 + i); }

// Tablets first .. first + n - 1 of a table cut at Key(i); the last one
// ends the table when `last` is set.
TabletLookupResponse Listing(int first, int n, bool last) {
  TabletLookupResponse r;
  r.set_status(0);
  for (int i = first; i < first + n; ++i) {
    const bool end = last && i == first + n - 1;
    *r.add_tablets() =
        Desc(static_cast<uint32_t>(100 + i), i == 0 ? "" : Key(i), end ? "" : Key(i + 1));
  }
  return r;
}

SchemaRefreshResponse Refreshed(int status) {
  SchemaRefreshResponse r;
  if (status != 0) r.set_status(status);  // an empty reply is a success
  return r;
}

TEST(SchemaRefreshWalk, EveryTabletHearsTheVersionWhateverOneAnswers) {
  TableClient tc;
  TestTable table(Fid(kTableCid, 16, 1), "/t");
  const int kTablets = static_cast<int>(kTabletListBatch) + 2;
  tc.caller()->ExpectReply(kTableProg, TabletLookupProc, Listing(0, kTabletListBatch, false));
  for (int i = 0; i < static_cast<int>(kTabletListBatch); ++i)
    tc.caller()->ExpectReply(kTableProg, SchemaRefreshProc, Refreshed(i == 3 ? ErrInvalid : 0));
  tc.caller()->ExpectReply(kTableProg, TabletLookupProc, Listing(kTabletListBatch, 2, true));
  tc.caller()->ExpectReply(kTableProg, SchemaRefreshProc, Refreshed(ErrAccess));
  tc.caller()->ExpectReply(kTableProg, SchemaRefreshProc, Refreshed(0));

  int failed = -1;
  EXPECT_EQ(RefreshSchemaOnAllTablets(tc.client(), table.get(), 77, &failed), kTablets - 2);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(tc.caller()->Pending(), 0u);
  EXPECT_TRUE(tc.caller()->Mismatches().empty());

  // Two listings, the second from the end key of the first's last tablet;
  // one refresh per tablet in key order, each with the version.
  std::vector<TabletLookupRequest> listings;
  std::vector<uint32_t> refreshed;
  for (const auto& call : tc.Calls()) {
    if (call.proc == TabletLookupProc) {
      listings.emplace_back();
      ASSERT_TRUE(ParseMessage(call.request, &listings.back()));
    } else {
      SchemaRefreshRequest r;
      ASSERT_TRUE(ParseMessage(call.request, &r));
      EXPECT_EQ(r.schema_version(), 77u);
      EXPECT_TRUE(r.has_creds());
      refreshed.push_back(r.tablet_fid().cinum());
    }
  }
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0].key(), "");
  EXPECT_EQ(listings[1].key(), Key(kTabletListBatch));
  for (const auto& l : listings) EXPECT_EQ(l.max_tablets(), kTabletListBatch);
  ASSERT_EQ(refreshed.size(), static_cast<size_t>(kTablets));
  for (int i = 0; i < kTablets; ++i) EXPECT_EQ(refreshed[i], static_cast<uint32_t>(100 + i));
}

TEST(SchemaRefreshWalk, ListingsThatCannotBeUsedEndTheWalk) {
  struct Case {
    const char* what;
    TabletLookupResponse second;  // the listing after one good tablet
  };
  TabletLookupResponse failed;
  failed.set_status(ErrInvalid);
  TabletLookupResponse empty;
  empty.set_status(0);
  // A server that lists the same page again must not keep the walk going.
  TabletLookupResponse same = Listing(0, 1, false);
  const Case cases[] = {{"a failed listing", failed},
                        {"a listing without tablets", empty},
                        {"a listing that does not move on", same}};
  for (const Case& c : cases) {
    TableClient tc;
    TestTable table(Fid(kTableCid, 16, 1), "/t");
    tc.caller()->ExpectReply(kTableProg, TabletLookupProc, Listing(0, 1, false));
    tc.caller()->ExpectReply(kTableProg, SchemaRefreshProc, Refreshed(0));
    tc.caller()->ExpectReply(kTableProg, TabletLookupProc, c.second);
    const bool again = c.second.tablets_size() > 0;
    if (again) tc.caller()->ExpectReply(kTableProg, SchemaRefreshProc, Refreshed(0));
    int failedCount = -1;
    EXPECT_EQ(RefreshSchemaOnAllTablets(tc.client(), table.get(), 5, &failedCount), again ? 2 : 1)
        << c.what;
    EXPECT_EQ(failedCount, 0) << c.what;
    EXPECT_EQ(tc.caller()->Pending(), 0u) << c.what;
    EXPECT_TRUE(tc.caller()->Mismatches().empty()) << c.what;
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
