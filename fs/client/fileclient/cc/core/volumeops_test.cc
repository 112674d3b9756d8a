// The mount-path walk against scripted servers: where the length bound
// falls exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"

namespace vorn {
namespace fs {
namespace {

using cctest::IpPort;
using cctest::kLoopback;
using cctest::RootReply;

// Every fid in this test, mount points included, lies in this one container, so a single cached
// location serves the whole walk.
constexpr uint32_t kCid = 5000;

// The answers of one pass: the path inside the volume, then where the
// volume is mounted (the root volume ends the walk).
void ExpectPass(rpcfake::ScriptedRpcCaller* caller, const std::string& part, bool root) {
  GetPathForFidResponse p;
  p.set_status(0);
  p.set_path(part);
  p.set_volume_id(root ? 1 : 7);
  caller->ExpectReply(kFileServerProg, 20, p);
  cldb::VolumePropertiesLookupResponse v;
  v.set_status(0);
  cldb::VolumeProperties* props = v.mutable_volume_properties();
  props->set_mounted(true);
  props->set_volume_name(root ? "vorn.cluster.root" : "vol7");
  // The next pass starts from this fid. It stays in kCid, so no container lookup is needed between
  // passes.
  FidMsg* at = props->mutable_mount_point_fid();
  at->set_cid(kCid);
  at->set_cinum(300);
  at->set_uniq(4);
  caller->ExpectReply(kCldbProg, 17, v);
}

TEST(MountPathTest, ThePathMayFillTheBufferButNotPassIt) {
  cctest::TimeSeams seams;
  struct Case {
    const char* name;
    std::vector<size_t> parts;  // the servers' paths, innermost first
    int result;
  } cases[] = {
      {"one volume, 4095 characters", {4095}, 0},
      {"one volume, 4096 characters", {4096}, ErrNameTooLong},
      {"two volumes, 4095 in all", {95, 4000}, 0},
      {"two volumes, 4096 in all", {96, 4000}, ErrNameTooLong},
      {"empty parts add nothing", {0, 0, 10}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Declared before the client, because the client's destructor may still use it. A fresh pair
    // per case keeps cached volumes from leaking into the next script.
    rpcfake::ScriptedRpcCaller caller;
    VrnClient client("c1", &caller);
    caller.ExpectReply(kCldbProg, 5, RootReply(2049, {}));
    uint64_t cldb = IpPort(kLoopback, 7221);
    uint32_t root;
    ASSERT_EQ(client.cidCache()->InitWithCldbs("vorn.cluster.root", 1, &cldb, &root, false), 0);
    uint32_t ip = kLoopback;
    uint16_t port = 6001;
    // With this location cached, the file-server calls need no container lookup, for which the
    // script has no reply.
    ASSERT_NE(client.cidCache()->AddEntriesForCid(kCid, 1, &ip, &port, false), nullptr);
    std::string want;
    size_t total = 0;
    for (size_t i = 0; i < k.parts.size(); ++i) {
      // Each part distinct, so that the order they are joined in shows.
      std::string part =
          k.parts[i] ? "/" + std::string(k.parts[i] - 1, static_cast<char>('a' + i)) : "";
      total += part.size();
      // The walk must stop on the path reply alone, so no volume lookup is scripted. With {96,
      // 4000} the first pass is complete, then the total reaches 4096 > 4095 and only the path is
      // queued.
      if (total > VrnClient::kMaxMountPathLen) {
        GetPathForFidResponse p;
        p.set_status(0);
        p.set_path(part);
        caller.ExpectReply(kFileServerProg, 20, p);
        break;
      }
      ExpectPass(&caller, part, i + 1 == k.parts.size());
      // Parts arrive innermost first, so each goes in front: {95, 4000} gives the 4000 characters
      // of "/bbb..." followed by the 95 of "/aaa...".
      want.insert(0, part);
    }
    FidMsg fid;
    fid.set_cid(kCid);
    fid.set_cinum(17);
    fid.set_uniq(3);
    // A marker value, to show that a failed call leaves the output as it was.
    std::string path = "untouched";
    EXPECT_EQ(client.GetMountPath(fid, nullptr, &path), k.result);
    EXPECT_EQ(path, k.result == 0 ? want : "untouched");
    // A leftover reply would mean the walk ended early.
    EXPECT_EQ(caller.Pending(), 0u);
    EXPECT_TRUE(caller.Mismatches().empty());
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
