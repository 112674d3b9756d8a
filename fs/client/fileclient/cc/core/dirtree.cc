// Directory paths and trees: creating a path with the directories it is
// missing, and removing a directory with everything below it.
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/nscall.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/fid.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_replies.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;
using ll = long long;

// key "/" name, or "/" name under the root; false when that passes a path's
// bound (such keys stay out of the cache rather than being cut).
bool JoinKey(const std::string& key, const std::string& name, std::string* out) {
  const bool root = key == "/";
  const size_t len = (root ? 0 : key.size()) + 1 + name.size();
  if (len > kMaxWalkPathLen) return false;
  *out = root ? "/" + name : key + "/" + name;
  return true;
}

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

}  // namespace

int VrnClient::TraverseAndCreateDirs(const char* parentPath, const char* child,
                                     std::string* trailOut, uint32_t setMask, int32_t mode,
                                     FidMsg* fidOut, bool compress, uint64_t chunkSize,
                                     bool createMissing, uint64_t* containerSizeOut) {
  VORN_TRACE(TraceLevel::Debug, ">TraverseAndCreateDirs: parentName %s, child %s",
             parentPath ? parentPath : "(nil)", child ? child : "(nil)");
  if (parentPath == nullptr || fidOut == nullptr) return ErrInvalid;
  const size_t len = std::strlen(parentPath) + (child ? std::strlen(child) + 1 : 0);
  if (len > kMaxWalkPathLen) {
    VORN_TRACE(TraceLevel::Error,
               "mkdirs failed, path length %lld greater than %lld or less than minimum",
               static_cast<ll>(len + 1), static_cast<ll>(kMaxWalkPathLen + 1));
    return ErrNameTooLong;
  }
  if (child != nullptr && !IsEntryName(child)) return ErrInvalid;
  // The key the walk itself uses: the path without a trailing '/'.
  std::string key(parentPath);
  if (key.size() > 1 && key.back() == '/') key.pop_back();

  // One directory: 0 for a new or existing directory (its fid into *dir),
  // anything else as Mkdir says. An existing name that is no directory
  // stays 17: nothing may be created below it.
  auto makeDir = [&](const FidMsg& in, const std::string& name, FidMsg* dir) {
    FidMsg made;
    int r = Mkdir(in, name, setMask, mode, &made, compress, chunkSize, trailOut, containerSizeOut);
    if (r == ErrExists && made.has_cid()) r = 0;
    if (r == 0) *dir = made;
    return r;
  };
  // Before any request: a directory made or found here may have been
  // renamed or removed by another thread by the time it is keyed.
  const ChangeTicket nameTicket = fidCache_.Ticket();
  auto addKey = [&](const std::string& k, const FidMsg& f, const FidMsg& in) {
    VORN_TRACE(TraceLevel::Debug,
               ">TraverseAndCreateDirs: adding entry %s-->%llu.%llu.%llu to fid cache", k.c_str(),
               static_cast<ull>(f.cid()), static_cast<ull>(f.cinum()), static_cast<ull>(f.uniq()));
    fidCache_.Insert(k, f, nameTicket, false, &in);
  };

  int rc = 0;
  FidMsg p;
  bool walk = true;
  if (fidCache_.Lookup(key, &p)) {
    VORN_TRACE(TraceLevel::Debug,
               "TraverseAndCreateDirs: Path %s fid:%llu.%llu.%llu found in fidcache", key.c_str(),
               static_cast<ull>(p.cid()), static_cast<ull>(p.cinum()), static_cast<ull>(p.uniq()));
    walk = false;
    if (child == nullptr) {
      *fidOut = p;
    } else {
      FidMsg made;
      rc = makeDir(p, child, &made);
      if (rc == 0) {
        *fidOut = made;
        std::string k;
        if (JoinKey(key, child, &k)) addKey(k, made, p);
      } else if (IsStaleEntry(rc)) {
        VORN_TRACE(TraceLevel::Debug, ">TraverseAndCreateDirs:%s stale fid, doing lookup again",
                   key.c_str());
        ForgetFailedFid(key, p);
        walk = true;
      } else {
        VORN_TRACE(TraceLevel::Error,
                   "TraverseAndCreateDirs failed, could not create %s, error %s(%lld), parentFid "
                   "%llu.%llu.%llu",
                   child, ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(p.cid()),
                   static_cast<ull>(p.cinum()), static_cast<ull>(p.uniq()));
      }
    }
  } else {
    VORN_TRACE(TraceLevel::Debug, ">TraverseAndCreateDirs:%s path not found in fidcache",
               key.c_str());
  }

  if (walk) {
    PathWalkPlusRequest request;
    PathWalkPlusResponse response;
    rc = PathWalk(key.c_str(), nullptr, trailOut, &p, true, &request, &response, nullptr, nullptr,
                  nullptr);
    if (rc == ErrNoEntry && response.walk_status() == WalkNoEntry && createMissing) {
      const int k = response.components_size();
      const int sent = request.components_size();
      // The results must stop short of the components sent: the first
      // one not walked is the one to create.
      if (k >= sent) return ErrIo;
      const int left = sent - k;
      p = k > 0 ? response.components(k - 1).fid() : request.fid();
      VORN_TRACE(TraceLevel::Debug,
                 "TraverseAndCreateDirs: Intermediate dirs don't exist for parentName %s, "
                 "namesLeft %lld",
                 key.c_str(), static_cast<ll>(left));
      // The last request names the path from the cluster root only when
      // the walk neither crossed a link nor went on from a partial walk;
      // otherwise its components would key the new directories under a
      // path that names something else.
      FidMsg root;
      GetRootFid(&root);
      const std::vector<std::string> whole = SplitPathComponents(key);
      std::string canonical;
      for (const std::string& c : whole) canonical += "/" + c;
      bool keyed = SameFid(request.fid(), root) && key == canonical &&
                   static_cast<size_t>(sent) == whole.size();
      for (int i = 0; keyed && i < sent; ++i) keyed = request.components(i) == whole[i];
      std::string built;
      for (int i = 0; i < k; ++i) built += "/" + request.components(i);
      rc = 0;
      for (int i = k; i < sent; ++i) {
        const std::string& name = request.components(i);
        VORN_TRACE(TraceLevel::Debug, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu",
                   name.c_str(), static_cast<ull>(p.cid()), static_cast<ull>(p.cinum()),
                   static_cast<ull>(p.uniq()));
        FidMsg made;
        rc = makeDir(p, name, &made);
        if (rc != 0) {
          VORN_TRACE(rc == ErrAccess ? TraceLevel::Debug : TraceLevel::Error,
                     "TraverseAndCreateDirs failed, could not create %s in Fid %llu.%llu.%llu",
                     name.c_str(), static_cast<ull>(p.cid()), static_cast<ull>(p.cinum()),
                     static_cast<ull>(p.uniq()));
          break;
        }
        built += "/" + name;
        if (keyed) addKey(built, made, p);
        p = made;
      }
    } else if (rc == 0) {
      // Walked following its last name, which may be a symbolic link.
      fidCache_.Insert(key, p, nameTicket, true);
    }
    if (rc == 0) {
      if (child != nullptr) {
        VORN_TRACE(TraceLevel::Debug, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu",
                   child, static_cast<ull>(p.cid()), static_cast<ull>(p.cinum()),
                   static_cast<ull>(p.uniq()));
        FidMsg made;
        rc = makeDir(p, child, &made);
        if (rc == 0) {
          *fidOut = made;
          std::string k;
          if (JoinKey(key, child, &k)) addKey(k, made, p);
        }
      } else {
        *fidOut = p;
      }
    }
  }
  VORN_TRACE(TraceLevel::Debug, "<TraverseAndCreateDirs: parentName %s, childName %s, err %lld",
             parentPath, child ? child : "(nil)", static_cast<ll>(rc));
  return rc;
}

