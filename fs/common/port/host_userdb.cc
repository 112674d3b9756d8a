/*
 * Looks up users and groups in the host's database through the C library's re-entrant calls and
 * copies the results out. Each record look-up hands a lambda to WithGrowingBuffer, which owns the
 * buffer and calls again with a larger one on ERANGE; Outcome turns the call's two answers into
 * one code. The first size comes from sysconf and is kept in an atomic per record kind. Group
 * lists and the change of user id do not use that buffer.
 */
#include "fs/common/port/host_userdb.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "fs/common/errors.h"

namespace vorn {
namespace port {

namespace {

// 0 until first asked; racing first uses store the same value.
std::atomic<size_t> g_UserBuf{0};
std::atomic<size_t> g_GroupBuf{0};

size_t FirstSize(std::atomic<size_t>* slot, int name) {
  // Relaxed order is enough: the number stands alone and publishes no other data.
  size_t s = slot->load(std::memory_order_relaxed);
  if (s != 0) return s;
  long suggested = sysconf(name);
  s = suggested > 0 ? static_cast<size_t>(suggested) : kHostRecordBufDefault;
  slot->store(s, std::memory_order_relaxed);
  return s;
}

// A look-up's result: its error, else ENOENT for no record. *found is read
// only after the look-up has set it.
template <typename R>
int Outcome(int rc, R* const* found) {
  if (rc != 0) return rc;
  return *found != nullptr ? 0 : fs::ErrNoEntry;
}

}  // namespace

int WithGrowingBuffer(size_t firstSize, const std::function<int(char*, size_t)>& lookup) {
  // Zero would stay zero when doubled, so it starts at one byte.
  size_t size = firstSize > 0 ? firstSize : 1;
  for (;;) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) return fs::ErrNoMemory;
    int rc = lookup(buf.get(), size);
    // The size is tested before doubling: 4194304 still doubles to 8388608, and ERANGE at that
    // size is returned.
    if (rc != ERANGE || size > kHostRecordBufMaxDoubling) return rc;
    size *= 2;
  }
}

size_t HostUserBufSize() { return FirstSize(&g_UserBuf, _SC_GETPW_R_SIZE_MAX); }
size_t HostGroupBufSize() { return FirstSize(&g_GroupBuf, _SC_GETGR_R_SIZE_MAX); }

int HostUserByName(const char* name, HostUser* out) {
  if (name == nullptr) return fs::ErrInvalid;
  return WithGrowingBuffer(HostUserBufSize(), [&](char* buf, size_t len) {
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = Outcome(getpwnam_r(name, &pw, buf, len, &res), &res);
    // pw.pw_name points into buf, which is freed once this attempt ends, so the name is copied
    // here; on an error *out is left alone.
    if (rc == 0) *out = HostUser{pw.pw_name, pw.pw_uid, pw.pw_gid};
    return rc;
  });
}

int HostUserByUid(uint32_t uid, HostUser* out) {
  return WithGrowingBuffer(HostUserBufSize(), [&](char* buf, size_t len) {
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = Outcome(getpwuid_r(static_cast<uid_t>(uid), &pw, buf, len, &res), &res);
    if (rc == 0) *out = HostUser{pw.pw_name, pw.pw_uid, pw.pw_gid};
    return rc;
  });
}

int HostGroupByName(const char* name, HostGroup* out) {
  if (name == nullptr) return fs::ErrInvalid;
  return WithGrowingBuffer(HostGroupBufSize(), [&](char* buf, size_t len) {
    struct group gr;
    struct group* res = nullptr;
    int rc = Outcome(getgrnam_r(name, &gr, buf, len, &res), &res);
    if (rc == 0) *out = HostGroup{gr.gr_name, gr.gr_gid};
    return rc;
  });
}

int HostGroupByGid(uint32_t gid, HostGroup* out) {
  return WithGrowingBuffer(HostGroupBufSize(), [&](char* buf, size_t len) {
    struct group gr;
    struct group* res = nullptr;
    int rc = Outcome(getgrgid_r(static_cast<gid_t>(gid), &gr, buf, len, &res), &res);
    if (rc == 0) *out = HostGroup{gr.gr_name, gr.gr_gid};
    return rc;
  });
}

int HostGroupList(const char* user, uint32_t gid, std::vector<uint32_t>* out) {
  if (user == nullptr) return fs::ErrInvalid;
  // Asked with room for none, the host answers -1 and how many it needs.
  int n = 0;
  gid_t none;
  if (getgrouplist(user, static_cast<gid_t>(gid), &none, &n) != -1 || n <= 0) return fs::ErrNoEntry;
  std::vector<gid_t> ids(static_cast<size_t>(n));
  // Holds the capacity going in and the number of groups coming out.
  int got = n;
  // A list that grew since the first ask fails here; one that shrank, say from 5 to 4, passes and
  // only its 4 ids are copied.
  if (getgrouplist(user, static_cast<gid_t>(gid), ids.data(), &got) == -1 || got > n)
    return fs::ErrNoEntry;
  out->assign(ids.begin(), ids.begin() + got);
  return 0;
}

int HostSetUid(uint32_t uid) { return setuid(static_cast<uid_t>(uid)) == 0 ? 0 : errno; }

}  // namespace port
}  // namespace vorn
