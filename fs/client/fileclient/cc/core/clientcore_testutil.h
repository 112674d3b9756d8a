// Shared pieces of the client core's unit tests: recorded sleeps, a frozen
// clock, and a client whose CLDB and file servers are a scripted caller.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CLIENTCORE_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CLIENTCORE_TESTUTIL_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/cidcache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/port/time.h"
#include "fs/proto/cldb.pb.h"
#include "testing/rpcfake/scripted_caller.h"

namespace vorn {
namespace fs {
namespace cctest {

constexpr uint32_t kLoopback = 0x7f000001;  // 127.0.0.1, host order

inline uint64_t IpPort(uint32_t ip, uint16_t port) {
  return (static_cast<uint64_t>(ip) << 32) | port;
}

// Records every sleep (ms) instead of sleeping, and freezes the clocks at a
// second the test moves: the time of day and the monotonic clock together
// (SetNow), or one alone (SetWallNow, SetMonotonicMs).
class TimeSeams {
 public:
  // Tests against real servers keep the real clock: the transport's
  // time-outs run on it.
  explicit TimeSeams(bool freezeClock = true) {
    Slept().clear();
    NowSec().store(kStartSec);
    // From the real reading: what a cache kept from before the test is no
    // younger on the frozen clock than on the real one.
    MonoBase().store(port::MonotonicMs());
    MonoMs().store(MonoBase().load());
    port::SetSleepForTest(&RecordSleep);
    if (freezeClock) {
      port::SetClockForTest(&Clock);
      port::SetMonotonicClockForTest(&MonotonicClock);
    }
  }
  ~TimeSeams() {
    port::SetSleepForTest(nullptr);
    port::SetClockForTest(nullptr);
    port::SetMonotonicClockForTest(nullptr);
  }
  static std::vector<uint64_t> Sleeps() {
    std::lock_guard<std::mutex> l(Mu());
    return Slept();
  }
  static void Clear() {
    std::lock_guard<std::mutex> l(Mu());
    Slept().clear();
  }
  static void SetNow(int64_t sec) {
    NowSec().store(sec);
    MonoMs().store(MonoBase().load() + (sec - kStartSec) * 1000);
  }
  static int64_t Now() { return NowSec().load(); }
  static void SetWallNow(int64_t sec) { NowSec().store(sec); }
  static void SetMonotonicMs(int64_t ms) { MonoMs().store(ms); }
  static int64_t MonotonicMs() { return MonoMs().load(); }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<uint64_t>& Slept() {
    static std::vector<uint64_t> v;
    return v;
  }
  static std::atomic<int64_t>& NowSec() {
    static std::atomic<int64_t> s{0};
    return s;
  }
  static constexpr int64_t kStartSec = 1700000000;
  static std::atomic<int64_t>& MonoMs() {
    static std::atomic<int64_t> ms{0};
    return ms;
  }
  static std::atomic<int64_t>& MonoBase() {
    static std::atomic<int64_t> ms{0};
    return ms;
  }
  static void RecordSleep(uint64_t ms) {
    std::lock_guard<std::mutex> l(Mu());
    Slept().push_back(ms);
  }
  static int64_t Clock() { return NowSec().load() * 1000000; }
  static int64_t MonotonicClock() { return MonoMs().load() * 1000; }
};

// A server entry of a ContainerInfo: one address on 127.0.0.1.
inline void AddServer(cldb::ContainerInfo* info, uint16_t port, const char* host = nullptr) {
  IPAddress* a = info->add_servers()->add_ips();
  a->set_ip(static_cast<int32_t>(kLoopback));
  a->set_port(port);
  if (host) a->set_hostname(host);
}

inline cldb::ContainerInfo Info(uint32_t cid, const std::vector<uint16_t>& ports,
                                int masterPos = 0) {
  cldb::ContainerInfo info;
  info.set_cid(static_cast<int32_t>(cid));
  for (uint16_t p : ports) AddServer(&info, p);
  if (masterPos >= 0 && masterPos < static_cast<int>(ports.size()))
    *info.mutable_master() = info.servers(masterPos);
  return info;
}

inline cldb::ContainerLookupResponse LookupReply(const cldb::ContainerInfo& info, int status = 0) {
  cldb::ContainerLookupResponse r;
  r.set_status(status);
  if (status == 0) *r.add_container_infos() = info;
  return r;
}

// The root volume's answer at connect: its container and the CLDB list.
inline cldb::ContainerRootLookupResponse RootReply(uint32_t rootCid,
                                                   const std::vector<uint16_t>& cldbPorts) {
  cldb::ContainerRootLookupResponse r;
  r.set_status(0);
  *r.mutable_container_info() = Info(rootCid, {5660});
  for (uint16_t p : cldbPorts) {
    IPPort* ip = r.add_ipports();
    ip->add_ips(static_cast<int32_t>(kLoopback));
    ip->set_port(p);
  }
  return r;
}

// Connects `client`, whose calls go to `caller`, to a cluster whose CLDB is
// that script: the root volume's look-up is answered with container
// `rootCid`. Soft mount, so a failing script ends a call. 0 or the
// connect's error.
inline int ConnectThroughScript(rpcfake::ScriptedRpcCaller* caller, VrnClient* client,
                                uint32_t rootCid = 2049) {
  SetSoftMount(true);
  caller->ExpectReply(kCldbProg, 5, RootReply(rootCid, {}));
  uint64_t cldb = IpPort(kLoopback, 7221);
  uint32_t root = 0;
  return client->cidCache()->InitWithCldbs("vorn.cluster.root", 1, &cldb, &root, false);
}

}  // namespace cctest
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CLIENTCORE_TESTUTIL_H_