int VrnClient::LookupEntry(const FidMsg& parent, const std::string& name, FidMsg* fid,
                           FileAttr* attr) {
  // One component from the parent, and what the server says it is: a walk
  // that follows links would lead the removal out of the tree.
  PathWalkPlusRequest req;
  *req.mutable_fid() = parent;
  req.add_components(name);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  PathWalkPlusResponse resp;
  int rc = CallNamespace(this, PathWalkPlusProc, "PathWalkPlusProc", parent, false, req, &resp);
  if (rc != 0) return rc;
  rc = CheckWalkReply(resp, 1);
  if (rc != 0) return rc;
  const PathWalkComponentResult& last = resp.components(resp.components_size() - 1);
  FillFileAttr(last.attr(), attr);
  switch (resp.walk_status()) {
    case WalkDone:
      break;
    case WalkAbortedAtSymlink:
      attr->filetype = FTSymlink;
      break;
    case WalkAbortedAtVolLink:
      attr->filetype = FTVolLink;
      break;
    default:
      return ErrIo;
  }
  *fid = last.fid();
  return 0;
}

int VrnClient::ListForRemoval(const FidMsg& dir, const std::string* name,
                              std::vector<ListedEntry>* entries) {
  // Volume links are listed as the links themselves: removing a tree never
  // enters another volume.
  int rc = ListDirectory(dir, name ? name->c_str() : nullptr, false, true, false, true, entries);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Rmdirs failed for dir %s,Readdirplus rpc error %s(%lld) fid %llu.%llu.%llu",
               name ? name->c_str() : "", ErrorString(rc), static_cast<ll>(rc),
               static_cast<ull>(dir.cid()), static_cast<ull>(dir.cinum()),
               static_cast<ull>(dir.uniq()));
  }
  return rc;
}

