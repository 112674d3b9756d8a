/*
 * Answers the file server's remote calls: Serve picks a case by procedure number, and the case
 * gives ServeMessage a handler that turns request fields into a FileServerState call and its
 * result into reply fields. Serve first publishes the call's authentication for its thread, which
 * Who reads to decide whom the call acts for, and takes one copy of the options for the whole
 * call. Mounts, unmounts and volume snapshots also go through the CldbLink. Options and injected
 * faults bend some replies on purpose, so that clients can be tested against misbehaving servers.
 * File data travel beside the message in the bulk buffer, while block info in the message
 * describes them.
 */
#include "testing/minicluster/fileserver_service.h"

#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/proto/ipv4.h"
#include "fs/proto/message_io.h"
#include "fs/rpc/rpcwire.h"
#include "testing/minicluster/block_codec.h"

namespace vorn {
namespace minicluster {

namespace {

// The longest read one call may ask for: far above any chunk.
constexpr uint32_t kMaxReadCount = 16u << 20;

// The authentication of the call this thread serves. A caller whose ticket
// is not the cluster owner's acts as the ticket's identity whatever uid
// its request names: only the owner may act for others.
thread_local const CallerAuth* t_callAuth = nullptr;

// Picks the identity a handler passes to the state. The owner is the user this process runs as. If
// the ticket is for uid 1000 and the request names uid 0, or names nobody, the result is uid 1000
// with the ticket's groups. An unauthenticated call, an owner's ticket, or a request that names
// the ticket's own uid goes by the request's credentials.
Caller Who(bool has, const fs::CredentialsMsg& c) {
  const CallerAuth* a = t_callAuth;
  if (a != nullptr && a->authenticated && a->uid != static_cast<uint32_t>(geteuid()) &&
      (!has || c.uid() != a->uid)) {
    return Caller(a->uid, a->gids);
  }
  return Caller::FromCreds(has, c);
}

// Lends the call's authentication to Who for the length of one Serve. The destructor clears the
// pointer on every way out, so a thread that serves another call later can't see the earlier
// caller. It resets to null and does not restore a former value, so scopes must not be nested on
// one thread.
struct CallAuthScope {
  explicit CallAuthScope(const CallerAuth* a) { t_callAuth = a; }
  ~CallAuthScope() { t_callAuth = nullptr; }
};

// Replaces *payload by its encryption with a fresh key, which goes to *key.
// Returns 0 or the encryption's error.
int EncryptPayload(std::string* payload, fs::Key* key) {
  fs::Security::GenerateRandomKey(key);
  // The output is longer than the input by at most the encryption's overhead, so the buffer is
  // sized for that and cut to the length reported in n.
  std::string blob(payload->size() + fs::kEncryptionOverHeadBytes, '\0');
  int n = 0;
  int rc = fs::Security::Encrypt(
      *key, reinterpret_cast<const uint8_t*>(payload->data()), static_cast<int>(payload->size()),
      reinterpret_cast<uint8_t*>(&blob[0]), static_cast<int>(blob.size()), &n);
  // On an error the payload is still the plain text, though *key has already been overwritten; the
  // caller has to discard the key.
  if (rc != 0) return rc;
  blob.resize(static_cast<size_t>(n));
  payload->swap(blob);
  return 0;
}

// Breaks a read reply's layout as the fault says (ReadMangle); `data` are
// the plain bytes the reply carries.
void MangleReadReply(const Fault& f, const std::string& data, fs::ReadFileResponse* resp,
                     std::string* bulk) {
  // The block index must be below block_info_size(); the read handler checks this before it calls.
  // The loop finds where the block starts in two different streams. A compressed block counts as
  // kBlockSize plain bytes but only len bulk bytes: after one such block with a len of 3000,
  // plainAt is kBlockSize and bulkAt is 3000.
  const int blk = static_cast<int>(f.block);
  size_t plainAt = 0, bulkAt = 0;
  for (int i = 0; i < blk; i++) {
    const auto& b = resp->block_info(i);
    plainAt += b.compressed() ? kBlockSize : b.len();
    bulkAt += b.len();
  }
  auto* b = resp->mutable_block_info(blk);
  switch (static_cast<ReadMangle>(f.limit)) {
    // Swaps the block for a compressed one that holds only the first half of its plain bytes.
    // Length and checksum are recomputed for the new bytes, so they agree with the bulk and only
    // the expanded size is wrong. Type 2 is used if the block was not compressed. A block with
    // less than kBlockSize of data left, or one that CompressBytes turns down, leaves the reply as
    // it was.
    case ReadMangle::kShortExpand: {
      std::string packed;
      const uint32_t type = b->compressed() ? b->compression_type() : 2;
      if (plainAt + kBlockSize > data.size() ||
          !CompressBytes(type, data.data() + plainAt, kBlockSize / 2, &packed))
        return;
      bulk->replace(bulkAt, b->len(), packed);
      b->set_len(static_cast<uint32_t>(packed.size()));
      b->set_crc(ChecksumAt(packed.data(), packed.size(), 0));
      b->set_compressed(true);
      b->set_compression_type(type);
      return;
    }
    // The block list now claims one byte more than the bulk holds.
    case ReadMangle::kLongerBlock:
      b->set_len(b->len() + 1);
      return;
    // The reverse case: the bulk has one byte at its end that no block accounts for.
    case ReadMangle::kExtraBulk:
      bulk->push_back('\0');
      return;
    case ReadMangle::kCountAbove:  // applied with the count
    case ReadMangle::kBadCipher:   // applied to the encrypted payload
      return;
  }
}

// Copies all the value fields whatever the type is; keytype tells which of them counts.
KvKey FromMsg(const fs::KvStoreKey& k) {
  KvKey key;
  key.keytype = k.keytype();
  key.u32 = k.key_u32();
  key.u64 = k.key_u64();
  key.bytes = k.key_bytes();
  return key;
}

// Sets only the field that the key type selects: 1 is the 32-bit number, 2 the 64-bit number, and
// every other type goes out as bytes.
void ToMsg(const KvKey& key, fs::KvStoreKey* k) {
  k->set_keytype(static_cast<fs::FSKeyType>(key.keytype));
  switch (key.keytype) {
    case 1:
      k->set_key_u32(key.u32);
      break;
    case 2:
      k->set_key_u64(key.u64);
      break;
    default:
      k->set_key_bytes(key.bytes);
      break;
  }
}

// The wire bytes of a length-delimited field of `len` bytes (field numbers
// below 16: a one-byte tag).
size_t FieldBytes(size_t len) {
  // One tag byte, the length as a varint, then the content. A content of 100 bytes takes 1 + 1 +
  // 100 = 102, and one of 300 bytes takes 1 + 2 + 300 = 303, because a varint byte carries seven
  // bits.
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(len) + len;
}

// Measures the key by building its message, so the result follows whatever ToMsg writes for that
// key type.
size_t KeyFieldBytes(const KvKey& key) {
  fs::KvStoreKey k;
  ToMsg(key, &k);
  return FieldBytes(k.ByteSizeLong());
}

// Moves the entries that one reply's frame carries into resp (whose other
// fields but next_key and has_more are set), from the front. Returns how
// many; fewer than given when the frame is full. A secure binding adds the
// encryption's bytes to the body.
size_t FillScanReply(const std::vector<KvEntry>& entries, bool more, const KvKey& next,
                     fs::KvstoreScanResponse* resp) {
  constexpr size_t kBody = fs::kMaxBodyLen - fs::kEncryptOverhead;
  // A bool field is one tag byte and one value byte.
  constexpr size_t kHasMoreBytes = 2;
  // Room for the key the next batch starts from, whichever entry it is.
  size_t keyRoom = more ? KeyFieldBytes(next) : 0;
  // If the frame fills up, the caller continues from the first entry left out, which isn't known
  // yet. Room for the largest key of the batch therefore covers each possible outcome, at the
  // price of a few unused bytes.
  for (const auto& e : entries) keyRoom = std::max(keyRoom, KeyFieldBytes(e.key));
  // Starts from what resp already carries, so the caller has to set the attributes and the status
  // before this call; fields added later would not be counted.
  size_t used = resp->ByteSizeLong() + kHasMoreBytes + keyRoom;
  size_t taken = 0;
  for (const auto& e : entries) {
    fs::KvMsg kv;
    ToMsg(e.key, kv.mutable_key());
    kv.set_value(e.value);
    const size_t bytes = FieldBytes(kv.ByteSizeLong());
    // Stops at the first entry that doesn't fit and does not look for a smaller one behind it. The
    // reply thus stays an unbroken run from the front, and one key is enough to say where the next
    // batch starts. If the third entry is too large for the room left, the result is 2.
    if (used + bytes > kBody) break;
    used += bytes;
    // The swap hands the built entry over without copying its value a second time.
    resp->add_kvs()->Swap(&kv);
    taken++;
  }
  return taken;
}

std::vector<std::string> Components(const fs::PathWalkPlusRequest& req) {
  return std::vector<std::string>(req.components().begin(), req.components().end());
}

}  // namespace

// `state` must not be null, as handlers use it unchecked. `cldb` may be null: the mount, unmount
// and snapshot handlers then answer kIo, and the others don't need it. Both are kept as plain
// pointers and must stay valid while calls are served.
FileServerService::FileServerService(FileServerState* state, CldbLink* cldb,
                                     const ServerIdentity& self)
    : state_(state), cldb_(cldb), self_(self) {
  // The accessors below lock this mutex, so it is made ready before the constructor ends.
  options_mu_.Init();
}

// Returns a copy made under the lock, so the caller can read several fields that belong together
// while another thread sets new ones.
FileServerOptions FileServerService::options() const {
  port::MutexLock l(&options_mu_);
  return options_;
}

// Takes effect for calls that start afterwards; a call already in Serve keeps the copy it took.
void FileServerService::set_options(const FileServerOptions& o) {
  port::MutexLock l(&options_mu_);
  options_ = o;
}

// Shares the options' mutex. Serve may call this from a handler because options() has released the
// lock by then.
ServerIdentity FileServerService::identity() const {
  port::MutexLock l(&options_mu_);
  return self_;
}

void FileServerService::set_identity(const ServerIdentity& self) {
  port::MutexLock l(&options_mu_);
  self_ = self;
}

void FileServerService::Redact(uint32_t procedure, std::string* request) const {
  // Only writes bring a payload key in the request. Other procedures, requests that don't parse
  // and writes without a key keep their bytes unchanged.
  if (procedure != fs::WriteFileProc && procedure != fs::WriteFileV2Proc) return;
  fs::WriteFileRequest req;
  if (!fs::ParseMessage(*request, &req) || !req.has_key()) return;
  // The payload key stays out of the log; encrypted_length still shows that
  // the payload was encrypted.
  req.clear_key();
  request->clear();
  fs::SerializeMessage(req, request);
}

// Answers true only if the request is a read or write that parses and has its offset set. An
// absent offset is thus told apart from offset 0, and *offset is left alone whenever the answer is
// false.
bool FileServerService::RequestOffset(uint32_t procedure, const std::string& request,
                                      uint64_t* offset) const {
  if (procedure == fs::WriteFileProc || procedure == fs::WriteFileV2Proc) {
    fs::WriteFileRequest req;
    if (!fs::ParseMessage(request, &req) || !req.has_offset()) return false;
    *offset = req.offset();
    return true;
  }
  if (procedure != fs::ReadFileProc && procedure != fs::ReadFileV2Proc) return false;
  fs::ReadFileRequest req;
  if (!fs::ParseMessage(request, &req) || !req.has_offset()) return false;
  *offset = req.offset();
  return true;
}

// These are the procedures whose handlers in Serve call cldb_. A handler that begins to use the
// link has to be listed here too.
bool FileServerService::MayBlock(uint32_t procedure) const {
  return procedure == fs::VolMountProc || procedure == fs::VolUnmountProc ||
         procedure == fs::SnapVolumeV2Proc;
}

// A write is judged by the bulk that came with it, a read by the count it asks for, since its data
// don't exist yet. A size equal to kThreadedDataBytes still answers false.
bool FileServerService::MovesFileData(uint32_t procedure, const std::string& request,
                                      size_t bulk_len) const {
  if (procedure == fs::WriteFileProc || procedure == fs::WriteFileV2Proc)
    return bulk_len > kThreadedDataBytes;
  if (procedure != fs::ReadFileProc && procedure != fs::ReadFileV2Proc) return false;
  fs::ReadFileRequest req;
  // A partial parse is enough to look at the count; a request that fails even this answers false.
  return req.ParsePartialFromString(request) && req.count() > kThreadedDataBytes;
}

void FileServerService::FillLocation(const ServerIdentity& self, uint32_t cid,
                                     fs::cldb::ContainerInfo* info) {
  info->set_cid(static_cast<int32_t>(cid));
  // Describes a container with a single copy: the same address goes in as the master and as the
  // sole entry that this call adds to the server list.
  for (fs::Server* s : {info->mutable_master(), info->add_servers()}) {
    fs::IPAddress* ip = s->add_ips();
    ip->set_ip(fs::Ipv4ToWire(self.ip));
    ip->set_port(self.port);
    if (!self.topology.empty()) s->set_topology(self.topology);
  }
}

// Returns false for a procedure that the switch doesn't know, and otherwise what ServeMessage
// returns. The handlers capture locals by reference, so they may run only while this call is on
// the stack.
bool FileServerService::Serve(const CallInput& in, CallOutput* out) {
  // Has to stand before the switch and live until the return, because the handlers call Who.
  CallAuthScope authScope(in.auth);
  FileServerState* st = state_;
  // One copy for the whole call, so a change of options in the middle can't give a reply that
  // follows the old settings in one part and the new ones in another.
  const FileServerOptions opt = options();
  switch (in.procedure) {
    case fs::GetattrProc:
      return ServeMessage<fs::GetattrRequest, fs::GetattrResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(st->Getattr(Fid::FromMsg(req.fid()), resp->mutable_attr()));
            // Getattr writes straight into the reply, so a failure must remove whatever the access
            // to mutable_attr() left there.
            if (resp->status() != kOk) resp->clear_attr();
          });

