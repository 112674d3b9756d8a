// The demo: starts a mini cluster (a CLDB and two file servers on
// 127.0.0.1), then talks to it through the library's RPC layer with the
// protocol's own messages: finds the root volume, makes a directory, writes
// a file in checksummed and compressed blocks, reads it back, lists the
// directory and cleans up. The client core that hides all this behind
// paths comes later; for now the demo shows the layers it will stand on.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fs/common/compression.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/block_codec.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/rpc_client.h"

using namespace vorn;
using minicluster::Fid;

namespace {

minicluster::MiniCluster g_Cluster;

void SetCreds(fs::CredentialsMsg* c) {
  c->set_uid(geteuid());
  c->add_gids(getegid());
}

template <typename Req, typename Resp>
int Call(int server, uint32_t program, uint32_t proc, const Req& req, Resp* resp,
         const std::string& bulk = std::string(), std::string* bulkOut = nullptr, size_t room = 0) {
  return minicluster::CallServer(g_Cluster.Binding(server), program, proc, req, resp, bulk, bulkOut,
                                 room);
}

bool Check(const char* what, int rc) {
  if (rc != 0) std::printf("  %s failed: %d\n", what, rc);
  return rc == 0;
}

std::string FidText(const Fid& f) {
  return std::to_string(f.cid) + "." + std::to_string(f.cinum) + "." + std::to_string(f.uniq);
}

int Run() {
  std::printf("starting a mini cluster (CLDB and two file servers on 127.0.0.1)\n");
  if (g_Cluster.Start() != 0) {
    std::printf("  could not start: %s\n", g_Cluster.error().c_str());
    return 1;
  }
  std::printf("  CLDB on port %u, file servers on %u and %u; cluster list: %s\n", g_Cluster.port(0),
              g_Cluster.port(1), g_Cluster.port(2), g_Cluster.ClusterLine().c_str());

  // The root volume, as a client learns it when it connects.
  fs::cldb::ContainerRootLookupRequest rl;
  rl.set_volume_name(minicluster::kRootVolumeName);
  fs::cldb::ContainerRootLookupResponse rr;
  if (!Check("root look-up", Call(0, fs::Cldb, fs::cldb::ContainerRootLookupProc, rl, &rr)) ||
      !Check("root look-up status", rr.status()))
    return 1;
  Fid root(static_cast<uint32_t>(rr.container_info().cid()), minicluster::kRootCinum,
           minicluster::kRootUniq);
  std::printf("root volume \"%s\": container %lld, root fid %s\n", minicluster::kRootVolumeName,
              static_cast<long long>(rr.container_info().cid()), FidText(root).c_str());

  fs::MkdirRequest mk;
  root.ToMsg(mk.mutable_parent_fid());
  mk.set_name("demo");
  mk.set_need_attr(true);
  mk.mutable_sattr()->set_mode(0755);
  SetCreds(mk.mutable_creds());
  fs::MkdirResponse mkr;
  if (!Check("mkdir", Call(1, fs::FileServer, fs::MkdirSUProc, mk, &mkr)) ||
      !Check("mkdir status", mkr.status()))
    return 1;
  Fid dir = Fid::FromMsg(mkr.fid());
  std::printf("mkdir /demo -> fid %s\n", FidText(dir).c_str());

  fs::CreateRequest cr;
  dir.ToMsg(cr.mutable_parent_fid());
  cr.set_name("hello.txt");
  cr.set_need_attr(true);
  cr.mutable_sattr()->set_mode(0644);
  SetCreds(cr.mutable_creds());
  fs::CreateResponse crr;
  if (!Check("create", Call(1, fs::FileServer, fs::CreateProc, cr, &crr)) ||
      !Check("create status", crr.status()))
    return 1;
  Fid file = Fid::FromMsg(crr.fid());
  std::printf("create /demo/hello.txt -> fid %s\n", FidText(file).c_str());

  std::string text;
  for (int i = 0; text.size() < 40000; i++)
    text += "line " + std::to_string(i) + ": hello from the vorn client\n";
  fs::WriteFileRequest wr;
  std::string payload;
  const uint32_t type = 2;  // lz4
  minicluster::EncodeWritePayload(text, 0, true, type, &wr, &payload);
  file.ToMsg(wr.mutable_fid());
  wr.set_need_attr(true);
  wr.set_is_remote(true);
  SetCreds(wr.mutable_creds());
  fs::WriteFileResponse wrr;
  if (!Check("write", Call(1, fs::FileServer, fs::WriteFileV2Proc, wr, &wrr, payload)) ||
      !Check("write status", wrr.status()))
    return 1;
  std::printf("write %zu bytes in %d blocks, %s-compressed to %zu bytes on the wire\n", text.size(),
              wr.block_info_size(), fs::CompressionTypeName(type), payload.size());

  fs::ReadFileRequest rd;
  file.ToMsg(rd.mutable_fid());
  rd.set_offset(0);
  rd.set_count(static_cast<uint32_t>(text.size()));
  rd.set_is_remote(true);
  rd.set_max_compression_type(3);
  SetCreds(rd.mutable_creds());
  fs::ReadFileResponse rdr;
  std::string back, raw;
  if (!Check("read", Call(1, fs::FileServer, fs::ReadFileV2Proc, rd, &rdr, std::string(), &raw,
                          text.size() + 64)) ||
      !Check("read status", rdr.status()) ||
      !Check("read decode", minicluster::DecodeReadPayload(rdr, 0, raw, &back)))
    return 1;
  std::printf("read back %zu bytes: %s\n", back.size(), back == text ? "identical" : "DIFFERENT");

  fs::ReaddirRequest ls;
  dir.ToMsg(ls.mutable_fid());
  ls.set_need_attr(true);
  ls.set_dir_count(16384);
  ls.set_max_count(1048576);
  SetCreds(ls.mutable_creds());
  fs::ReaddirResponse lsr;
  if (!Check("readdir", Call(1, fs::FileServer, fs::ReaddirProc, ls, &lsr)) ||
      !Check("readdir status", lsr.status()))
    return 1;
  std::printf("ls /demo:");
  for (const auto& e : lsr.entries()) std::printf(" %s", e.name().c_str());
  std::printf("\n");

  fs::UnlinkRequest un;
  dir.ToMsg(un.mutable_parent_fid());
  un.set_name("hello.txt");
  SetCreds(un.mutable_creds());
  fs::UnlinkResponse unr;
  fs::RmdirRequest rm;
  root.ToMsg(rm.mutable_parent_fid());
  rm.set_name("demo");
  SetCreds(rm.mutable_creds());
  fs::RmdirResponse rmr;
  if (!Check("unlink", Call(1, fs::FileServer, fs::UnlinkProc, un, &unr)) ||
      !Check("unlink status", unr.status()) ||
      !Check("rmdir", Call(1, fs::FileServer, fs::RmdirProc, rm, &rmr)) ||
      !Check("rmdir status", rmr.status()))
    return 1;
  std::printf("removed /demo/hello.txt and /demo\n");
  return back == text ? 0 : 1;
}

}  // namespace

int main() {
  int rc = Run();
  int stop = g_Cluster.running() ? g_Cluster.Stop() : 0;
  std::printf("mini cluster stopped%s\n", stop == 0 ? "" : " (not cleanly)");
  return rc != 0 ? rc : stop;
}
