// The exported functions of the C API for connections, builders, the
// working directory and the tuning values: thin translations onto the
// start, the registry and the path functions. Errors leave as -1 or NULL
// with errno.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/client/fileclient/cc/libhdfs/api_guard.h"
#include "fs/client/fileclient/cc/libhdfs/config.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/client/fileclient/cc/libhdfs/start.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApi, vorn::fs::TraceModule::LibHdfsApi);

using vorn::fs::ErrInvalid;
using vorn::fs::ErrNoMemory;
using vorn::fs::Guarded;
using vorn::fs::SetErrno;
using vorn::fs::TraceLevel;

namespace {

struct ConfNode {
  ConfNode* next;
  const char* key;
  const char* value;
};

}  // namespace

// Field order as the interface documents it; the user name is kept (unlike
// the ticket-cache path) so that a connect can refuse another user.
struct hdfsBuilder {
  int32_t forceNewInstance;
  const char* nameNode;
  tPort port;
  const char* userName;
  const char* kerbTicketCachePath;
  ConfNode* conf;
};

namespace {

hdfsFS ToFs(vorn::fs::VrnClient* c) { return reinterpret_cast<hdfsFS>(c); }

// One handle per cluster serves every caller with the process's own
// identity, so a connect as another user would act with rights that user
// may not have: it is refused rather than ignored.
bool UserAllowed(const char* user) {
  if (user == nullptr || user[0] == '\0') return true;
  std::string self = vorn::fs::ProcessUserName();
  if (self == user) return true;
  VORN_TRACE(TraceLevel::Error, "Connect as user %s refused: this process acts as %s", user,
             self.c_str());
  SetErrno(vorn::fs::ErrPerm);
  return false;
}

hdfsFS Connect(const char* host, tPort port, const char* user, bool forceNew) {
  if (!UserAllowed(user)) return nullptr;
  return ToFs(vorn::fs::ConnectToCluster(host, port, forceNew));
}

}  // namespace

extern "C" {

hdfsFS hdfsConnect(const char* host, tPort port) {
  return Guarded(nullptr, [&]() -> hdfsFS { return Connect(host, port, nullptr, false); });
}

hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user) {
  return Guarded(nullptr, [&]() -> hdfsFS { return Connect(host, port, user, false); });
}

hdfsFS hdfsConnectNewInstance(const char* host, tPort port) {
  return Guarded(nullptr, [&]() -> hdfsFS { return Connect(host, port, nullptr, true); });
}

hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* user) {
  return Guarded(nullptr, [&]() -> hdfsFS { return Connect(host, port, user, true); });
}

int hdfsDisconnect(hdfsFS fs) {
  return Guarded(-1, [&]() -> int {
    // The handle is the cluster's client for the life of the process.
    if (fs == nullptr) {
      VORN_TRACE(TraceLevel::Error, "NULL fs");
      SetErrno(ErrInvalid);
      return -1;
    }
    return 0;
  });
}

struct hdfsBuilder* hdfsNewBuilder(void) {
  return Guarded(nullptr, [&]() -> hdfsBuilder* {
    hdfsBuilder* b = static_cast<hdfsBuilder*>(std::calloc(1, sizeof(hdfsBuilder)));
    if (b == nullptr) SetErrno(ErrNoMemory);
    return b;
  });
}

void hdfsBuilderSetForceNewInstance(struct hdfsBuilder* bld) {
  Guarded([&] {
    if (bld != nullptr) bld->forceNewInstance = 1;
  });
}

void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn) {
  Guarded([&] {
    if (bld != nullptr) bld->nameNode = nn;
  });
}

void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port) {
  Guarded([&] {
    if (bld != nullptr) bld->port = port;
  });
}

void hdfsBuilderSetUserName(struct hdfsBuilder* bld, const char* userName) {
  Guarded([&] {
    if (bld != nullptr) bld->userName = userName;
  });
}

void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder* bld, const char* kerbTicketCachePath) {
  Guarded([&] {
    // Accepted for compatibility; the cluster's tickets come from the ticket
    // files.
  });
}

int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key, const char* val) {
  return Guarded(-1, [&]() -> int {
    if (bld == nullptr) {
      SetErrno(ErrInvalid);
      return -ErrInvalid;
    }
    ConfNode* n = static_cast<ConfNode*>(std::malloc(sizeof(ConfNode)));
    if (n == nullptr) {
      SetErrno(ErrNoMemory);
      return -ErrNoMemory;
    }
    *n = ConfNode{bld->conf, key, val};
    bld->conf = n;
    return 0;
  });
}

void hdfsFreeBuilder(struct hdfsBuilder* bld) {
  Guarded([&] {
    if (bld == nullptr) return;
    for (ConfNode* n = bld->conf; n != nullptr;) {
      ConfNode* next = n->next;
      std::free(n);
      n = next;
    }
    std::free(bld);
  });
}

hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld) {
  return Guarded(nullptr, [&]() -> hdfsFS {
    if (bld == nullptr) {
      SetErrno(ErrInvalid);
      return nullptr;
    }
    return Connect(bld->nameNode, bld->port, bld->userName, bld->forceNewInstance == 1);
  });
}

char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize) {
  return Guarded(nullptr, [&]() -> char* {
    if (fs == nullptr) {
      VORN_TRACE(TraceLevel::Error, "NULL fs");
      SetErrno(ErrInvalid);
      return nullptr;
    }
    if (buffer == nullptr) {
      VORN_TRACE(TraceLevel::Error, "NULL buffer");
      SetErrno(ErrInvalid);
      return nullptr;
    }
    std::string dir = vorn::fs::WorkingDirectory();
    // A directory without its terminating NUL would be read past the buffer.
    if (dir.size() + 1 > bufferSize) {
      SetErrno(vorn::fs::ErrRange);
      return nullptr;
    }
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return buffer;
  });
}

int hdfsSetWorkingDirectory(hdfsFS fs, const char* path) {
  return Guarded(-1, [&]() -> int {
    if (fs == nullptr) {
      VORN_TRACE(TraceLevel::Error, "NULL fs");
      SetErrno(ErrInvalid);
      return -1;
    }
    return vorn::fs::setWorkingDirectory(path);
  });
}

int hdfsSetRpcTimeout(int seconds) {
  return Guarded(-1, [&]() -> int {
    VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs SetRpcTimeout -- %d seconds", seconds);
    int ret = 0;
    if (seconds == 0) {
      vorn::fs::g_NoRpcTimeout.store(true);
    } else {
      ret = vorn::fs::SetRpcTimeout(seconds);
      if (ret == 0) vorn::fs::g_NoRpcTimeout.store(false);
      // A time-out past what one try may wait fails without errno below.
      if (ret != 0) SetErrno(ErrInvalid);
    }
    VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs SetRpcTimeout -- %d seconds, ret = %d", seconds,
               ret);
    return ret;
  });
}

int hdfsSetThreads(int count) {
  return Guarded(-1, [&]() -> int {
    if (count <= 0) {
      VORN_TRACE(TraceLevel::Error, "number of threads should be greater than 0");
      SetErrno(ErrInvalid);
      return -1;
    }
    return vorn::fs::g_ApiThreads.exchange(count);
  });
}

}  // extern "C"
