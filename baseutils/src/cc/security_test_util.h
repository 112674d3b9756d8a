// Helpers shared by the security tests: temporary directories and files,
// the key-file key setting, a stand-in for the RPC queue, a settable clock
// and the Python oracle.
#ifndef VORN_BASEUTILS_SECURITY_TEST_UTIL_H_
#define VORN_BASEUTILS_SECURITY_TEST_UTIL_H_

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "baseutils/src/cc/keyfilekey.h"
#include "baseutils/src/cc/security.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/common/qid.h"

namespace vorn {
namespace fs {
namespace testutil {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vorn_sec_test_XXXXXX";
    char* p = mkdtemp(tmpl);
    path_ = p ? p : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      int rc = std::system(cmd.c_str());
      (void)rc;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string Bytes(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

inline std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A 32-byte key whose bytes are seed, seed+1, ...
inline std::string TestKey(uint8_t seed) {
  std::string k(32, '\0');
  for (int i = 0; i < 32; i++) k[i] = static_cast<char>(seed + i);
  return k;
}

// Points the key-file key setting at a file of dir holding key (raw) and
// makes the next use read it.
inline std::string UseKeyFileKey(const TempDir& dir, const std::string& key,
                                 const std::string& name = "keyfilekey") {
  std::string path = dir.File(name);
  WriteFile(path, key, 0600);
  setenv(kKeyFileKeyEnv, path.c_str(), 1);
  ResetKeyFileKeyForTest();
  return path;
}

// A settable clock for the platform layer's seam, in seconds.
inline std::atomic<int64_t>& TestClockMicros() {
  static std::atomic<int64_t> us{0};
  return us;
}
inline int64_t TestClock() { return TestClockMicros().load(); }
class FixedClock {
 public:
  explicit FixedClock(int64_t seconds) {
    Set(seconds);
    port::SetClockForTest(&TestClock);
  }
  ~FixedClock() { port::SetClockForTest(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  void Set(int64_t seconds) { TestClockMicros().store(seconds * 1000000); }
  void SetMs(int64_t ms) { TestClockMicros().store(ms * 1000); }
};

// A thread that plays the RPC queue: it takes the queue id of the RPC
// queue and runs what the registered poster hands it, in order.
class FakeRpcQueue {
 public:
  FakeRpcQueue() {
    mu_.Init();
    Current() = this;
    port::ThreadCreate(&thread_, nullptr, &Main, this);
    Security::SetRpcQueuePoster(&Post);
  }
  ~FakeRpcQueue() {
    Security::SetRpcQueuePoster(nullptr);
    {
      port::MutexLock l(&mu_);
      stop_ = true;
      cv_.Signal();
    }
    port::ThreadJoin(&thread_, nullptr);
    Current() = nullptr;
    mu_.Destroy();
  }
  FakeRpcQueue(const FakeRpcQueue&) = delete;
  FakeRpcQueue& operator=(const FakeRpcQueue&) = delete;

  // How many posted items have started (a waiting poster returns only
  // after its item ran).
  int Ran() {
    port::MutexLock l(&mu_);
    return ran_;
  }
  // Refuse the next posts (the poster answers false).
  void SetRefusing(bool r) { refusing_ = r; }

 private:
  static FakeRpcQueue*& Current() {
    static FakeRpcQueue* q = nullptr;
    return q;
  }
  static bool Post(void (*fn)(void*), void* arg) {
    FakeRpcQueue* q = Current();
    if (q == nullptr || q->refusing_) return false;
    port::MutexLock l(&q->mu_);
    q->items_.emplace_back(fn, arg);
    q->cv_.Signal();
    return true;
  }
  static void* Main(void* p) {
    auto* q = static_cast<FakeRpcQueue*>(p);
    SetCurrentQid(kRpcQueueId);
    q->mu_.Lock();
    for (;;) {
      while (q->items_.empty() && !q->stop_) q->cv_.Wait(&q->mu_);
      if (q->items_.empty()) break;
      auto item = q->items_.front();
      q->items_.pop_front();
      // Counted before it runs: the item wakes its poster while running.
      q->ran_++;
      q->mu_.Unlock();
      item.first(item.second);
      q->mu_.Lock();
    }
    q->mu_.Unlock();
    return nullptr;
  }

  port::Mutex mu_;
  port::CondVar cv_;
  std::deque<std::pair<void (*)(void*), void*>> items_;
  bool stop_ = false;
  std::atomic<bool> refusing_{false};
  int ran_ = 0;
  port::Thread thread_;
};

// The Python interpreter whose packages include the independent AES-GCM.
inline const char* Python() { return "/usr/bin/python3"; }

inline bool HavePythonCrypto() {
  std::string cmd = std::string(Python()) +
                    " -c 'from cryptography.hazmat.primitives.ciphers.aead import AESGCM'"
                    " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a Python script with its standard input from a file; returns what
// it printed and its exit status in *status.
inline std::string RunPython(const TempDir& dir, const std::string& script,
                             const std::string& input, int* status) {
  std::string sp = dir.File("oracle.py");
  std::string ip = dir.File("oracle.in");
  WriteFile(sp, script);
  WriteFile(ip, input);
  std::string cmd = std::string(Python()) + " '" + sp + "' < '" + ip + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_SECURITY_TEST_UTIL_H_
