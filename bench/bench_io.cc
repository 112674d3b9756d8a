// Sequential file I/O on the mini cluster (one file server process on
// 127.0.0.1), 256 MiB of random bytes each way, in the same run:
//   - io/write: the client core: the file opened by path, written in 1 MiB
//     calls through the write buffers and the flusher threads, closed
//     (which waits until every buffer is on the server);
//   - io/raw_write: the same bytes as plain write requests of 128 KiB (the
//     largest a write buffer sends) to the same chunk fids, one synchronous
//     transport call after another, built before the clock starts;
//   - io/read: the client core: opened by path and read in 1 MiB calls
//     through the read path (a piece per chunk);
//   - io/raw_read: a plain read request per piece the read path sends, its
//     reply's bytes into one buffer.
// Files are uncompressed, so both sides move the same bytes. The lines at
// the end give the ratio of the medians (client / raw) and its range
// between the fastest and slowest repetitions of the two sides.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_cluster.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/file_pieces.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpccaller.h"
#include "testing/minicluster/block_codec.h"

namespace {

using vorn::fs::FidMsg;
using vorn::fs::Inode;
using vorn::fs::VrnClient;

constexpr uint64_t kBytes = 256ull << 20;
constexpr uint64_t kChunk = 1ull << 20;
constexpr uint64_t kCall = 1ull << 20;
constexpr uint64_t kRawWrite = 128 * 1024;
constexpr int kRepetitions = 5;
constexpr char kClientFile[] = "client-file";
constexpr char kRawFile[] = "raw-file";

struct RawWrite {
  vorn::fs::WriteFileRequest req;
  std::string payload;
  vorn::fs::RpcBinding* binding;
};
struct RawRead {
  vorn::fs::ReadFileRequest req;
  uint64_t fileOffset;
  vorn::fs::RpcBinding* binding;
};

struct Setup : vorn::bench::BenchCluster {
  std::string data;
  std::string back;
  std::vector<RawWrite> writes;
  std::vector<RawRead> reads;
};

// A new file of the root directory with kChunk chunks and no compression;
// held open (null on failure).
Inode* NewFile(Setup* s, const char* name) {
  FidMsg root;
  s->client->GetRootFid(&root);
  vorn::fs::FileAttr a;
  a.mode = 0644;
  a.set_mask = vorn::fs::kSetChunkSize;
  a.chunksize = kChunk;
  int err = 0;
  const std::string path = std::string("/") + name;
  Inode* f = s->client->Create(root, name, a, path.c_str(), &err, nullptr, nullptr);
  if (f == nullptr) return nullptr;
  vorn::fs::FileAttr plain;
  plain.set_mask = vorn::fs::kSetCompress;
  plain.compress = 0;
  if (s->client->Setattr(f->primaryFid(), plain) != 0) {
    s->client->Close(f);
    return nullptr;
  }
  return f;
}

// The raw requests of the raw file: its chunks allocated once, here.
bool BuildRawRequests(Setup* s, Inode* f) {
  for (const vorn::fs::FilePiece& p : vorn::fs::CutRange(0, kBytes, kChunk)) {
    FidMsg fid;
    if (vorn::fs::GetFidForOffset(s->client->fidMap(), s->client, f, p.fileOffset, true, &fid,
                                  nullptr) != 0)
      return false;
    int32_t index = 0;
    RawRead r;
    r.binding = s->client->cidCache()->GetBinding(fid.cid(), false, &index);
    vorn::fs::RpcBinding* master = s->client->cidCache()->GetBinding(fid.cid(), true, &index);
    if (r.binding == nullptr || master == nullptr) return false;
    *r.req.mutable_fid() = fid;
    r.req.set_offset(p.objectOffset);
    r.req.set_count(static_cast<uint32_t>(p.length));
    r.req.set_is_remote(true);
    r.req.set_max_compression_type(0);
    vorn::fs::FillRequestCreds(r.req.mutable_creds());
    r.fileOffset = p.fileOffset;
    s->reads.push_back(r);
    for (uint64_t done = 0; done < p.length; done += kRawWrite) {
      RawWrite w;
      const uint64_t n = std::min(kRawWrite, p.length - done);
      vorn::minicluster::EncodeWritePayload(s->data.substr(p.fileOffset + done, n),
                                            p.objectOffset + done, false, 0, &w.req, &w.payload);
      *w.req.mutable_fid() = fid;
      w.req.set_is_remote(true);
      vorn::fs::FillRequestCreds(w.req.mutable_creds());
      w.binding = master;
      s->writes.push_back(std::move(w));
    }
  }
  return true;
}

bool ClientWrite(Setup* s);
bool RawWriteAll(Setup* s);

Setup* S() {
  static Setup* s = [] {
    Setup* s = new Setup;
    if (!vorn::bench::StartBenchCluster(s, vorn::minicluster::MakeEntriesRequest())) return s;
    s->data.resize(kBytes);
    std::mt19937_64 g(42);
    for (uint64_t i = 0; i < kBytes; i += 8) {
      const uint64_t r = g();
      std::memcpy(&s->data[i], &r, 8);
    }
    s->back.resize(kBytes);
    Inode* c = NewFile(s, kClientFile);
    Inode* r = NewFile(s, kRawFile);
    bool ok = c != nullptr && r != nullptr && BuildRawRequests(s, r);
    if (c) ok = s->client->Close(c) == 0 && ok;
    if (r) ok = s->client->Close(r) == 0 && ok;
    // Both files hold the data before any pass, whichever passes run.
    s->ok = ok && ClientWrite(s) && RawWriteAll(s);
    return s;
  }();
  return s;
}

bool ClientWrite(Setup* s) {
  int err = 0;
  Inode* f = s->client->Open((std::string("/") + kClientFile).c_str(), &err, true, nullptr, 2);
  if (f == nullptr) return false;
  bool ok = true;
  for (uint64_t at = 0; at < kBytes && ok; at += kCall) {
    struct iovec v = {&s->data[at], kCall};
    ok = s->client->Write(f, at, static_cast<int32_t>(kCall), 1, &v) == static_cast<int>(kCall);
  }
  return s->client->Close(f) == 0 && ok;
}

bool ClientRead(Setup* s) {
  int err = 0;
  Inode* f = s->client->Open((std::string("/") + kClientFile).c_str(), &err, true, nullptr, 4);
  if (f == nullptr) return false;
  std::vector<struct iovec> iov(kCall / vorn::fs::kPageSize);
  bool ok = true;
  for (uint64_t at = 0; at < kBytes && ok; at += kCall) {
    for (size_t i = 0; i < iov.size(); i++)
      iov[i] = {&s->back[at + i * vorn::fs::kPageSize], vorn::fs::kPageSize};
    bool eof = false;
    uint64_t local = 0;
    ok = s->client->ReadRPC(f, at, static_cast<int32_t>(kCall), at + kCall,
                            static_cast<int>(iov.size()), iov.data(), &eof, nullptr, &local,
                            nullptr, nullptr, 0, nullptr) == static_cast<int>(kCall);
  }
  return s->client->Close(f) == 0 && ok;
}

bool RawWriteAll(Setup* s) {
  vorn::fs::RpcCaller* caller = vorn::fs::SyncRpcCaller::Instance();
  vorn::fs::WriteFileResponse resp;
  for (RawWrite& w : s->writes) {
    struct iovec in = {&w.payload[0], w.payload.size()};
    vorn::fs::RpcBulk bulk;
    bulk.inCount = 1;
    bulk.in = &in;
    resp.Clear();
    if (caller->Call(w.binding, vorn::fs::kFileServerProg, vorn::fs::WriteFileV2Proc, w.req, &resp,
                     bulk) != 0 ||
        resp.status() != 0)
      return false;
  }
  return true;
}

bool RawReadAll(Setup* s) {
  vorn::fs::RpcCaller* caller = vorn::fs::SyncRpcCaller::Instance();
  vorn::fs::ReadFileResponse resp;
  for (RawRead& r : s->reads) {
    struct iovec out = {&s->back[r.fileOffset], r.req.count()};
    vorn::fs::RpcBulk bulk;
    bulk.outCount = 1;
    bulk.out = &out;
    resp.Clear();
    if (caller->Call(r.binding, vorn::fs::kFileServerProg, vorn::fs::ReadFileV2Proc, r.req, &resp,
                     bulk) != 0 ||
        resp.status() != 0 || resp.count() != r.req.count())
      return false;
  }
  return true;
}

// Runs one pass per iteration; a read pass is checked against the data
// once, outside the clock.
template <bool (*kPass)(Setup*), bool kRead>
void Pass(benchmark::State& st) {
  Setup* s = S();
  if (!s->ok) {
    st.SkipWithError("no cluster");
    return;
  }
  for (auto _ : st) {
    if (!kPass(s)) {
      st.SkipWithError("pass failed");
      return;
    }
  }
  if (kRead && s->back != s->data) st.SkipWithError("bytes read differ from those written");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBytes));
}

}  // namespace

int main(int argc, char** argv) {
  // Writes first: each read reads what the writes before it left.
  for (auto [name, fn] : {std::pair{"io/write", &Pass<ClientWrite, false>},
                          std::pair{"io/raw_write", &Pass<RawWriteAll, false>},
                          std::pair{"io/read", &Pass<ClientRead, true>},
                          std::pair{"io/raw_read", &Pass<RawReadAll, true>}}) {
    vorn::bench::RegisterRepeated(name, fn, benchmark::kMillisecond, kRepetitions)->Iterations(1);
  }
  vorn::bench::MedianRatioReporter reporter;
  if (!vorn::bench::RunBenchmarks(&argc, argv, &reporter)) return 1;
  std::printf("\nratios of the medians of %d repetitions, time per 256 MiB, client core / raw:\n",
              kRepetitions);
  reporter.PrintRatioRange("sequential write", "io/write", "io/raw_write");
  reporter.PrintRatioRange("sequential read", "io/read", "io/raw_read");
  return vorn::bench::StopBenchCluster(S());
}
