// FidCache: a client's small cache from path text to the fid of the object
// at that path, so that opening, creating and walking the same paths again
// within a few seconds needs no path walk on a file server.
//
// At most kMaxEntries entries, the least recently used going first; an
// entry lives kLifetimeMs on the monotonic clock from when a server last
// confirmed it (the send of the request whose reply inserted the same
// fid), however often it is used meanwhile, so that another process's
// rename shows within that time. A stale entry is dropped when a
// look-up finds it: there is no sweeper. Removing or renaming objects drops
// entries by path prefix, and with them the inodes of the dropped fids.
//
// A key is a path's normal spelling, as a server reads the path from the
// root: no empty or "." component, no trailing '/', a leading '/' ("a/b",
// "/a//b/" and "/a/./b" are all "/a/b"). A path with a ".." component has
// no key: what it names depends on the links on its way. Other spellings
// of one object remain: paths through symbolic links or through two volume
// links to one volume. So an entry also keeps the look-ups its walk made
// (each name asked for in a directory, by fid), and the removal or rename
// of name N in directory D (RemoveNamed) drops every entry whose walk asked
// for N in D, whatever its spelling, with every entry found below it. An
// entry whose look-ups are not known back to the root (a path keyed below
// a directory the cache no longer held) goes with any removal of a name
// its key holds.
//
// Callers insert only paths they really walked: a key built from anything
// else (a rewritten or partly walked path) would later answer for a path
// that names another object.
//
// A path whose last component may be a symbolic link has two answers: the
// link itself, and what following it reaches. An entry made by a walk that
// followed the last component is marked so and answers only look-ups that
// follow it; a symbolic link itself is never entered.
//
// A fill races the changes of other threads of the client: a reply may
// name a path that a rename or removal took away after the server answered
// it. So each filler takes a Ticket() before its request goes out, and an
// insert is refused when a removal since then took a prefix of its path.
//
// A cache switched off (the client's disable-name-cache setting) keeps
// nothing: look-ups and removals miss at once and inserts do nothing.
//
// Threads: every method may be called from any thread; one mutex guards the
// whole cache for the length of each call. RemoveEntries invalidates inodes
// under it, so this mutex comes before the inode table's.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_FIDCACHE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_FIDCACHE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fs/client/fileclient/cc/core/changelog.h"
#include "fs/common/hashtable.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

class VrnClient;

// One look-up of a walk: name `name` (its NameHash) asked for in directory
// cid.cinum.uniq. A hash that two names share only drops an entry more.
struct FidCacheStep {
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
  uint32_t name = 0;
};

// The look-ups of one entry, in walk order: up to kInline in the entry
// itself, more on the heap (kept for the next user of a spare entry), so
// that most entries cost no allocation for them.
class FidCacheSteps {
 public:
  static constexpr size_t kInline = 8;
  const FidCacheStep* begin() const { return n_ > kInline ? heap_.get() : inline_; }
  const FidCacheStep* end() const { return begin() + n_; }
  size_t size() const { return n_; }
  // Becomes a[0..na) then b[0..nb); a failed allocation leaves it as it was.
  void Assign(const FidCacheStep* a, size_t na, const FidCacheStep* b, size_t nb) {
    const size_t n = na + nb;
    FidCacheStep* to = inline_;
    if (n > kInline) {
      if (n > cap_) {
        heap_.reset(new FidCacheStep[n]);
        cap_ = n;
      }
      to = heap_.get();
    }
    for (size_t i = 0; i < na; ++i) to[i] = a[i];
    for (size_t i = 0; i < nb; ++i) to[na + i] = b[i];
    n_ = n;
  }

 private:
  FidCacheStep inline_[kInline];
  std::unique_ptr<FidCacheStep[]> heap_;
  size_t cap_ = 0;
  size_t n_ = 0;
};

// One cached path. Entries are reused through the cache's spare list.
struct FidCacheEntry {
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
  // The directory the entry was found in (all 0: not known).
  uint32_t pcid = 0;
  uint32_t pcinum = 0;
  uint32_t puniq = 0;
  FidCacheEntry* older_ = nullptr;
  FidCacheEntry* newer_ = nullptr;
  std::string path_;   // the hash key
  int64_t stamp_ = 0;  // monotonic ms, when a server last confirmed the entry
  // The fid is what following the path's last component reached: a look-up
  // that does not follow it may not use the entry.
  bool followedOnly_ = false;
  // via_ holds every look-up from the cluster root to the entry.
  bool viaWhole_ = false;
  // The look-ups that reached the entry.
  FidCacheSteps via_;
};

// One change in the removal log: a path prefix taken away, a name taken
// out of a directory, or an object whose entries were dropped.
struct FidCacheChange {
  enum Kind : uint8_t { kPrefix, kNamed, kObject };
  FidCacheChange() = default;
  // A prefix (RemoveEntries and Remove log their paths as they are).
  FidCacheChange(const char* p) : path(p) {}  // NOLINT(runtime/explicit)
  FidCacheChange(std::string p) : path(std::move(p)) {}  // NOLINT(runtime/explicit)
  Kind kind = kPrefix;
  std::string path;  // kPrefix: the prefix; kNamed: the name
  uint32_t cid = 0;  // kNamed: the directory; kObject: the object
  uint32_t cinum = 0;
  uint32_t uniq = 0;
  uint32_t name = 0;  // kNamed: NameHash of the name
};

class FidCache {
 public:
  static constexpr uint32_t kBuckets = 513;
  static constexpr int32_t kMaxEntries = 512;
  static constexpr int64_t kLifetimeSecs = 3;
  static constexpr int64_t kLifetimeMs = kLifetimeSecs * 1000;
  static constexpr uint32_t kHashSeed = 0x7FFFFFFF;
  // Removals remembered for the fills in flight: more while one request is
  // out refuse its fill.
  static constexpr size_t kRemovalLog = 256;

