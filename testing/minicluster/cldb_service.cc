/*
 * Answers CLDB calls by procedure number. Serve picks a lambda for the procedure, and ServeMessage
 * runs it between parsing the request and serializing the reply, so each lambda only fills in a
 * response whose status field carries the result. Look-ups, failure reports and snapshot removal
 * go to the CldbState, which does its own locking; mu_ here covers just the blacklist and the peer
 * list. The key and ticket procedures work from security_, which is read without a lock and so has
 * to be in place before calls arrive.
 */
#include "testing/minicluster/cldb_service.h"

#include <memory>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/serverkeyretriever.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/ipv4.h"
#include "fs/proto/message_io.h"

namespace vorn {
namespace minicluster {

CldbService::CldbService(CldbState* state, uint32_t cldb_ip, uint16_t cldb_port)
    : state_(state), ip_(cldb_ip), port_(cldb_port) {
  // Has to come before the first MutexLock on mu_, which AddPeer and AddBlacklistEntry take as
  // well as the serving methods.
  mu_.Init();
}

// The data go in before the flag: a thread that sees secure_ true also sees the complete
// security_. Calling this again while calls are served would change security_ under its readers,
// since they hold no lock.
void CldbService::EnableSecurity(const CldbSecurity& security) {
  security_ = security;
  secure_.store(true);
}

void CldbService::AddBlacklistEntry(uint32_t uid, uint64_t time_ms) {
  port::MutexLock l(&mu_);
  blacklist_.emplace_back(uid, time_ms);
}

void CldbService::AddPeer(uint32_t ip, uint16_t port) {
  port::MutexLock l(&mu_);
  peers_.emplace_back(ip, port);
}

void CldbService::ClearPeers() {
  port::MutexLock l(&mu_);
  peers_.clear();
}

// Plain calls have a null auth and are never privileged. The authenticated flag is tested before
// the uid because uid and admin_uid both default to 0: without that test, a caller with no ticket
// would pass for an owner whose uid is 0.
bool CldbService::Privileged(const CallInput& in) const {
  return in.auth != nullptr && in.auth->authenticated && in.auth->uid == security_.admin_uid;
}

// A refusal is still a served call: the reply carries kPerm or kNoEnt and neither key nor
// blacklist.
void CldbService::ServeServerKey(const CallInput& in, CallOutput* out) {
  ServeMessage<fs::cldb::GetServerKeyRequest, fs::cldb::GetServerKeyResponse>(
      in, out, [&](const auto&, auto* resp) {
        // The server key opens every ticket of the cluster: only its owner
        // gets it, whatever credentials the request names.
        if (!Privileged(in)) {
          resp->set_status(kPerm);
          return;
        }
        auto it = security_.keys.find(fs::kServerKeyType);
        if (it == security_.keys.end()) {
          resp->set_status(kNoEnt);
          return;
        }
        resp->set_status(kOk);
        *resp->mutable_serverkey() = it->second;
        // Locked only for the blacklist, which AddBlacklistEntry may extend while calls are
        // running; the key above needs no lock.
        port::MutexLock l(&mu_);
        for (const auto& e : blacklist_) {
          fs::cldb::BlacklistedAeMsg* m = resp->add_blacklisted_aes();
          m->set_uid(e.first);
          m->set_blacklist_time(e.second);
        }
      });
}

// Settles whom the ticket is for, then whether the caller may have it, and only then whether the
// key exists. A caller asking for someone else without the right thus gets kPerm even when the
// cluster or key type is unknown too.
void CldbService::ServeServerTicket(const CallInput& in, CallOutput* out) {
  ServeMessage<fs::cldb::GetServerTicketRequest, fs::cldb::GetServerTicketResponse>(
      in, out, [&](const auto& req, auto* resp) {
        if (in.auth == nullptr || !in.auth->authenticated) {
          resp->set_status(kPerm);
          return;
        }
        uint32_t uid = in.auth->uid;
        std::vector<uint32_t> gids = in.auth->gids;
        // Request credentials replace the uid and the groups together. A request that names a uid
        // but no gids gets a ticket without groups, not one with the caller's groups.
        if (req.has_creds()) {
          uid = req.creds().uid();
          gids.assign(req.creds().gids().begin(), req.creds().gids().end());
        }
        // A ticket names its holder: only the owner may ask for someone else.
        if (uid != in.auth->uid && !Privileged(in)) {
          resp->set_status(kPerm);
          return;
        }
        auto it = security_.keys.find(static_cast<int>(req.server_key_type()));
        if (req.target_cluster_name() != security_.cluster || it == security_.keys.end()) {
          resp->set_status(kNoEnt);
          return;
        }
        // The ticket is written straight into the reply, and the return code becomes the reply's
        // status unchanged.
        int rc = fs::Security::GenerateTicketAndKeyWithKey(
            it->first, it->second, nullptr, 0, uid, gids.data(), static_cast<int>(gids.size()),
            fs::kServerTicketExpiry, 0, false, resp->mutable_serverticket());
        resp->set_status(rc);
        // mutable_serverticket() has already created the field, so after a failure it must be
        // cleared for the reply to carry no ticket.
        if (rc != 0) resp->clear_serverticket();
      });
}

// Returning true means the procedure exists, not that it succeeded: a request that does not parse,
// or a look-up that finds nothing, is still true with an error in the status.
bool CldbService::Serve(const CallInput& in, CallOutput* out) {
  namespace cldb = fs::cldb;
  CldbState* st = state_;
  switch (in.procedure) {
    case cldb::ContainerLookupProc:
      return ServeMessage<cldb::ContainerLookupRequest, cldb::ContainerLookupResponse>(
          in, out, [&](const auto& req, auto* resp) {
            // One unknown id marks the whole reply, and later hits do not reset it. Asked for 7, 9
            // and 8 with 9 unknown, the reply has three descriptions, the second with its cid
            // alone, and status kNoEnt.
            int status = kOk;
            // One description per asked id, in the order asked; an id the
            // CLDB does not know gets one without servers.
            for (int32_t cid : req.cids()) {
              ContainerLoc loc;
              cldb::ContainerInfo* info = resp->add_container_infos();
              if (st->LookupContainer(static_cast<uint32_t>(cid), &loc) == kOk) {
                st->FillContainerInfo(loc, info);
              } else {
                info->set_cid(cid);
                status = kNoEnt;
              }
            }
            resp->set_status(status);
          });

    case cldb::ContainerRootLookupProc:
      return ServeMessage<cldb::ContainerRootLookupRequest, cldb::ContainerRootLookupResponse>(
          in, out, [&](const auto& req, auto* resp) {
            VolumeInfo v;
            ContainerLoc loc;
            // Goes from name to root container to location; rc keeps the first failure, so an
            // unknown volume never reaches the container look-up.
            int rc = st->VolumeByName(req.volume_name(), &v);
            if (rc == kOk) rc = st->LookupContainer(v.root_cid, &loc);
            resp->set_status(rc);
            // From here on the volume and its container are known. A failed look-up is answered
            // with the status alone, even if the request wanted topology or CLDB addresses.
            if (rc != kOk) return;
            st->FillContainerInfo(loc, resp->mutable_container_info());
            resp->set_zk_connect_string(options_.zk_connect_string);
            if (req.want_my_topology()) resp->set_my_topology(options_.client_topology);
            if (req.want_cldb_ips()) {
              fs::IPPort* p = resp->add_ipports();
              p->add_ips(fs::Ipv4ToWire(ip_.load()));
              p->set_port(port_.load());
              // Taken only for the peers: this CLDB's own ip_ and port_ are atomics, so
              // set_address can move it without the lock.
              port::MutexLock l(&mu_);
              for (const auto& peer : peers_) {
                fs::IPPort* q = resp->add_ipports();
                q->add_ips(fs::Ipv4ToWire(peer.first));
                q->set_port(peer.second);
              }
            }
          });

    case cldb::ContainerOnFileServerFailProc:
      return ServeMessage<cldb::ContainerOnFileServerFailRequest,
                          cldb::ContainerOnFileServerFailResponse>(
          in, out, [&](const auto& req, auto* resp) {
            ContainerLoc loc;
            uint16_t port = 0;
            fs::PortFromWire(req.failed_server().port(), &port);
            // Servers are reported by address, not by index. On success loc holds the container as
            // it stands after the report, so the caller learns the new master from this same
            // reply.
            int rc = st->ReportFailure(static_cast<uint32_t>(req.cid()),
                                       fs::Ipv4FromWire(req.failed_server().ip()), port, &loc);
            resp->set_status(rc);
            if (rc == kOk) st->FillContainerInfo(loc, resp->mutable_container_info());
          });

    case cldb::VolumePropertiesLookupProc:
      return ServeMessage<cldb::VolumePropertiesLookupRequest,
                          cldb::VolumePropertiesLookupResponse>(
          in, out, [&](const auto& req, auto* resp) {
            VolumeInfo v;
            int rc = st->VolumeById(static_cast<uint32_t>(req.volume_id()), &v);
            resp->set_status(rc);
            if (rc != kOk) return;
            cldb::VolumeProperties* p = resp->mutable_volume_properties();
            p->set_volume_name(v.name);
            p->set_mounted(v.mounted);
            // The mount point field stays absent for an unmounted volume, in step with the mounted
            // flag.
            if (v.mounted) v.mount_point.ToMsg(p->mutable_mount_point_fid());
          });

    case cldb::SnapshotRemoveProc:
      return ServeMessage<cldb::SnapshotRemoveRequest, cldb::SnapshotRemoveResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(st->SnapshotRemove(req.snapshot_id()));
          });

    case cldb::ClusterInfoProc:
      return ServeMessage<cldb::ClusterInfoRequest, cldb::ClusterInfoResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(kOk);
            resp->set_capacity_mb(st->capacity_mb());
            resp->set_used_mb(st->used_mb());
            resp->set_zk_connect_string(options_.zk_connect_string);
          });

    case cldb::GetServerKeyProc:
      // Outside secure mode this gives the same answer as an unknown procedure, not a reply with
      // an error status.
      if (!secure()) return false;
      ServeServerKey(in, out);
      return true;

    case cldb::GetServerTicketProc:
      if (!secure()) return false;
      ServeServerTicket(in, out);
      return true;

    default:
      return false;
  }
}

}  // namespace minicluster
}  // namespace vorn
