// The security object: creation, the stores under g_SecurityMutex, hashing,
// the cluster option forwarders and the hand-off to the RPC queue.
#include "baseutils/src/cc/security.h"

#include <crypto++/sha.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "baseutils/src/cc/keystore.h"
#include "baseutils/src/cc/thread_random.h"
#include "baseutils/src/cc/ticketstore.h"
#include "baseutils/src/cc/uid_blacklist.h"
#include "fs/common/port/host_account.h"
#include "fs/common/port/time.h"
#include "fs/common/qid.h"
#include "fs/common/settings.h"

namespace vorn {
namespace fs {

port::Mutex g_SecurityMutex;

namespace {

std::atomic<Security*> g_Instance{nullptr};
std::atomic<RpcQueuePoster> g_RpcPoster{nullptr};

// One hand-off to the RPC queue; lives on the waiting caller's stack.
struct RpcHandOff {
  void (*fn)(void*);
  void* arg;
  port::Mutex mu;
  port::CondVar cv;
  bool done = false;
};

void RunHandOff(void* p) {
  auto* h = static_cast<RpcHandOff*>(p);
  h->fn(h->arg);
  port::MutexLock l(&h->mu);
  h->done = true;
  h->cv.Signal();
}

}  // namespace

void Security::SetRpcQueuePoster(RpcQueuePoster poster) {
  g_RpcPoster.store(poster, std::memory_order_release);
}

void RunOnRpcQueueAndWait(void (*fn)(void* arg), void* arg) {
  RpcQueuePoster poster = g_RpcPoster.load(std::memory_order_acquire);
  // On the RPC thread itself waiting would never end.
  if (poster == nullptr || CurrentQid() == kRpcQueueId) {
    fn(arg);
    return;
  }
  RpcHandOff h;
  h.fn = fn;
  h.arg = arg;
  h.mu.Init();
  if (!poster(&RunHandOff, &h)) {
    h.mu.Destroy();
    fn(arg);
    return;
  }
  {
    port::MutexLock l(&h.mu);
    while (!h.done) h.cv.Wait(&h.mu);
  }
  h.mu.Destroy();
}

Security* Security::GetInstance() {
  Security* s = g_Instance.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  port::MutexLock l(&g_SecurityMutex);
  s = g_Instance.load(std::memory_order_relaxed);
  if (s == nullptr) {
    s = new Security();
    g_Instance.store(s, std::memory_order_release);
  }
  return s;
}

Security::Security() {
  InitRandomPoolKey();
  keyStore_.reset(new KeyStore());
  ticketStore_.reset(new TicketAndKeyStore());
  blacklist_.reset(new UidBlacklist());
  tempDir_ = TempDirectory();
  port::HostUserName(userName_, sizeof(userName_));
}

Security::~Security() = default;

// ---- Stores -------------------------------------------------------------

int Security::GetKey(int keyType, Key* out) {
  port::MutexLock l(&g_SecurityMutex);
  return keyStore_->Get(keyType, out);
}

int Security::InstallKey(int keyType, const Key& key) {
  port::MutexLock l(&g_SecurityMutex);
  return keyStore_->Install(keyType, key);
}

int Security::LoadKeyFile(int keyType, const char* path) {
  port::MutexLock l(&g_SecurityMutex);
  return keyStore_->LoadKeyFile(keyType, path);
}

int Security::SetTicketAndKeyFile(const char* path) {
  port::MutexLock l(&g_SecurityMutex);
  return ticketStore_->LoadFile(path, true);
}

void Security::DefaultTicketFileSuperseded() {
  defaultTicketFileDone_ = true;
  defaultTicketFileIsSource_ = false;
}

int Security::SetDefaultTicketAndKeyFile(const char* path) {
  port::MutexLock l(&g_SecurityMutex);
  DefaultTicketFileSuperseded();
  return ticketStore_->LoadDefaultFile(path);
}

int Security::SetTicketAndKey(int keyType, const char* cluster, const TicketAndKey& tk) {
  port::MutexLock l(&g_SecurityMutex);
  DefaultTicketFileSuperseded();
  return ticketStore_->Store(keyType, cluster, tk);
}

namespace {

// A file changed this close to its read may change again within the file
// system's time-stamp granularity and keep its stamp: such a stamp is
// marked so that it matches no file, and the next check reads again.
constexpr int64_t kUnsettledNs = 2000000000;

TicketFileStamp Settled(TicketFileStamp s) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t nowNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (nowNs - std::max(s.mtimeNs, s.ctimeNs) < kUnsettledNs) s.size = -1;
  return s;
}

}  // namespace

int Security::LoadDefaultTicketFileIfNeeded(int pathBufLen) {
  if (defaultTicketFileDone_) return 0;
  std::vector<char> path(static_cast<size_t>(pathBufLen));
  // A path that does not fit names a file that cannot be read.
  if (GetTicketFilePath(path.data(), pathBufLen) != 0) return kSecNoEntry;
  TicketFileStamp stamp;
  int rc = ticketStore_->LoadCheckedFile(path.data(), &stamp);
  // The flag stays clear on any failure: the next look-up reads again. A
  // file that holds no usable line is as good as none.
  if (rc != 0) return TicketFileUnreadable(rc) && rc != kSecBadFileContent ? rc : kSecNoEntry;
  defaultTicketFileDone_ = true;
  defaultTicketFileIsSource_ = true;
  defaultTicketStamp_ = Settled(stamp);
  defaultTicketCheckedMs_ = port::NowMs();
  return 0;
}

int Security::RefreshDefaultTicketFile() {
  port::MutexLock l(&g_SecurityMutex);
  if (!defaultTicketFileIsSource_) return 0;
  const int64_t now = port::NowMs();
  if (now - defaultTicketCheckedMs_ < kTicketFileRecheckMs) return 0;
  defaultTicketCheckedMs_ = now;
  char path[4096];
  if (GetTicketFilePath(path, sizeof(path)) != 0) return 0;
  TicketFileStamp seen = StampOfPath(path);
  if (seen == defaultTicketStamp_) return 0;
  // Read aside first: what was stored stays whole unless the file is.
  TicketAndKeyStore fresh;
  TicketFileStamp stamp;
  int rc = fresh.LoadCheckedFile(path, &stamp);
  if (rc == 0) {
    ticketStore_->ReplaceFrom(fresh);
    defaultTicketStamp_ = Settled(stamp);
    return 0;
  }
  // Gone or refused: nothing to take until it changes again. A file that
  // could not be read, or was caught half written, is looked at again.
  if (rc == kSecNoEntry) defaultTicketStamp_ = Settled(seen);
  return rc;
}

int Security::GetTicketAndKeyForCluster(int keyType, const char* cluster, TicketAndKey* out) {
  port::MutexLock l(&g_SecurityMutex);
  int rc = LoadDefaultTicketFileIfNeeded(4096);
  if (rc != 0) return rc;
  return ticketStore_->Get(keyType, cluster, out);
}

int Security::GetTicketAndKeyByIndex(int keyType, int n, char* name, int nameLen,
                                     TicketAndKey* out) {
  port::MutexLock l(&g_SecurityMutex);
  int rc = LoadDefaultTicketFileIfNeeded(256);
  if (rc != 0) return rc;
  return ticketStore_->GetByIndex(keyType, n, name, nameLen, out);
}

// ---- Hashing ------------------------------------------------------------

int Security::GetHashSize(int hashType) {
  return hashType == 0 ? static_cast<int>(CryptoPP::SHA256::DIGESTSIZE) : -1;
}

int Security::GetHash(int hashType, const uint8_t* data, int len, uint8_t* out, int outLen) {
  if (hashType != 0 || len < 0 || (len > 0 && data == nullptr)) return kSecInvalid;
  if (out == nullptr || outLen < GetHashSize(hashType)) return kSecNoSpace;
  CryptoPP::SHA256 sha;
  sha.CalculateDigest(out, data, static_cast<size_t>(len));
  return 0;
}

// ---- Cluster options ----------------------------------------------------

int Security::SetClusterOption(const char* cluster, const char* name, const char* value) {
  return options_.SetClusterOption(cluster, name, value);
}

int Security::GetClusterOption(const char* cluster, const char* name, char* buf, int len) {
  return options_.GetClusterOption(cluster, name, buf, len);
}

bool Security::IsSecurityEnabled(const char* cluster) {
  return options_.IsSecurityEnabled(cluster);
}

bool Security::IsKerberosEnabled(const char* cluster) {
  return options_.IsUseKerberoseEnabled(cluster);
}

bool Security::IsReplayDetectionDisabled(const char* cluster) {
  return options_.IsReplayDetectionDisabled(cluster);
}

int Security::GetCldbHttpsPort(const char* cluster) { return options_.GetCldbHttpsPort(cluster); }

int Security::GetCldbPrincipal(const char* cluster, char* buf, int len) {
  return options_.GetCldbPrincipal(cluster, buf, len);
}

void Security::SetParsingDone() { options_.SetParsed(); }

bool Security::IsParsingDone() const { return options_.IsParsed(); }

}  // namespace fs
}  // namespace vorn
