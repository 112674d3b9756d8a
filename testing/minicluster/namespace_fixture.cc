/*
 * Builds directory trees directly in a file server's state from a list of wanted entries. For each
 * item the path is split, the parent directory is walked to from the volume's root, and the
 * parent's owner is copied onto what is made there. The first error ends the run with its code and
 * the item's path in the reply; entries made before it stay, so a caller may find part of its
 * tree. Parents must come earlier in the list than what goes into them.
 */
#include "testing/minicluster/namespace_fixture.h"

#include <string>
#include <vector>

namespace vorn {
namespace minicluster {

namespace {

// The root directory of the named volume (empty: the first one).
int VolumeRoot(const FileServerState& st, const std::string& volume, Fid* root) {
  for (const auto& v : st.Volumes()) {
    if (volume.empty() || v.name == volume) return st.GetRoot(v.root_cid, root);
  }
  return kNoEnt;
}

// Splits "a/b/c" into the parent's components and the last name.
bool SplitPath(const std::string& path, std::vector<std::string>* dirs, std::string* name) {
  dirs->clear();
  size_t start = 0;
  // Empty pieces are dropped, so "/a//b/" gives the parent {a} and the name b. A path of slashes
  // alone, or an empty one, has no name and is refused.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) dirs->push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (dirs->empty()) return false;
  *name = dirs->back();
  dirs->pop_back();
  return true;
}

int MakeOne(FileServerState* st, const Fid& parent, const std::string& name,
            const NamespaceEntry& item, const fs::SetattrMsg& owner, Fid* fid) {
  const Caller root = Caller::Root();
  fs::AttrMsg attr;
  // A copy, so that the mode set for one kind does not touch the owner message shared by the
  // item's numbered entries.
  fs::SetattrMsg s = owner;
  switch (item.kind()) {
    case 1:
      s.set_mode(0644);
      return st->Create(root, parent, name, s, fid, &attr);
    case 2:
      s.set_mode(0755);
      return st->Mkdir(root, parent, name, s, fid, &attr);
    case 3:
      s.set_mode(0777);
      return st->Symlink(root, parent, name, item.target(), s, fid, &attr);
    case 4:
      s.set_mode(0755);
      s.mutable_vol_link_attr()->set_vtype(static_cast<fs::VolLinkAttributeType>(item.vtype()));
      return st->VolLinkAdd(root, parent, name, item.target(), s, fid);
    default:
      return kInval;
  }
}

}  // namespace

int MakeEntries(FileServerState* st, const MakeEntriesRequest& req, MakeEntriesReply* reply) {
  reply->set_status(kOk);
  Fid volroot;
  int rc = VolumeRoot(*st, req.volume(), &volroot);
  if (rc != kOk) {
    reply->set_status(rc);
    reply->set_message("volume " + req.volume());
    return rc;
  }
  for (const NamespaceEntry& item : req.entries()) {
    std::vector<std::string> dirs;
    std::string name;
    if (!SplitPath(item.path(), &dirs, &name) || item.count() > kMaxEntryCount) rc = kInval;
    Fid parent;
    if (rc == kOk) {
      WalkResult w;
      st->Walk(Caller::Root(), volroot, dirs, 0, &w);
      rc = w.status;
      // A walk that stops at a link is not followed further, so a parent path must consist of real
      // directories.
      if (rc == kOk && w.walk_status != kWalkDone) rc = kNotDir;
      if (rc == kOk) parent = w.steps.back().fid;
    }
    fs::SetattrMsg owner;
    fs::AttrMsg pattr;
    if (rc == kOk) rc = st->Getattr(parent, &pattr);
    if (rc == kOk && pattr.filetype() != fs::FTDirectory) rc = kNotDir;
    owner.set_uid(pattr.uid());
    owner.set_gid(pattr.gid());
    Fid fid;
    // Count 0 makes the plain name; count 3 for "f" makes f0, f1 and f2, and count 1 makes f0, not
    // f.
    uint32_t n = item.count() == 0 ? 1 : item.count();
    for (uint32_t i = 0; rc == kOk && i < n; ++i) {
      rc = MakeOne(st, parent, item.count() == 0 ? name : name + std::to_string(i), item, owner,
                   &fid);
    }
    if (rc != kOk) {
      reply->set_status(rc);
      reply->set_message(item.path());
      return rc;
    }
    // A counted item still adds one fid, that of its last entry, which keeps fids in step with the
    // items of the request.
    fid.ToMsg(reply->add_fids());
  }
  return kOk;
}

}  // namespace minicluster
}  // namespace vorn