int VrnClient::RemoveTree(const FidMsg& dir, const FidMsg* parent, const std::string* name) {
  // One level of the tree being removed: the directory, where it is named,
  // its listing and the next entry to deal with. The levels live on the
  // heap, so the depth a server leads the removal to costs no stack: the
  // caller may be a thread with a small one.
  struct Level {
    FidMsg dir;
    std::string name;  // its name in the level above (none for the top)
    std::vector<ListedEntry> entries;
    size_t next = 0;
  };
  std::vector<Level> levels(1);
  levels[0].dir = dir;
  if (name) levels[0].name = *name;
  int rc = ListForRemoval(dir, name, &levels[0].entries);
  if (rc != 0) return rc;
  for (;;) {
    Level& at = levels.back();
    if (at.next == at.entries.size()) {
      // Emptied: the directory itself goes from the level above.
      if (levels.size() == 1) break;
      const std::string gone = at.name;
      const FidMsg goneDir = at.dir;
      levels.pop_back();
      rc = Rmdir(levels.back().dir, gone, &goneDir);
      if (rc != 0) {
        const FidMsg& d = levels.back().dir;
        VORN_TRACE(TraceLevel::Error,
                   "Rmdirs failed for dir/file %s, rpc error %lld fid %llu.%llu.%llu", gone.c_str(),
                   static_cast<ll>(rc), static_cast<ull>(d.cid()), static_cast<ull>(d.cinum()),
                   static_cast<ull>(d.uniq()));
        return rc;
      }
      levels.back().entries[levels.back().next++].attr.reset();
      continue;
    }
    ListedEntry& e = at.entries[at.next];
    const FileAttr& a = *e.attr;
    if (a.filetype != FTVolLink && a.IsDirectory()) {
      // A path holds at most half as many levels as it has characters:
      // deeper is a server leading the removal round in circles.
      if (levels.size() > static_cast<size_t>(kMaxTreeDepth)) {
        rc = ErrNameTooLong;
      } else {
        Level below;
        below.dir = a.fid;
        below.name = e.name;
        rc = ListForRemoval(below.dir, &below.name, &below.entries);
        // Once pushed, `at` and `e` may have moved: go round again.
        if (rc == 0) {
          levels.push_back(std::move(below));
          continue;
        }
      }
    } else if (a.filetype == FTVolLink) {
      rc = Rmdir(at.dir, e.name, &a.fid);
    } else {
      VORN_TRACE(TraceLevel::Debug, "Unlink: File %s in fid %llu.%llu.%llu", e.name.c_str(),
                 static_cast<ull>(at.dir.cid()), static_cast<ull>(at.dir.cinum()),
                 static_cast<ull>(at.dir.uniq()));
      rc = Unlink(at.dir, e.name, &a.fid);
    }
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "Rmdirs failed for dir/file %s, rpc error %lld fid %llu.%llu.%llu", e.name.c_str(),
                 static_cast<ll>(rc), static_cast<ull>(at.dir.cid()),
                 static_cast<ull>(at.dir.cinum()), static_cast<ull>(at.dir.uniq()));
      return rc;
    }
    e.attr.reset();
    at.next++;
  }
  if (parent == nullptr) return 0;
  return Rmdir(*parent, *name, &dir);
}

int VrnClient::Rmdirs(const FidMsg& parent, const char* name) {
  VORN_TRACE(TraceLevel::Debug, "rmdirs : Dir %s, ParentFid %llu.%llu.%llu", name ? name : "",
             static_cast<ull>(parent.cid()), static_cast<ull>(parent.cinum()),
             static_cast<ull>(parent.uniq()));
  if (name == nullptr) return RemoveTree(parent, nullptr, nullptr);
  const std::string n(name);
  if (!IsEntryName(n)) return ErrInvalid;
  int rc = 0;
  for (int round = 0; round < 2; ++round) {
    FidMsg fid;
    FileAttr attr;
    rc = LookupEntry(parent, n, &fid, &attr);
    if (rc != 0) {
      VORN_TRACE(rc == ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
                 "Rmdirs failed for dir %s, Lookup rpc error %s(%lld) fid %llu.%llu.%llu", name,
                 ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(parent.cid()),
                 static_cast<ull>(parent.cinum()), static_cast<ull>(parent.uniq()));
      return rc;
    }
    // The name itself goes, never what it leads to: a symbolic link is
    // unlinked and a volume link removed, their targets left alone.
    if (attr.filetype == FTVolLink) return Rmdir(parent, n, &fid);
    if (!attr.IsDirectory()) return Unlink(parent, n, &fid);
    rc = RemoveTree(fid, &parent, &n);
    // The name may have been replaced between the look-up and the
    // listing: once more with what it names now.
    if (rc != ErrStale && rc != ErrNoEntry) break;
    DropInode(fid);
  }
  return rc;
}

}  // namespace fs
}  // namespace vorn
