/*
 * Takes one file through a running cluster with blocking requests, sent one after another. Each
 * reply feeds the next request: the root lookup gives the parent of the directory, mkdir the
 * parent of the file, and create the fid and attributes that decide how payloads are coded and
 * encrypted. The data goes out in pieces, comes back in pieces of the same size and is compared as
 * a whole. The first failure ends the run with its step in the report, and whatever was made by
 * then stays on the server.
 */
#include "testing/minicluster/main_road.h"

#include <unistd.h>

#include "baseutils/src/cc/security.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/ipv4.h"
#include "fs/rpc/rpcbinding.h"
#include "testing/minicluster/block_codec.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/rpc_client.h"
#include "testing/minicluster/types.h"

namespace vorn {
namespace minicluster {

namespace {

constexpr size_t kMaxMainRoadBytes = 65536;
// An unchunked file holds all its bytes in its primary fid.
constexpr size_t kMaxUnchunkedBytes = 4u << 20;

void SetCreds(fs::CredentialsMsg* c) {
  c->set_uid(geteuid());
  c->add_gids(getegid());
}

// The RPC error, else the status; names the step on failure.
int Result(int rpc, int status, const char* step, MainRoadReport* report) {
  // An RPC error wins over the status. Callers pass status 0 when the call failed, since the reply
  // then holds nothing to go by.
  int rc = rpc != 0 ? rpc : status;
  if (rc != 0) report->step = step;
  return rc;
}

// Sizes the output for the largest result, then trims it to the n bytes written; on an error the
// output is left empty.
int Crypt(bool encrypt, const fs::Key& key, const std::string& in, std::string* out) {
  out->assign(encrypt ? in.size() + fs::kEncryptionOverHeadBytes : in.size(), '\0');
  // Decrypting an empty input ends here, before the address of a first byte is taken.
  if (out->empty()) return fs::kSecInvalid;
  int n = 0;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data());
  uint8_t* dst = reinterpret_cast<uint8_t*>(&(*out)[0]);
  int rc = encrypt ? fs::Security::Encrypt(key, src, static_cast<int>(in.size()), dst,
                                           static_cast<int>(out->size()), &n)
                   : fs::Security::Decrypt(key, src, static_cast<int>(in.size()), dst,
                                           static_cast<int>(out->size()), &n);
  out->resize(rc == 0 ? static_cast<size_t>(n) : 0);
  return rc;
}

}  // namespace

int RunMainRoad(fs::RpcBinding* cldb, fs::RpcBinding* fileserver, const std::string& cluster,
                const MainRoadSpec& desc, MainRoadReport* report) {
  *report = MainRoadReport();
  // A piece of 0 would leave off at 0 for ever in both loops below, and empty data would run
  // neither of them.
  if (cldb == nullptr || desc.data.empty() ||
      desc.data.size() > (desc.unchunked ? kMaxUnchunkedBytes : kMaxMainRoadBytes) ||
      desc.piece == 0 || desc.dir.empty()) {
    report->step = "arguments";
    return kInval;
  }
  // The root volume and the file server that holds it.
  fs::cldb::ContainerRootLookupRequest rl;
  rl.set_volume_name(kRootVolumeName);
  rl.set_at_connect(true);
  fs::cldb::ContainerRootLookupResponse rr;
  int rc = CallServer(cldb, fs::Cldb, fs::cldb::ContainerRootLookupProc, rl, &rr);
  if ((rc = Result(rc, rc == 0 ? rr.status() : 0, "root-lookup", report)) != 0) return rc;
  const Fid root(static_cast<uint32_t>(rr.container_info().cid()), kRootCinum, kRootUniq);
  if (fileserver == nullptr) {
    uint16_t port = 0;
    // A lookup with status 0 may still name no master address, or a port that PortFromWire
    // refuses; either counts as a failed root-lookup.
    if (rr.container_info().master().ips_size() == 0 ||
        !fs::PortFromWire(rr.container_info().master().ips(0).port(), &port)) {
      report->step = "root-lookup";
      return kIo;
    }
    fileserver =
        BindingTo(fs::Ipv4FromWire(rr.container_info().master().ips(0).ip()), port, cluster);
    if (fileserver == nullptr) {
      report->step = "binding";
      return kIo;
    }
  }

  fs::MkdirRequest mk;
  root.ToMsg(mk.mutable_parent_fid());
  mk.set_name(desc.dir);
  mk.set_need_attr(true);
  mk.mutable_sattr()->set_mode(0755);
  SetCreds(mk.mutable_creds());
  fs::MkdirResponse mkr;
  rc = CallServer(fileserver, fs::FileServer, fs::MkdirProc, mk, &mkr);
  if ((rc = Result(rc, rc == 0 ? mkr.status() : 0, "mkdir", report)) != 0) return rc;

  fs::CreateRequest cr;
  *cr.mutable_parent_fid() = mkr.fid();
  cr.set_name(desc.file);
  cr.set_need_attr(true);
  cr.mutable_sattr()->set_mode(0644);
  // The writes and reads below address the file's own fid and no other, so larger data needs a
  // file without chunks.
  if (desc.unchunked) cr.mutable_sattr()->set_chunksize(0);
  SetCreds(cr.mutable_creds());
  fs::CreateResponse crr;
  rc = CallServer(fileserver, fs::FileServer, fs::CreateProc, cr, &crr);
  if ((rc = Result(rc, rc == 0 ? crr.status() : 0, "create", report)) != 0) return rc;
  const Fid file = Fid::FromMsg(crr.fid());
  const bool encrypt = fileserver->IsSecure() && crr.attr().wire_encrypt();
  const bool compress = crr.attr().compress();
  const uint32_t type = crr.attr().compression_type();

  // substr cuts the last piece short: 50000 bytes in pieces of 20000 go out at 0, 20000 and 40000,
  // the last with 10000.
  for (size_t off = 0; off < desc.data.size(); off += desc.piece) {
    fs::WriteFileRequest w;
    std::string payload;
    // Encoding comes before encryption, so the key covers the encoded bytes; the read loop undoes
    // the two in reverse order.
    EncodeWritePayload(desc.data.substr(off, desc.piece), off, compress, type, &w, &payload);
    file.ToMsg(w.mutable_fid());
    w.set_need_attr(true);
    w.set_is_remote(true);
    w.set_opt_flag_17(true);
    SetCreds(w.mutable_creds());
    if (encrypt) {
      // A key of its own per request, as a client whose binding lends none.
      fs::Security::GenerateRandomKey(w.mutable_key());
      std::string blob;
      if (Crypt(true, w.key(), payload, &blob) != 0) {
        report->step = "encrypt";
        return kIo;
      }
      payload.swap(blob);
      // Set after the swap, because the length sent is that of the encrypted payload and not of
      // the encoded one.
      w.set_encrypted_length(static_cast<uint32_t>(payload.size()));
      report->encrypted_writes++;
    }
    fs::WriteFileResponse wr;
    rc = CallServer(fileserver, fs::FileServer, fs::WriteFileV2Proc, w, &wr, payload);
    report->writes++;
    if ((rc = Result(rc, rc == 0 ? wr.status() : 0, "write", report)) != 0) return rc;
  }

  std::string back;
  for (size_t off = 0; off < desc.data.size(); off += desc.piece) {
    fs::ReadFileRequest r;
    file.ToMsg(r.mutable_fid());
    r.set_offset(off);
    r.set_count(static_cast<uint32_t>(desc.piece));
    r.set_is_remote(true);
    r.set_max_compression_type(3);
    SetCreds(r.mutable_creds());
    fs::ReadFileResponse rresp;
    std::string payload;
    rc = CallServer(fileserver, fs::FileServer, fs::ReadFileV2Proc, r, &rresp, std::string(),
                    &payload, desc.piece + 1024);
    report->reads++;
    if ((rc = Result(rc, rc == 0 ? rresp.status() : 0, "read", report)) != 0) return rc;
    // The reply itself tells whether it is encrypted; the encrypt flag from create plays no part
    // in reading.
    if (rresp.has_key()) {
      std::string plain;
      // The length is compared first, so a payload of another size than announced is never given
      // to Decrypt.
      if (rresp.encrypted_length() != payload.size() ||
          Crypt(false, rresp.key(), payload, &plain) != 0) {
        report->step = "decrypt";
        return kIo;
      }
      payload.swap(plain);
      report->encrypted_reads++;
    }
    std::string piece;
    rc = DecodeReadPayload(rresp, off, payload, &piece);
    if ((rc = Result(rc, 0, "decode", report)) != 0) return rc;
    back += piece;
  }
  // Pieces are joined in the order asked for, so one that came back short shifts the rest and
  // shows up here.
  if (back != desc.data) {
    report->step = "compare";
    return kIo;
  }
  return 0;
}

}  // namespace minicluster
}  // namespace vorn