  // Switched off until Init.
  FidCache();
  ~FidCache();
  FidCache(const FidCache&) = delete;
  FidCache& operator=(const FidCache&) = delete;

  // Once, by the owning client before any other call: switched on unless
  // `disabled`. `client` (may be null in tests) has its inodes invalidated
  // by RemoveEntries and must outlive the cache.
  void Init(VrnClient* client, bool disabled);
  bool disabled() const { return disabled_; }

  // True and the path's fid in *fid when a live entry holds it and may
  // answer a look-up that does (followLast) or does not follow the last
  // component; the entry becomes the newest. An entry of the other kind is
  // left as it is.
  bool Lookup(const std::string& path, FidMsg* fid, bool followLast = true);
  // Taken before the request whose reply will fill the cache, with the
  // time it goes out.
  ChangeTicket Ticket();
  // Records path -> fid, found by a request sent after `ticket` was taken
  // (in directory *parent when given); nothing when a removal since then
  // took a prefix of the path, the name in that directory, the fid or the
  // directory itself (or the log of removals no longer reaches back to the
  // ticket), and nothing for a path without a key. `followedOnly`:
  // the walk that found the fid followed the last component, which may
  // have been a symbolic link; any other entry names an object that is no
  // symbolic link. The same fid again renews the entry's life and keeps the
  // wider answer; a different one replaces it. The oldest entry goes once
  // there are more than kMaxEntries. Unless a server walked the whole path
  // (`wholePath`), the key was built on its directory's path, so the entry
  // lives no longer than that directory's live entry, if any, and takes
  // that entry's look-ups with its own (parent and last name). `via`
  // (nvia steps, may be null): the look-ups of a walk of the whole path
  // from the cluster root. Returns false when a change since the ticket
  // refused the fill (what the walk found may be gone), true otherwise.
  bool Insert(const std::string& path, const FidMsg& fid, const ChangeTicket& ticket,
              bool followedOnly = false, const FidMsg* parent = nullptr, bool wholePath = false,
              const FidCacheStep* via = nullptr, size_t nvia = 0);
  // Drops the path's live entry; true and its fid in *fid (when non-null)
  // when there was one. Counts as a removal of the path either way.
  bool Remove(const std::string& path, FidMsg* fid);
  // Drops the path's entry only while it still maps to `fid` (a server
  // called that fid stale): what the path names now may be another object.
  // No removal is logged, as nothing was renamed or removed here.
  void RemoveIfFid(const std::string& path, const FidMsg& fid);
  // Drops every entry whose path begins with one of the n paths (a plain
  // character prefix: "/a/b" takes "/a/b", "/a/b/c" and "/a/bc") and
  // invalidates the inode of each dropped fid unless it is held. Each path
  // counts as a removal, whether or not an entry had it.
  void RemoveEntries(int n, const char* const* paths);
  // Name `name` of directory `dir` was removed or renamed away: drops every
  // entry whose walk asked for that name in that directory (or that may
  // have: see above), and below each dropped entry every entry found in it
  // or through it (by fid) or keyed under it (by path), the inodes nobody
  // holds with them. `object` (may be null): what the name named, whose
  // entries go too. All of it counts as removals. Never throws: without
  // memory for the search it drops every entry.
  void RemoveNamed(const FidMsg& dir, const std::string& name, const FidMsg* object = nullptr);
  // The hash a step keeps of a name.
  static uint32_t NameHash(const char* name, size_t n);
  // The key of a path into *key; false for a path that has none.
  static bool NormalKey(const std::string& path, std::string* key);
  // The key under which removing `path` drops entries by prefix: its own,
  // or "/" (everything) for a path without a key.
  static std::string RemovalKey(const std::string& path);

  // Entries now (for tests and diagnostics).
  int32_t count();

  // MurmurHash64A of the bytes with kHashSeed, the low byte moved to the
  // top; never 0. Pure.
  static uint64_t HashPath(const std::string& path) { return HashKey(path); }

 private:
  // Keyed by views of the entries' own path_, so that a look-up of part of
  // a key (an insert's directory) copies nothing.
  using Table = HashTable<std::string_view, FidCacheEntry>;
  static uint64_t HashKey(std::string_view path);
  static bool EqualKey(std::string_view a, std::string_view b) { return a == b; }

  // All REQUIRE lock_. The live entry of `path`, or null; a stale one is
  // removed.
  FidCacheEntry* FindLive(std::string_view path, int64_t now);
  // RemoveNamed's search and drop; nothing changes when it throws.
  void RemoveNamedLocked(const FidMsg& dir, const std::string& name, const FidMsg* object);
  void RemoveEntry(FidCacheEntry* e);
  void LinkNewest(FidCacheEntry* e);
  void Unlink(FidCacheEntry* e);

  FidCacheEntry* newest_ = nullptr;
  FidCacheEntry* oldest_ = nullptr;
  FidCacheEntry* freeEntries_ = nullptr;  // linked through older_
  port::Mutex lock_;
  int32_t count_ = 0;
  bool disabled_ = true;
  Table* table_ = nullptr;
  VrnClient* client_ = nullptr;
  ChangeLog<FidCacheChange, kRemovalLog> removals_;
};

// True when `path` begins with all of `prefix` (an exact match counts).
bool PathHasPrefix(const std::string& path, const char* prefix);
// now < stamp + lifetime, in one unit.
inline bool IsBeforeExpiry(int64_t now, int64_t stamp, int64_t lifetime) {
  return now < stamp + lifetime;
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_FIDCACHE_H_