    case fs::SetattrProc:
    case fs::SetattrSUProc:
      return ServeMessage<fs::SetattrRequest, fs::SetattrResponse>(
          in, out, [&](const auto& req, auto* resp) {
            fs::AttrMsg attr;
            resp->set_status(st->Setattr(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.fid()),
                                         req.sattr(), &attr));
            // The attributes go to a local first because success alone doesn't send them: the
            // client must have asked, and the option can hold them back even then.
            if (resp->status() == kOk && req.need_attr() && !opt.setattr_omits_attr)
              *resp->mutable_attr() = attr;
          });

    case fs::PathWalkPlusProc:
      return ServeMessage<fs::PathWalkPlusRequest, fs::PathWalkPlusResponse>(
          in, out, [&](const auto& req, auto* resp) {
            // Ordinary walks pass 0 as the limit. A partial-walk fault with limit 0 therefore
            // can't be handed to Walk, where it would look like an ordinary walk, and is answered
            // without it. A fault with limit 2 does call Walk, with 2.
            size_t limit = 0;
            bool partial = in.fault != nullptr && in.fault->action == FaultAction::kWalkPartial;
            if (partial) limit = in.fault->limit;
            WalkResult w;
            if (partial && limit == 0) {
              // A server that gives up before the first component: a reply
              // with nothing to continue from.
              w.walk_status = kWalkPartial;
            } else {
              st->Walk(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.fid()), Components(req),
                       limit, &w);
            }
            resp->set_status(w.status);
            resp->set_walk_status(static_cast<fs::PathWalkStatus>(w.walk_status));
            // Steps are copied whatever the status is, so a walk that stopped early still tells
            // the client which components it got through.
            for (const auto& s : w.steps) {
              fs::PathWalkComponentResult* r = resp->add_components();
              s.fid.ToMsg(r->mutable_fid());
              *r->mutable_attr() = s.attr;
            }
          });

    case fs::GetPathForFidProc:
      return ServeMessage<fs::GetPathForFidRequest, fs::GetPathForFidResponse>(
          in, out, [&](const auto& req, auto* resp) {
            std::string path;
            uint32_t vol = 0;
            // The root volume comes from the options; path and volume id are sent only on success.
            resp->set_status(
                st->GetPathForFid(Fid::FromMsg(req.fid()), opt.root_volume, &path, &vol));
            if (resp->status() == kOk) {
              resp->set_path(path);
              resp->set_volume_id(vol);
            }
          });

    case fs::ReaddirProc:
      return ServeMessage<fs::ReaddirRequest, fs::ReaddirResponse>(
          in, out, [&](const auto& req, auto* resp) {
            std::vector<DirListEntry> entries;
            bool eod = false;
            // Zero means no setting of its own in both limits: an option of 0 becomes 1048576
            // entries, and a request that names no size gets 16384 bytes.
            size_t max_entries = opt.readdir_max_entries == 0 ? 1u << 20 : opt.readdir_max_entries;
            size_t max_bytes = req.dir_count() == 0 ? 16384 : req.dir_count();
            resp->set_status(st->Readdir(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.fid()),
                                         req.cookie(), max_entries, max_bytes, &entries, &eod));
            if (resp->status() != kOk) return;
            // A server stuck at one place of the directory: whatever the
            // client asks, the page leads back to where it started.
            bool stuck = in.fault != nullptr && in.fault->action == FaultAction::kRepeatCookie;
            if (stuck) {
              // The fault's limit caps the page. With limit 0 the page is empty and yet not the
              // last one, because eod is forced to false below.
              if (entries.size() > in.fault->limit) entries.resize(in.fault->limit);
              for (auto& e : entries) e.cookie = req.cookie();
              eod = false;
            }
            for (const auto& e : entries) {
              fs::ReaddirEnt* ent = resp->add_entries();
              e.fid.ToMsg(ent->mutable_fid());
              ent->set_name(e.name);
              ent->set_cookie(e.cookie);
              // Attributes are sent per entry only on request, which keeps a plain listing small.
              if (req.need_attr()) *ent->mutable_attr() = e.attr;
            }
            resp->set_eod(eod);
          });

    case fs::CreateProc:
      return ServeMessage<fs::CreateRequest, fs::CreateResponse>(
          in, out, [&](const auto& req, auto* resp) {
            Fid fid;
            fs::AttrMsg attr;
            Fid parent = Fid::FromMsg(req.parent_fid());
            int rc = st->Create(Who(req.has_creds(), req.creds()), parent, req.name(), req.sattr(),
                                &fid, &attr);
            resp->set_status(rc);
            // A name that already exists can still be answered with its fid and attributes, so the
            // client needs no second lookup. If the state reports kExist with a null fid, only the
            // status goes back.
            if (rc == kOk || (rc == kExist && !fid.IsNull())) {
              fid.ToMsg(resp->mutable_fid());
              // The option drops the attributes of newly created files only; a kExist reply keeps
              // them even when it is set.
              if (!(rc == kOk && opt.create_omits_attr)) *resp->mutable_attr() = attr;
            }
            uint64_t blocks = 0;
            // Looks at the parent's container, whatever became of the create. If the lookup fails
            // the size is simply absent, and the status of the create stands.
            if (req.need_container_size() && st->ContainerStat(parent.cid, &blocks) == kOk) {
              resp->set_container_size(blocks);
            }
          });

    case fs::MkdirProc:
    case fs::MkdirSUProc:
      return ServeMessage<fs::MkdirRequest, fs::MkdirResponse>(
          in, out, [&](const auto& req, auto* resp) {
            Fid fid;
            fs::AttrMsg attr;
            Fid parent = Fid::FromMsg(req.parent_fid());
            int rc = st->Mkdir(Who(req.has_creds(), req.creds()), parent, req.name(), req.sattr(),
                               &fid, &attr);
            resp->set_status(rc);
            // Follows the same kExist rule as a create, but no option holds the attributes back
            // here.
            if (rc == kOk || (rc == kExist && !fid.IsNull())) {
              fid.ToMsg(resp->mutable_fid());
              *resp->mutable_attr() = attr;
            }
            uint64_t blocks = 0;
            if (req.need_container_size() && st->ContainerStat(parent.cid, &blocks) == kOk) {
              resp->set_container_size(blocks);
            }
          });

    case fs::UnlinkProc:
      return ServeMessage<fs::UnlinkRequest, fs::UnlinkResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(st->Unlink(Who(req.has_creds(), req.creds()),
                                        Fid::FromMsg(req.parent_fid()), req.name()));
          });

    case fs::RmdirProc:
      return ServeMessage<fs::RmdirRequest, fs::RmdirResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(st->Rmdir(Who(req.has_creds(), req.creds()),
                                       Fid::FromMsg(req.parent_fid()), req.name()));
          });

    case fs::RenameProc:
      return ServeMessage<fs::RenameRequest, fs::RenameResponse>(
          in, out, [&](const auto& req, auto* resp) {
            fs::AttrMsg sa, da;
            // One state call yields the attributes of both directories' side, source and
            // destination, and they are sent together or not at all.
            int rc =
                st->Rename(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.src_fid()),
                           req.src_name(), Fid::FromMsg(req.dst_fid()), req.dst_name(), &sa, &da);
            resp->set_status(rc);
            if (rc == kOk && req.need_attr()) {
              *resp->mutable_src_attr() = sa;
              *resp->mutable_dst_attr() = da;
            }
          });

    case fs::SymlinkProc:
      return ServeMessage<fs::SymlinkRequest, fs::SymlinkResponse>(
          in, out, [&](const auto& req, auto* resp) {
            Fid fid;
            fs::AttrMsg attr;
            int rc = st->Symlink(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.parent_fid()),
                                 req.name(), req.target(), req.sattr(), &fid, &attr);
            resp->set_status(rc);
            // Unlike a create, an existing name gets only the status and no fid.
            if (rc == kOk) {
              fid.ToMsg(resp->mutable_fid());
              if (req.need_attr()) *resp->mutable_attr() = attr;
            }
          });

    case fs::ReadlinkProc:
      return ServeMessage<fs::ReadlinkRequest, fs::ReadlinkResponse>(
          in, out, [&](const auto& req, auto* resp) {
            std::string target;
            Fid fid = Fid::FromMsg(req.fid());
            resp->set_status(st->Readlink(Who(req.has_creds(), req.creds()), fid, &target));
            if (resp->status() != kOk) return;
            resp->set_target(target);
            // The attributes come from a call of their own after the target was read, and only on
            // request, so a plain readlink costs a single state call.
            if (req.need_attr()) st->Getattr(fid, resp->mutable_attr());
          });

    case fs::VolMountProc:
      return ServeMessage<fs::VolMountRequest, fs::VolMountResponse>(
          in, out, [&](const auto& req, auto* resp) {
            // Checked before the state is touched, so that a server without the link leaves no
            // mount point behind.
            if (cldb_ == nullptr) {
              resp->set_status(kIo);
              return;
            }
            Fid fid;
            Fid parent = Fid::FromMsg(req.parent_fid());
            int rc = st->MountAdd(Who(req.has_creds(), req.creds()), parent, req.name(),
                                  req.volume_name(), req.sattr(), &fid);
            // A mount lives in two places, the directory entry here and the record behind cldb_.
            // The entry is made first because the record needs its fid. If the record can't be
            // made, the entry is dropped again and the client gets the link's error.
            if (rc == kOk) {
              rc = cldb_->Mount(req.volume_name(), fid, req.mount_path());
              if (rc != kOk) st->DropMountPoint(fid);
            }
            resp->set_status(rc);
            if (rc == kOk) fid.ToMsg(resp->mutable_fid());
          });

    case fs::VolUnmountProc:
      return ServeMessage<fs::VolUnmountRequest, fs::VolUnmountResponse>(
          in, out, [&](const auto& req, auto* resp) {
            if (cldb_ == nullptr) {
              resp->set_status(kIo);
              return;
            }
            std::string volume;
            // The request names only the directory entry; MountRemove finds out which volume was
            // mounted there, and that name is what the link needs. An error here means that the
            // link is not called.
            int rc = st->MountRemove(Who(req.has_creds(), req.creds()),
                                     Fid::FromMsg(req.parent_fid()), req.name(), &volume);
            if (rc == kOk) rc = cldb_->Unmount(volume);
            resp->set_status(rc);
          });

    case fs::VolLinkAddProc:
      return ServeMessage<fs::VolLinkAddRequest, fs::VolLinkAddResponse>(
          in, out, [&](const auto& req, auto* resp) {
            Fid fid;
            // A volume link is an entry in this server's state alone, so it works without cldb_.
            int rc =
                st->VolLinkAdd(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.parent_fid()),
                               req.name(), req.volume_name(), req.sattr(), &fid);
            resp->set_status(rc);
            if (rc == kOk) fid.ToMsg(resp->mutable_fid());
          });

    case fs::VolLinkRemoveProc:
      return ServeMessage<fs::VolLinkRemoveRequest, fs::VolLinkRemoveResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(st->VolLinkRemove(Who(req.has_creds(), req.creds()),
                                               Fid::FromMsg(req.parent_fid()), req.name()));
          });

    case fs::GetFidMapProc:
      return ServeMessage<fs::GetFidMapRequest, fs::GetFidMapResponse>(
          in, out, [&](const auto& req, auto* resp) {
            std::vector<Fid> fids;
            bool eof = false;
            int rc = st->GetFidMap(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.fid()),
                                   req.chunk_index(), req.count(), &fids, &eof);
            resp->set_status(rc);
            if (rc != kOk) return;
            resp->set_eof(eof);
            for (const Fid& f : fids) f.ToMsg(resp->add_fids());
            // Appends made-up fids behind the real ones, to see how a client takes a reply with
            // more than it expects. With a setting of 2 these are Fid(0xdead, 1000, 1) and
            // Fid(0xdead, 1001, 1).
            for (uint32_t i = 0; i < opt.fidmap_extra_fids; ++i)
              Fid(0xdead, 1000 + i, 1).ToMsg(resp->add_fids());
          });

    case fs::AllocateFidProc:
      return ServeMessage<fs::AllocateFidRequest, fs::AllocateFidResponse>(
          in, out, [&](const auto& req, auto* resp) {
            Fid fid;
            Fid primary = Fid::FromMsg(req.primary_fid());
            int rc = st->AllocateFid(Who(req.has_creds(), req.creds()), primary, req.chunk_index(),
                                     &fid);
            resp->set_status(rc);
            if (rc != kOk) return;
            // Changes only the copy that goes into the reply. It comes before the location test,
            // so a zeroed container never gets a location.
            if (opt.allocate_zero_cid) fid.cid = 0;
            fid.ToMsg(resp->mutable_fid());
            // A location is sent only for a container other than the primary file's, and it always
            // names this server.
            if (opt.allocate_sends_location && fid.cid != primary.cid && fid.cid != 0) {
              FillLocation(identity(), fid.cid, resp->mutable_container_info());
            }
          });

    case fs::ReadFileProc:
    case fs::ReadFileV2Proc:
      return ServeMessage<fs::ReadFileRequest, fs::ReadFileResponse>(
          in, out, [&](const auto& req, auto* resp) {
            Caller who = Who(req.has_creds(), req.creds());
            Fid fid = Fid::FromMsg(req.fid());
            if (!req.has_fid() && req.has_primary_fid()) {
              // A file named by its directory and name.
              WalkResult w;
              st->Walk(who, Fid::FromMsg(req.primary_fid()), {req.name()}, 0, &w);
              // A successful walk without steps has no last element to take, so it is answered as
              // a missing name. The fid in the request wins over the directory and name if both
              // are set.
              if (w.status != kOk || w.steps.empty()) {
                resp->set_status(w.status != kOk ? w.status : kNoEnt);
                return;
              }
              fid = w.steps.back().fid;
            }
            // This server has no shared memory: every read is remote.
            if (!req.is_remote() || req.count() > kMaxReadCount) {
              // A count of exactly 16 MiB still passes. The test stands before the read, so an
              // oversized request never makes the server gather the data.
              resp->set_status(kInval);
              return;
            }
            std::string data;
            bool eof = false;
            fs::AttrMsg attr;
            int rc = st->Read(who, fid, req.offset(), req.count(), &data, &eof, &attr);
            resp->set_status(rc);
            if (rc != kOk) return;
            ReadEncoding enc;
            // Both the server's option and the file's own attribute must ask for compression.
            enc.compress = opt.compress_reads && attr.compress();
            // This is the file's own type, and max_type below limits what the reader can take. A
            // V2 request that states no maximum gets 1, just like the older procedure.
            enc.compression_type = attr.compression_type();
            // The older procedure's readers decode LZF only.
            enc.max_type = in.procedure == fs::ReadFileV2Proc && req.has_max_compression_type()
                               ? req.max_compression_type()
                               : 1;
            // Taken now because the encoder may use up `data`. The reply's count is in plain
            // bytes, which the bulk's size no longer shows after compression or encryption.
            const uint64_t count = data.size();
            // A faulted reply may still need the plain bytes below.
            if (in.fault == nullptr) {
              EncodeReadPayloadFrom(&data, req.offset(), enc, resp, &out->bulk);
            } else {
              EncodeReadPayload(data, req.offset(), enc, resp, &out->bulk);
            }
            // Flips one bit of the block's checksum and leaves its bytes alone, so the reader can
            // notice only by verifying. A block number past the end of the reply makes the fault
            // do nothing.
            if (in.fault != nullptr && in.fault->action == FaultAction::kCorruptCrc &&
                static_cast<int>(in.fault->block) < resp->block_info_size()) {
              auto* b = resp->mutable_block_info(static_cast<int>(in.fault->block));
              b->set_crc(b->crc() ^ 0x00010000u);
            }
            const bool mangle = in.fault != nullptr &&
                                in.fault->action == FaultAction::kBadReadBlocks &&
                                static_cast<int>(in.fault->block) < resp->block_info_size();
            // Comes before the encryption, so the broken layout is what a reader finds after
            // decrypting. The two kinds that concern the count and the cipher are applied further
            // down.
            if (mangle) MangleReadReply(*in.fault, data, resp, &out->bulk);
            // Data of a file marked for wire encryption leave encrypted, but
            // only over a secure binding: the key rides in the reply, which
            // must itself be encrypted.
            // kEncryptReply sends the key even in the clear: a reader must
            // refuse it.
            const bool forceEncrypt =
                in.fault != nullptr && in.fault->action == FaultAction::kEncryptReply;
            if (((attr.wire_encrypt() && in.auth != nullptr && in.auth->secure) || forceEncrypt) &&
                !out->bulk.empty()) {
              // Encrypts the bulk as encoded, so block lengths and checksums describe the bytes
              // after decryption. An empty bulk skips this and sends no key.
              int erc = EncryptPayload(&out->bulk, resp->mutable_key());
              if (erc != 0) {
                // Wipes the block info and the key as well, so an error reply doesn't describe
                // data that isn't sent. The status was set earlier and is wiped too, hence it is
                // set again.
                resp->Clear();
                resp->set_status(kIo);
                out->bulk.clear();
                return;
              }
              // The size after encryption, overhead included, as the receiver needs it to delimit
              // the blob.
              resp->set_encrypted_length(static_cast<uint32_t>(out->bulk.size()));
              // Applied to the finished cipher text, with the announced length left right. It sits
              // inside the encryption branch, so it changes nothing in a reply that goes out
              // plain.
              if (mangle && in.fault->limit == static_cast<uint32_t>(ReadMangle::kBadCipher))
                out->bulk[out->bulk.size() / 2] ^= 1;
            }
            resp->set_count(static_cast<uint32_t>(count));
            // Claims one byte more than was read: 4096 bytes are announced as 4097.
            if (mangle && in.fault->limit == static_cast<uint32_t>(ReadMangle::kCountAbove))
              resp->set_count(resp->count() + 1);
            resp->set_eof(eof);
            resp->set_is_remote(true);
            // The fid goes along with the attributes, which also tells a client that named the
            // file by directory and name which file it got.
            if (req.need_attr()) {
              *resp->mutable_attr() = attr;
              fid.ToMsg(resp->mutable_fid());
            }
          });

    case fs::WriteFileProc:
    case fs::WriteFileV2Proc:
      return ServeMessage<fs::WriteFileRequest, fs::WriteFileResponse>(
          in, out, [&](const auto& req, auto* resp) {
            // Points at the received bytes and moves to the decrypted copy only if there is a key,
            // so a plain write isn't copied at this step.
            const std::string* payload = in.bulk;
            std::string decrypted;
            if (req.has_key()) {
              // The whole payload is one blob: IV, ciphertext, tag.
              if (req.encrypted_length() != payload->size() || payload->size() > (64u << 20)) {
                // The stated length must match the received one exactly. The 64 MiB bound is
                // tested before the buffer is allocated and keeps the sizes within int for the
                // casts below.
                resp->set_status(kInval);
                return;
              }
              // The plain text is shorter than the blob, so the blob's size is enough room; the
              // buffer is cut to n afterwards.
              decrypted.resize(payload->size());
              int n = 0;
              int rc = fs::Security::Decrypt(
                  req.key(), reinterpret_cast<const uint8_t*>(payload->data()),
                  static_cast<int>(payload->size()), reinterpret_cast<uint8_t*>(&decrypted[0]),
                  static_cast<int>(decrypted.size()), &n);
              // A payload that doesn't decrypt is reported like one with a wrong checksum, and
              // nothing has been written at that point.
              if (rc != 0) {
                resp->set_status(kCrcMismatch);
                return;
              }
              decrypted.resize(n);
              payload = &decrypted;
            }
            if (!req.is_remote()) {
              resp->set_status(kInval);
              return;
            }
            std::string plain;
            // The whole payload is decoded before the state is called, so a bad block anywhere in
            // it means that no part of this write reaches the file.
            int rc = DecodeWritePayload(req, *payload, &plain);
            if (rc == kOk) {
              fs::AttrMsg attr;
              rc = st->Write(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.fid()),
                             req.offset(), plain.data(), plain.size(), &attr);
              if (rc == kOk && req.need_attr()) *resp->mutable_attr() = attr;
            }
            resp->set_status(rc);
            // Counts the bytes after decoding. A compressed write thus reports the file bytes it
            // covers and not the smaller number that was transferred.
            if (rc == kOk) resp->set_count(static_cast<uint32_t>(plain.size()));
          });

    case fs::AdviseFileProc:
      return ServeMessage<fs::AdviseFileRequest, fs::AdviseFileResponse>(
          in, out, [&](const auto& req, auto* resp) {
            // Advice is only recorded (the request log has it).
            fs::AttrMsg attr;
            // The attributes are thrown away; the call serves to report an error for a fid that
            // the state can't resolve.
            resp->set_status(st->Getattr(Fid::FromMsg(req.fid()), &attr));
          });

    case fs::CreateDanglingWithTimeoutProc:
      return ServeMessage<fs::CreateDanglingWithTimeoutRequest,
                          fs::CreateDanglingWithTimeoutResponse>(
          in, out, [&](const auto& req, auto* resp) {
            // Other file types are turned down before the state is asked to make anything.
            if (req.filetype() != fs::FTRegular) {
              resp->set_status(kInval);
              return;
            }
            Fid fid;
            fs::AttrMsg attr;
            // The request gives a container and no parent directory or name. DirConnectProc is the
            // call that links an existing file into a directory under a name.
            int rc = st->CreateDangling(Who(req.has_creds(), req.creds()), req.cid(), req.sattr(),
                                        req.timeout(), req.filesubtype(), req.delete_flags(),
                                        Fid::FromMsg(req.table_fid()), &fid, &attr);
            resp->set_status(rc);
            if (rc != kOk) return;
            fid.ToMsg(resp->mutable_fid());
            *resp->mutable_attr() = attr;
          });

    case fs::DirConnectProc:
      return ServeMessage<fs::DirConnectRequest, fs::DirConnectResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(st->LinkExisting(Who(req.has_creds(), req.creds()),
                                              Fid::FromMsg(req.parent_fid()), req.name(),
                                              Fid::FromMsg(req.child_fid())));
          });

    case fs::GetRootProc:
      return ServeMessage<fs::GetRootRequest, fs::GetRootResponse>(
          in, out, [&](const auto& req, auto* resp) {
            Fid root;
            // Takes no caller, since the request is answered from the container id alone.
            resp->set_status(st->GetRoot(req.cid(), &root));
            if (resp->status() == kOk) root.ToMsg(resp->mutable_fid());
          });

    case fs::ContainerStatProc:
      return ServeMessage<fs::ContainerStatRequest, fs::ContainerStatResponse>(
          in, out, [&](const auto& req, auto* resp) {
            uint64_t blocks = 0;
            resp->set_status(st->ContainerStat(req.cid(), &blocks));
            if (resp->status() == kOk) resp->set_container_size(blocks);
          });

    case fs::CreateKvstoreProc:
      return ServeMessage<fs::CreateKvstoreRequest, fs::CreateKvstoreResponse>(
          in, out, [&](const auto& req, auto* resp) {
            Fid fid;
            fs::AttrMsg attr;
            int rc =
                st->CreateKvstore(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.parent_fid()),
                                  req.name(), req.sattr(), &fid, &attr);
            resp->set_status(rc);
            // An existing store's fid is returned with kExist, as for files. The attributes that
            // the state fills in are not part of this reply.
            if (rc == kOk || (rc == kExist && !fid.IsNull())) fid.ToMsg(resp->mutable_fid());
          });

    case fs::KvstoreLookupProc:
      return ServeMessage<fs::KvstoreLookupRequest, fs::KvstoreLookupResponse>(
          in, out, [&](const auto& req, auto* resp) {
            std::string value;
            fs::AttrMsg attr;
            int rc = st->KvLookup(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.fid()),
                                  FromMsg(req.key()), &value, &attr);
            resp->set_status(rc);
            if (rc != kOk) return;
            resp->set_value(value);
            *resp->mutable_attr() = attr;
          });

    case fs::KvstoreScanProc:
      return ServeMessage<fs::KvstoreScanRequest, fs::KvstoreScanResponse>(
          in, out, [&](const auto& req, auto* resp) {
            KvKey start, end, next;
            // A missing bound is passed on as a null pointer and not as an empty key, so KvScan
            // can tell an open end from a key that happens to be empty.
            if (req.has_start_key()) start = FromMsg(req.start_key());
            if (req.has_end_key()) end = FromMsg(req.end_key());
            std::vector<KvEntry> entries;
            bool more = false;
            fs::AttrMsg attr;
            int rc = st->KvScan(Who(req.has_creds(), req.creds()), Fid::FromMsg(req.fid()),
                                req.has_start_key() ? &start : nullptr,
                                req.has_end_key() ? &end : nullptr, opt.kv_scan_batch, &entries,
                                &more, &next, &attr);
            resp->set_status(rc);
            if (rc != kOk) return;
            *resp->mutable_attr() = attr;
            // One reply is one frame: a batch takes entries only while the
            // frame has room, and the client asks for the rest.
            const size_t taken = FillScanReply(entries, more, next, resp);
            // The frame filled up before the batch was used up. If 7 of 10 entries fit, the reply
            // continues from entries[7].key, and `more` becomes true even if the state had reached
            // the end of the range.
            if (taken < entries.size()) {
              if (taken == 0) {
                // Without this the client would be sent back to the same key again and again with
                // no entry gained. The attributes set above are cleared along with the rest.
                resp->Clear();
                resp->set_status(kFBig);  // one entry is more than a frame carries
                return;
              }
              more = true;
              next = entries[taken].key;
              // Shrunk only after the key of the first entry left out has been copied.
              entries.resize(taken);
            }
            resp->set_has_more(more);
            if (more) {
              // The status that marks an unfinished scan is configurable and replaces kOk; the
              // last batch keeps kOk.
              resp->set_status(opt.kv_scan_more_status);
              ToMsg(next, resp->mutable_next_key());
              // A broken server: the continuation leads back to this request.
              if (opt.kv_scan_stuck && req.has_start_key()) {
                *resp->mutable_next_key() = req.start_key();
              } else if (opt.kv_scan_stuck && !entries.empty()) {
                // A request without a start key has nothing to lead back to, so the first entry
                // sent takes its place and the client receives the same batch again.
                ToMsg(entries.front().key, resp->mutable_next_key());
              }
            }
          });

    case fs::SnapVolumeV2Proc:
      return ServeMessage<fs::SnapVolumeV2Request, fs::SnapVolumeResponse>(
          in, out, [&](const auto& req, auto* resp) {
            VolumeRecord vol;
            // The volume is looked up by container first, so a container this server doesn't hold
            // gets kNotOnNode before the other fields are examined.
            if (!st->VolumeOfContainer(req.cid(), &vol)) {
              resp->set_status(kNotOnNode);
              return;
            }
            // The container must belong to the volume that the request names, and the snapshot
            // needs a name; both are settled before the link is called.
            if (vol.id != req.volume_id() || req.snapshot_name().empty()) {
              resp->set_status(kInval);
              return;
            }
            if (cldb_ == nullptr) {
              resp->set_status(kIo);
              return;
            }
            SnapshotRecord rec;
            int rc = cldb_->SnapshotCreate(vol.id, req.snapshot_name(), req.verifier(), &rec);
            // A snapshot is made in two steps, create and finish. With the option set the second
            // step is left out, yet the reply still says kOk, so a client meets a snapshot that
            // stays incomplete.
            if (rc == kOk && !opt.snapshots_stay_incomplete) rc = cldb_->SnapshotFinish(rec.id);
            resp->set_status(rc);
            // Describes the snapshot that is already there. From its verifier a client can tell a
            // repeat of its own request from a snapshot someone else made under that name.
            if (rc == kExist) {
              fs::cldb::SnapshotInfo* info = resp->mutable_snapshot_info();
              info->set_snapshot_id(rec.id);
              info->set_verifier(rec.verifier);
              info->set_create_incomplete(rec.incomplete);
            }
          });

    // Nothing has been written to *out here, so the caller is free to form its own answer.
    default:
      return false;
  }
}

}  // namespace minicluster
}  // namespace vorn
