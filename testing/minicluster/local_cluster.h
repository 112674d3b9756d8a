// A whole mini cluster inside one process, without any transport: the CLDB
// and file servers with their routers, called directly. For tests of the
// services; the processes of the launcher are the same parts behind the RPC
// server. Thread-safe as its parts are.
#ifndef VORN_TESTING_MINICLUSTER_LOCAL_CLUSTER_H_
#define VORN_TESTING_MINICLUSTER_LOCAL_CLUSTER_H_

#include <memory>
#include <string>
#include <vector>

#include "fs/proto/ipv4.h"
#include "fs/proto/message_io.h"
#include "testing/minicluster/call_router.h"
#include "testing/minicluster/cldb_service.h"
#include "testing/minicluster/cldb_state.h"
#include "testing/minicluster/control_service.h"
#include "testing/minicluster/fileserver_service.h"
#include "testing/minicluster/fileserver_state.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/table_service.h"
#include "testing/minicluster/table_state.h"

namespace vorn {
namespace minicluster {

// Results of LocalCluster::Call, as an RPC caller would see them.
constexpr int kCallRejected = 40;
constexpr int kCallClosed = 1;  // a read of the closed socket fails with 1
constexpr int kCallSilent = 138;
constexpr int kCallBadReply = 134;

class LocalCluster {
 public:
  struct FileServer {
    FileServerState state;
    DirectCldbLink link;
    FileServerService service;
    TableState tables;
    TableService table_service;
    ControlService control;
    CallRouter router;
    FileServer(CldbState* cldb, const ServerIdentity& id, ControlTargets t)
        : link(cldb), service(&state, &link, id), table_service(&state, &tables), control(t) {}
  };

  // A CLDB and n file servers; server i (1-based) holds volume "vol<i>"
  // (server 1: the cluster's root volume), owned by owner.
  explicit LocalCluster(int n = 2, uint32_t owner_uid = 1000, uint32_t owner_gid = 100)
      : cldb_service_(&cldb_, fs::Ipv4FromOctets(127, 0, 0, 1), 7222),
        cldb_control_(ControlTargets()) {
    ControlTargets ct;
    ct.role = "cldb";
    ct.router = &cldb_router_;
    ct.cldb_state = &cldb_;
    ct.cldb_service = &cldb_service_;
    *cldb_control_.targets() = ct;
    cldb_router_.Register(fs::Cldb, &cldb_service_);
    cldb_router_.Register(kControlProgram, &cldb_control_);
    for (int i = 1; i <= n; ++i) {
      ServerIdentity id;
      id.index = static_cast<uint32_t>(i);
      id.ip = fs::Ipv4FromOctets(127, 0, 0, 1);
      id.port = static_cast<uint16_t>(5660 + i);
      id.topology = "/rack/fs" + std::to_string(i);
      cldb_.AddServer({id.index, id.ip, id.port, id.topology});
      ControlTargets t;
      t.role = "fileserver";
      t.index = id.index;
      auto f = std::make_unique<FileServer>(&cldb_, id, t);
      f->control.targets()->router = &f->router;
      f->control.targets()->fs_state = &f->state;
      f->control.targets()->fs_service = &f->service;
      f->router.Register(fs::FileServer, &f->service);
      f->router.Register(kTableProgram, &f->table_service);
      f->control.targets()->table_service = &f->table_service;
      f->router.Register(kControlProgram, &f->control);
      std::string name = i == 1 ? std::string(kRootVolumeName) : "vol" + std::to_string(i);
      VolumeSpec v = LayoutVolume(id.index, 0, name, owner_uid, owner_gid);
      f->state.CreateVolume(v);
      VolumeInfo vi;
      vi.name = v.name;
      vi.id = v.id;
      vi.root_cid = v.root_cid;
      vi.data_cids = v.data_cids;
      vi.server = id.index;
      cldb_.AddVolume(vi, i == 1);
      fileservers_.push_back(std::move(f));
    }
  }

  // Calls program/procedure on server (0: the CLDB, i: file server i) and
  // parses the reply into *resp. auth: how the call arrived, as the
  // transport would tell (null: a plain call). Returns 0, or what an RPC
  // caller would see: kCallRejected, kCallClosed, kCallSilent, kCallBadReply.
  template <typename Req, typename Resp>
  int Call(int server, uint32_t program, uint32_t proc, const Req& req, Resp* resp,
           const std::string& bulk = std::string(), std::string* bulk_out = nullptr,
           const CallerAuth* auth = nullptr) {
    std::string bytes;
    fs::SerializeMessage(req, &bytes);
    CallRouter* r = server == 0 ? &cldb_router_ : &fileservers_[server - 1]->router;
    CallOutcome o = r->Handle(program, proc, bytes, bulk, auth);
    switch (o.action) {
      case CallOutcome::kReject:
        return kCallRejected;
      case CallOutcome::kClose:
        return kCallClosed;
      case CallOutcome::kSilent:
        return kCallSilent;
      default:
        break;
    }
    if (!fs::ParseMessage(o.reply, resp)) return kCallBadReply;
    if (bulk_out != nullptr) *bulk_out = o.bulk;
    return 0;
  }

  CldbState* cldb() { return &cldb_; }
  CldbService* cldb_service() { return &cldb_service_; }
  CallRouter* cldb_router() { return &cldb_router_; }
  FileServer* fileserver(int i) { return fileservers_[i - 1].get(); }
  // Root directory of the volume of file server i.
  Fid RootOf(int i) const {
    return Fid(LayoutVolume(static_cast<uint32_t>(i), 0, "", 0, 0).root_cid, kRootCinum, kRootUniq);
  }

 private:
  CldbState cldb_;
  CldbService cldb_service_;
  ControlService cldb_control_;
  CallRouter cldb_router_;
  std::vector<std::unique_ptr<FileServer>> fileservers_;
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_LOCAL_CLUSTER_H_
