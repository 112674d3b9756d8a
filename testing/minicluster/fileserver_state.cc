/*
 * Keeps the whole namespace and file contents of one server in memory: volumes own containers,
 * containers own inodes, and a fid (container, inode number, uniquifier) is looked up afresh on
 * every call. The public operations take mu_ and then work through private helpers that expect it
 * to be held, so raw Inode pointers are good only inside one locked call. New names go through
 * AddEntry, which checks, allocates and links; removals unlink first and free last. A file's bytes
 * live in its own inode, and chunk inodes are only windows onto them, translated by ViewOfLocked
 * for Read and Write.
 */
#include "testing/minicluster/fileserver_state.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <utility>

#include "testing/minicluster/data_pattern.h"

namespace vorn {
namespace minicluster {

namespace {

// The set-user-id and set-group-id bits together; Setattr lets a non-owner with write permission
// clear them.
constexpr uint32_t kSuidSgid = 06000;
constexpr uint32_t kSticky = 01000;
constexpr uint32_t kSetGid = 02000;
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
// The most chunk fids one GetFidMap call returns, whatever count the caller asks for.
constexpr size_t kMaxFidMapRun = 64;

// The values are those of the x, w and r bits within one octal digit of a mode, so Allows can
// shift the right digit down and compare it directly.
enum Want : uint32_t { kWantX = 1, kWantW = 2, kWantR = 4 };

// Zero means that the file is not chunked and all its data belongs to the primary fid. Any other
// size must be a whole multiple of kPrimaryBytes (64 KiB): 256 KiB passes as four of them, 100 KiB
// does not.
bool ValidChunkSize(uint64_t cs) {
  return cs == 0 || (cs >= kPrimaryBytes && cs % kPrimaryBytes == 0);
}

}  // namespace

// Integer keys are written most significant byte first, so that the byte order of a std::map of
// strings is also the numeric order. Key 1 becomes 00 00 00 01 and key 256 becomes 00 00 01 00,
// which sorts after it; with the low byte first, 256 would come before 1 and range scans would
// break. Other key types sort by their raw bytes.
std::string KvKey::SortKey() const {
  std::string k;
  switch (keytype) {
    case 1:
      for (int s = 24; s >= 0; s -= 8) k.push_back(static_cast<char>((u32 >> s) & 0xff));
      return k;
    case 2:
      for (int s = 56; s >= 0; s -= 8) k.push_back(static_cast<char>((u64 >> s) & 0xff));
      return k;
    default:
      return bytes;
  }
}

// One struct serves every kind of object; the fields of other kinds keep their defaults. The
// container's map owns it, and Free destroys it, so a pointer must not be used after Free or after
// mu_ is released.
struct FileServerState::Inode {
  Fid fid;
  Kind kind = Kind::kFile;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  FileTime atime, mtime, ctime;
  uint64_t size = 0;
  // Zero for unchunked files. On a directory it is the default that new entries inherit in
  // AddEntry.
  uint64_t chunk_size = 0;
  bool compress = false;
  uint32_t compression_type = 0;
  bool wire_encrypt = false;
  uint32_t keytype = 0;
  // Separate flags tell an unset value from a zero one; FillAttr reports the subtype and the
  // delete flags only when these are set.
  bool has_subtype = false;
  uint32_t filesubtype = 0;
  bool has_delete_flags = false;
  uint32_t delete_flags = 0;
  // Where the inode is named; null for volume roots, dangling files, chunks.
  Fid parent;
  // The name under parent, set by Link along with the directory's own maps. GetPathForFid builds
  // paths from it without searching any directory.
  std::string name;
  // Directories: name -> (fid, cookie) and cookie -> name.
  std::map<std::string, std::pair<Fid, uint64_t>> entries;
  // Gives listings a stable order. It must change together with entries, which is why only Link
  // and Unlink touch the two maps.
  std::map<uint64_t, std::string> by_cookie;
  uint64_t next_cookie = 3;  // 1 and 2 are "." and ".."
  // Symbolic links (target) and volume links (target volume).
  std::string target;
  uint32_t vtype = 0;
  bool vol_flag4 = false;
  // Marks a volume link made by MountAdd. Remove and VolLinkRemove answer kBusy for it, and
  // MountRemove accepts nothing else.
  bool is_mount = false;
  // Files: the bytes and the chunk fids by chunk index.
  std::unique_ptr<SparseData> data;
  std::map<uint64_t, Fid> chunks;
  // Counts chunk allocations of this file, to spread its chunks over the volume's data containers
  // in turn.
  uint64_t next_alloc = 0;
  // Chunks: their file and index.
  Fid primary;
  // Position of the chunk in its file: the chunk starts at file offset chunk_index * chunk_size,
  // with the size taken from the file, not from the chunk.
  uint64_t chunk_index = 0;
  // Key-value stores, by SortKey.
  std::map<std::string, KvEntry> kv;
  // Dangling files.
  bool dangling = false;
  uint32_t timeout = 0;
  Fid table_fid;
};

// Owns its inodes, keyed by inode number alone. The uniquifier is checked afterwards by Find, so
// at most one generation of a number exists at a time.
struct FileServerState::Container {
  uint32_t cid = 0;
  uint32_t volume_id = 0;
  std::map<uint32_t, std::unique_ptr<Inode>> inodes;
  // Used as a stack: the number freed last is reused first, with a uniquifier that its earlier
  // holder did not have.
  std::vector<std::pair<uint32_t, uint32_t>> free_cinums;  // (cinum, next uniq)
  uint32_t next_cinum = 256;
};

namespace {

// POSIX permission check; uid 0 passes everything except execute on a file
// that nobody may execute.
template <typename I>
bool Allows(const I& ino, const Caller& who, uint32_t want) {
  // The super-user passes for any wanted bits, whatever the mode says.
  if (who.IsRoot()) return true;
  uint32_t bits;
  // Exactly one class of bits applies, and there is no fall through to a wider one. With mode 0077
  // the owner gets 0 and is refused, though everybody else would be let in.
  if (who.uid == ino.uid) {
    bits = (ino.mode >> 6) & 7;
  } else if (who.InGroup(ino.gid)) {
    bits = (ino.mode >> 3) & 7;
  } else {
    bits = ino.mode & 7;
  }
  // All wanted bits must be present: kWantW | kWantX is 3, so a digit of 5 (r-x) gives 1 and
  // fails.
  return (bits & want) == want;
}

// Data access: like NFS servers, the owner may read and write the data of
// its own file whatever the mode says (a file created read-only is still
// written by its creator).
template <typename I>
bool AllowsData(const I& ino, const Caller& who, uint32_t want) {
  return who.uid == ino.uid || Allows(ino, who, want);
}

// For changes that mode bits cannot grant, such as a chunk size or explicit times.
template <typename I>
bool OwnerOrRoot(const I& ino, const Caller& who) {
  return who.IsRoot() || who.uid == ino.uid;
}

// Kinds without a type of their own, such as tablets, are reported as regular files.
uint32_t FileTypeOf(Kind k) {
  switch (k) {
    case Kind::kDir:
      return fs::FTDirectory;
    case Kind::kSymlink:
      return fs::FTSymlink;
    case Kind::kVolLink:
      return fs::FTVolLink;
    case Kind::kKvstore:
      return fs::FTKvstore;
    default:
      return fs::FTRegular;
  }
}

}  // namespace

FileServerState::FileServerState() { mu_.Init(); }

// Gives the inode numbers of each run a different first uniquifier, so that a fid handed out
// before a restart does not match a new inode with the same number. The result is at least 1, also
// for n = 0. mu_ is not taken here, so call this before requests are served.
void FileServerState::SetIncarnation(uint32_t n) {
  // 4095 restarts fit; later ones wrap, which no test comes near.
  first_uniq_ = 1 + (n % 4095) * kUniqsPerIncarnation;
}
FileServerState::~FileServerState() { mu_.Destroy(); }

// ---------------------------------------------------------------------------
// Containers and inodes.

FileServerState::Container* FileServerState::FindContainer(uint32_t cid) {
  auto it = containers_.find(cid);
  return it == containers_.end() ? nullptr : it->second.get();
}

const FileServerState::Container* FileServerState::FindContainer(uint32_t cid) const {
  auto it = containers_.find(cid);
  return it == containers_.end() ? nullptr : it->second.get();
}

// Tells two failures apart: kNotOnNode when this server lacks the container, kStale when the inode
// is gone or its number has been reused under another uniquifier. On failure *ino is left as it
// was. The caller holds mu_.
int FileServerState::Find(const Fid& fid, Inode** ino) {
  Container* c = FindContainer(fid.cid);
  if (c == nullptr) return kNotOnNode;
  auto it = c->inodes.find(fid.cinum);
  if (it == c->inodes.end() || it->second->fid.uniq != fid.uniq) return kStale;
  *ino = it->second.get();
  return kOk;
}

// The cast is sound because the other overload changes nothing. Unlike that one, this overload
// stores null on failure, so callers with a fallback (the ".." cases in Walk and Readdir) must set
// their pointer again.
int FileServerState::Find(const Fid& fid, const Inode** ino) const {
  Inode* p = nullptr;
  int rc = const_cast<FileServerState*>(this)->Find(fid, &p);
  *ino = p;
  return rc;
}

int FileServerState::FindDir(const Fid& fid, Inode** dir) {
  int rc = Find(fid, dir);
  if (rc != kOk) return rc;
  return (*dir)->kind == Kind::kDir ? kOk : kNotDir;
}

int FileServerState::FindDir(const Fid& fid, const Inode** dir) const {
  int rc = Find(fid, dir);
  if (rc != kOk) return rc;
  return (*dir)->kind == Kind::kDir ? kOk : kNotDir;
}

// Returns an inode that has a fid, a kind and times but no name, owner or mode; the caller fills
// those in before releasing mu_. The container keeps ownership of the returned pointer. Only files
// get a data store.
FileServerState::Inode* FileServerState::Allocate(Container* c, Kind kind) {
  uint32_t cinum;
  uint32_t uniq;
  if (!c->free_cinums.empty()) {
    // Reusing an inode number with the next uniquifier makes old fids stale.
    cinum = c->free_cinums.back().first;
    // Free has already advanced this value, so it is used as it stands. If inode 300 was freed
    // with uniquifier 7, the pair here is (300, 8), and a fid that still says 7 gets kStale from
    // Find.
    uniq = c->free_cinums.back().second;
    c->free_cinums.pop_back();
  } else {
    cinum = c->next_cinum++;
    uniq = first_uniq_;
  }
  auto ino = std::make_unique<Inode>();
  ino->fid = Fid(c->cid, cinum, uniq);
  ino->kind = kind;
  FileTime now = FileTime::Now();
  ino->atime = ino->mtime = ino->ctime = now;
  if (kind == Kind::kFile) ino->data = std::make_unique<SparseData>();
  Inode* raw = ino.get();
  c->inodes[cinum] = std::move(ino);
  return raw;
}

// Destroys the inode and, for a file, its chunks. It does not touch directories: the caller
// unlinks the name first, or the entry would point at a stale fid.
void FileServerState::Free(Inode* ino) {
  // Chunks go first because the map that lists them dies with the file. A chunk is not of kind
  // kFile, so the nested Free goes no deeper.
  if (ino->kind == Kind::kFile) FreeFileChunks(ino);
  Container* c = FindContainer(ino->fid.cid);
  assert(c != nullptr);
  // Both values are copied out because the erase below destroys ino.
  uint32_t cinum = ino->fid.cinum;
  uint32_t next_uniq = ino->fid.uniq + 1;
  // A uniquifier of 0xffffffff would wrap to 0; 1 is used instead, so 0 is not given to a reused
  // number.
  if (next_uniq == 0) next_uniq = 1;
  c->inodes.erase(cinum);
  // The root's number is kept out of the reuse list, as GetRoot builds root fids from fixed
  // numbers.
  if (cinum != kRootCinum) c->free_cinums.emplace_back(cinum, next_uniq);
}

// Chunks may sit in other containers than the file, so each is found by its full fid; one that is
// already gone is passed over.
void FileServerState::FreeFileChunks(Inode* file) {
  for (auto& kv : file->chunks) {
    Inode* chunk = nullptr;
    if (Find(kv.second, &chunk) == kOk) Free(chunk);
  }
  file->chunks.clear();
}

// Makes the containers, the root directory and the volume record in one locked step. All checks
// come before the first insertion, so a refused volume leaves nothing behind. Volume id, volume
// name and container ids must all be new to this server.
int FileServerState::CreateVolume(const VolumeSpec& desc) {
  if (desc.name.empty() || desc.id == 0 || desc.root_cid == 0 || !ValidChunkSize(desc.chunk_size)) {
    return kInval;
  }
  port::MutexLock l(&mu_);
  if (volumes_.count(desc.id) || containers_.count(desc.root_cid)) return kExist;
  for (uint32_t cid : desc.data_cids) {
    if (cid == 0 || cid == desc.root_cid || containers_.count(cid)) return kExist;
  }
  for (const auto& v : volumes_) {
    if (v.second.name == desc.name) return kExist;
  }
  auto add = [&](uint32_t cid) {
    auto c = std::make_unique<Container>();
    c->cid = cid;
    c->volume_id = desc.id;
    containers_[cid] = std::move(c);
  };
  add(desc.root_cid);
  for (uint32_t cid : desc.data_cids) add(cid);

  Container* rc = FindContainer(desc.root_cid);
  // The root is built by hand instead of through Allocate because its inode number and uniquifier
  // are fixed. Its data settings become the defaults of everything created below it, since
  // AddEntry copies them from directory to child.
  auto root = std::make_unique<Inode>();
  root->fid = Fid(desc.root_cid, kRootCinum, kRootUniq);
  root->kind = Kind::kDir;
  root->mode = desc.root_mode & 07777;
  root->uid = desc.owner_uid;
  root->gid = desc.owner_gid;
  root->atime = root->mtime = root->ctime = FileTime::Now();
  root->chunk_size = desc.chunk_size;
  root->compress = desc.compress;
  root->compression_type = desc.compression_type;
  root->wire_encrypt = desc.wire_encrypt;
  rc->inodes[kRootCinum] = std::move(root);

  VolumeRecord rec;
  rec.name = desc.name;
  rec.id = desc.id;
  rec.root_cid = desc.root_cid;
  rec.data_cids = desc.data_cids;
  volumes_[desc.id] = rec;
  return kOk;
}

bool FileServerState::HasContainer(uint32_t cid) const {
  port::MutexLock l(&mu_);
  return FindContainer(cid) != nullptr;
}

// Any container of the volume will do, a data container as well as the root one. The record is
// copied, so the caller can use it without the lock.
bool FileServerState::VolumeOfContainer(uint32_t cid, VolumeRecord* out) const {
  port::MutexLock l(&mu_);
  const Container* c = FindContainer(cid);
  if (c == nullptr) return false;
  auto it = volumes_.find(c->volume_id);
  if (it == volumes_.end()) return false;
  *out = it->second;
  return true;
}

std::vector<VolumeRecord> FileServerState::Volumes() const {
  port::MutexLock l(&mu_);
  std::vector<VolumeRecord> out;
  for (const auto& v : volumes_) out.push_back(v.second);
  return out;
}

std::vector<uint32_t> FileServerState::Containers() const {
  port::MutexLock l(&mu_);
  std::vector<uint32_t> out;
  for (const auto& c : containers_) out.push_back(c.first);
  return out;
}

// ---------------------------------------------------------------------------
// Attributes.

const FileServerState::Inode* FileServerState::PrimaryOf(const Inode& ino) const {
  // Anything but a chunk is its own primary. The result is null when a chunk's file no longer
  // exists, and callers must allow for that.
  if (ino.kind != Kind::kChunk) return &ino;
  const Inode* p = nullptr;
  return Find(ino.primary, &p) == kOk ? p : nullptr;
}

// A chunk reports the attributes of its whole file, so a client sees one size and one set of times
// whichever fid it asks about; only primary_fid shows that the fid was a chunk. The caller holds
// mu_.
void FileServerState::FillAttr(const Inode& ino, fs::AttrMsg* attr) const {
  attr->Clear();
  const Inode* src = PrimaryOf(ino);
  // If the file is gone, the chunk's own owner, group and mode stand in for the file's.
  if (src == nullptr) src = &ino;
  attr->set_filetype(static_cast<fs::FileType>(FileTypeOf(src->kind)));
  attr->set_mode(src->mode);
  attr->set_uid(src->uid);
  attr->set_gid(src->gid);
  uint64_t size = src->size;
  // A directory's size is its number of entries, without "." and "..", and a symbolic link's is
  // the length of its target.
  if (src->kind == Kind::kDir) size = src->entries.size();
  if (src->kind == Kind::kSymlink) size = src->target.size();
  attr->set_filesize(size);
  attr->set_nblocks(src->data ? src->data->PageCount() : 0);
  attr->set_compress(src->compress);
  attr->set_chunksize(src->chunk_size);
  src->atime.ToMsg(attr->mutable_atime());
  src->mtime.ToMsg(attr->mutable_mtime());
  src->ctime.ToMsg(attr->mutable_ctime());
  attr->set_replication(1);
  attr->set_compression_type(src->compression_type);
  attr->set_wire_encrypt(src->wire_encrypt);
  if (src->kind == Kind::kKvstore) attr->set_keytype(static_cast<fs::FSKeyType>(src->keytype));
  if (src->kind == Kind::kVolLink) {
    attr->set_vol_link_target(src->target);
    attr->mutable_vol_link_attr()->set_vtype(static_cast<fs::VolLinkAttributeType>(src->vtype));
    if (src->vol_flag4) attr->mutable_vol_link_attr()->set_opt_flag_4(true);
  }
  // Values outside the enum are left out of the reply instead of being cast to it.
  if (src->has_subtype && fs::FileSubType_IsValid(src->filesubtype)) {
    attr->set_filesubtype(static_cast<fs::FileSubType>(src->filesubtype));
  }
  if (src->has_delete_flags && fs::DeleteFlagsType_IsValid(src->delete_flags)) {
    attr->set_delete_flags(static_cast<fs::DeleteFlagsType>(src->delete_flags));
  }
  if (ino.kind == Kind::kChunk) ino.primary.ToMsg(attr->mutable_primary_fid());
}

int FileServerState::Getattr(const Fid& fid, fs::AttrMsg* attr) const {
  port::MutexLock l(&mu_);
  const Inode* ino = nullptr;
  int rc = Find(fid, &ino);
  if (rc != kOk) return rc;
  FillAttr(*ino, attr);
  return kOk;
}

// Growing a file only moves its size; no chunk is made for the new range. Shrinking also cuts the
// data and frees chunks, whose fids then become stale. The inode must be of kind kFile, which
// Setattr checks before calling.
int FileServerState::TruncateFile(Inode* file, uint64_t size) {
  if (size < file->size) {
    file->data->Truncate(size);
    // Chunks that hold no byte below the new size lose their storage.
    for (auto it = file->chunks.begin(); it != file->chunks.end();) {
      // The first 64 KiB belong to the primary fid, so chunk 0 starts at 64 KiB for this test.
      // With 256 KiB chunks and a new size of 300 KiB, chunk 1 starts at 256 KiB and stays, while
      // chunk 2 starts at 512 KiB and is freed.
      uint64_t start = std::max(it->first * file->chunk_size, kPrimaryBytes);
      if (start >= size) {
        Inode* chunk = nullptr;
        if (Find(it->second, &chunk) == kOk) Free(chunk);
        it = file->chunks.erase(it);
      } else {
        ++it;
      }
    }
  }
  file->size = size;
  return kOk;
}

// Works in two passes under one lock, first every permission and value check, then the changes. A
// new attribute needs its check in the first pass, or a refusal could leave the inode half
// changed. Chunk fids are refused; attributes belong to the primary.
int FileServerState::Setattr(const Caller& who, const Fid& fid, const fs::SetattrMsg& s,
                             fs::AttrMsg* attr) {
  port::MutexLock l(&mu_);
  Inode* ino = nullptr;
  int rc = Find(fid, &ino);
  if (rc != kOk) return rc;
  if (ino->kind == Kind::kChunk) return kInval;
  const bool owner = OwnerOrRoot(*ino, who);

  // Check everything first, so that a refused change changes nothing.
  if (s.has_mode() && !owner) {
    // Anyone who may write the file may drop its set-id bits (a write does).
    uint32_t want = s.mode() & 07777;
    // For example, on a file with mode 06775 a group member may set 0775, because that is the old
    // mode without the set-id bits and the group may write. Any other mode from a non-owner gives
    // kPerm.
    if (want != (ino->mode & ~kSuidSgid) || !Allows(*ino, who, kWantW)) return kPerm;
  }
  // Only the super-user gives a file away; an owner may merely repeat its own uid. The group is
  // looser: an owner may choose any group it belongs to.
  if (s.has_uid() && !(who.IsRoot() || (who.uid == ino->uid && s.uid() == ino->uid))) return kPerm;
  if (s.has_gid() && !(who.IsRoot() || (who.uid == ino->uid && who.InGroup(s.gid())))) return kPerm;
  const bool explicit_times = s.has_atime() || s.has_mtime();
  if (explicit_times && !owner) return kPerm;
  // Setting mtime to the server's present time needs only write permission, as a write would have
  // the same effect. A time chosen by the client needs the owner.
  if (s.use_server_mtime() && !owner && !Allows(*ino, who, kWantW)) return kAccess;
  if (s.has_filesize()) {
    if (ino->kind == Kind::kDir) return kIsDir;
    if (ino->kind != Kind::kFile) return kInval;
    if (!AllowsData(*ino, who, kWantW)) return kAccess;
  }
  if (s.has_chunksize()) {
    if (!owner) return kPerm;
    if (!ValidChunkSize(s.chunksize())) return kInval;
    // A chunk size fixes which byte range each chunk index stands for, so it cannot change once
    // the file has data or chunks. Sending the present size again is accepted, and a directory may
    // change at will because its value is only a default for new entries.
    if (ino->kind == Kind::kFile && (ino->size != 0 || !ino->chunks.empty()) &&
        s.chunksize() != ino->chunk_size) {
      return kInval;
    }
    if (ino->kind != Kind::kFile && ino->kind != Kind::kDir) return kInval;
  }
  if ((s.has_compress() || s.has_compression_type() || s.has_wire_encrypt()) && !owner)
    return kPerm;
  if (s.has_compression_type() && s.compression_type() > 3) return kInval;

  bool changed = false;
  if (s.has_mode()) {
    ino->mode = s.mode() & 07777;
    changed = true;
  }
  if (s.has_uid()) {
    ino->uid = s.uid();
    changed = true;
  }
  if (s.has_gid()) {
    ino->gid = s.gid();
    changed = true;
  }
  // Read once, so that all server-set times of one request are equal.
  FileTime now = FileTime::Now();
  if (s.has_atime()) {
    ino->atime = FileTime::FromMsg(s.atime());
    changed = true;
  } else if (s.use_server_atime()) {
    ino->atime = now;
    changed = true;
  }
  if (s.has_mtime()) {
    ino->mtime = FileTime::FromMsg(s.mtime());
    changed = true;
  } else if (s.use_server_mtime()) {
    ino->mtime = now;
    changed = true;
  }
  if (s.has_filesize()) {
    TruncateFile(ino, s.filesize());
    ino->mtime = now;
    changed = true;
  }
  if (s.has_chunksize()) {
    ino->chunk_size = s.chunksize();
    changed = true;
  }
  if (s.has_compress()) {
    ino->compress = s.compress();
    changed = true;
  }
  if (s.has_compression_type()) {
    ino->compression_type = s.compression_type();
    changed = true;
  }
  if (s.has_wire_encrypt()) {
    ino->wire_encrypt = s.wire_encrypt();
    changed = true;
  }
  // A ctime from the request wins; otherwise it moves only when something changed and the client
  // asked for the server's time.
  if (s.has_ctime()) {
    ino->ctime = FileTime::FromMsg(s.ctime());
  } else if (changed && s.use_server_ctime()) {
    ino->ctime = now;
  }
  if (attr != nullptr) FillAttr(*ino, attr);
  return kOk;
}

// ---------------------------------------------------------------------------
// Path walks.

void FileServerState::Walk(const Caller& who, const Fid& start,
                           const std::vector<std::string>& components, size_t max_components,
                           WalkResult* result) const {
  // The lock is held for the whole walk, so all steps describe the namespace at one moment. Steps
  // resolved before a failure stay in the result.
  port::MutexLock l(&mu_);
  result->status = kOk;
  result->walk_status = kWalkDone;
  result->steps.clear();
  const Inode* cur = nullptr;
  int rc = Find(start, &cur);
  if (rc != kOk) {
    result->status = rc;
    return;
  }
  // An empty path is walked as ".", so the caller still gets the start's fid and attributes as one
  // step, and the start must be a directory it can search.
  static const std::vector<std::string> kDot{"."};
  const std::vector<std::string>& comps = components.empty() ? kDot : components;
  for (size_t i = 0; i < comps.size(); ++i) {
    // Zero means no limit. With three components and a limit of two, two steps are returned with
    // kWalkPartial, and the caller can go on from the last fid.
    if (max_components != 0 && i == max_components) {
      result->walk_status = kWalkPartial;
      return;
    }
    // Tested before each component, not after the last, so a path may end at a file but cannot
    // pass through one.
    if (cur->kind != Kind::kDir) {
      result->status = kNotDir;
      return;
    }
    if (!Allows(*cur, who, kWantX)) {
      result->status = kAccess;
      return;
    }
    const std::string& name = comps[i];
    const Inode* next = nullptr;
    // No entry can hold these bytes; a client that sends them has split
    // its path wrongly.
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      result->status = kInval;
      return;
    }
    if (name == ".") {
      next = cur;
    } else if (name == "..") {
      // At a volume's root, which has no parent, ".." stays where it is. The same holds if the
      // parent cannot be found.
      next = cur;
      if (!cur->parent.IsNull() && Find(cur->parent, &next) != kOk) next = cur;
    } else {
      auto it = cur->entries.find(name);
      if (it == cur->entries.end() || Find(it->second.first, &next) != kOk) {
        result->status = kNoEnt;
        result->walk_status = kWalkNoEntry;
        return;
      }
    }
    WalkStep step;
    step.fid = next->fid;
    FillAttr(*next, &step.attr);
    result->steps.push_back(std::move(step));
    // Links are not followed here, even in the middle of a path. The link is the last step, and
    // its attributes tell the caller what it is; the walk status tells the caller to resolve it
    // and continue.
    if (next->kind == Kind::kSymlink) {
      result->walk_status = kWalkAtSymlink;
      return;
    }
    if (next->kind == Kind::kVolLink) {
      result->walk_status = kWalkAtVolLink;
      return;
    }
    cur = next;
  }
}

// ---------------------------------------------------------------------------
// New entries.

int FileServerState::CheckNewName(const Caller& who, const Inode& dir,
                                  const std::string& name) const {
  // "." and ".." are not stored in entries, so they are refused as new names along with anything
  // holding a slash or a zero byte. The length limit is checked before the permissions on the
  // directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return kInval;
  }
  if (name.size() > kMaxNameLen) return kNameTooLong;
  if (!Allows(dir, who, kWantW | kWantX)) return kAccess;
  return kOk;
}

// The name must be free in the directory: overwriting an entry would leave its old cookie behind
// in by_cookie. Cookies only grow and are not reused, so a new entry comes after every existing
// one in a listing.
void FileServerState::Link(Inode* dir, const std::string& name, Inode* child) {
  uint64_t cookie = dir->next_cookie++;
  dir->entries[name] = std::make_pair(child->fid, cookie);
  dir->by_cookie[cookie] = name;
  child->parent = dir->fid;
  child->name = name;
  FileTime now = FileTime::Now();
  dir->mtime = dir->ctime = now;
}

// Removes the name only. The child keeps its parent and name fields, so the caller must free it,
// link it elsewhere or clear them. The caller holds mu_.
void FileServerState::Unlink(Inode* dir, const std::string& name) {
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) return;
  dir->by_cookie.erase(it->second.second);
  dir->entries.erase(it);
  FileTime now = FileTime::Now();
  dir->mtime = dir->ctime = now;
}

// Common path of everything created under a name. All refusals come before Allocate, so a failed
// call leaves no stray inode. On success the caller adds what its kind needs while still holding
// mu_. When the name is taken, the result is kExist and the optional outputs describe the object
// already there.
int FileServerState::AddEntry(const Caller& who, const Fid& parent, const std::string& name,
                              Kind kind, const fs::SetattrMsg& s, Inode** made,
                              fs::AttrMsg* existing_attr, Fid* existing_fid) {
  Inode* dir = nullptr;
  int rc = FindDir(parent, &dir);
  if (rc != kOk) return rc;
  rc = CheckNewName(who, *dir, name);
  if (rc != kOk) return rc;
  auto it = dir->entries.find(name);
  if (it != dir->entries.end()) {
    Inode* old = nullptr;
    if (Find(it->second.first, &old) == kOk) {
      if (existing_fid != nullptr) *existing_fid = old->fid;
      if (existing_attr != nullptr) FillAttr(*old, existing_attr);
    }
    return kExist;
  }
  if (s.has_chunksize() && !ValidChunkSize(s.chunksize())) return kInval;
  if (s.has_compression_type() && s.compression_type() > 3) return kInval;

  // A new entry lives in its parent's container, so a directory and its children always share one.
  // LinkExisting and Rename keep to this by answering kXDev.
  Container* c = FindContainer(parent.cid);
  Inode* ino = Allocate(c, kind);
  // The owner is the caller; the super-user may name another owner, and a
  // member of a group may give the new object that group.
  ino->uid = (s.has_uid() && (who.IsRoot() || s.uid() == who.uid)) ? s.uid() : who.uid;
  // The first match decides: a group from the request that the caller may use, then the
  // directory's group if it is set-group-id, then the caller's primary group. A requested group
  // that is not allowed is ignored, not refused.
  if (s.has_gid() && (who.IsRoot() || who.InGroup(s.gid()))) {
    ino->gid = s.gid();
  } else if (dir->mode & kSetGid) {
    ino->gid = dir->gid;
  } else {
    ino->gid = who.PrimaryGid();
  }
  uint32_t default_mode = kind == Kind::kDir ? 0755 : 0644;
  ino->mode = (s.has_mode() ? s.mode() : default_mode) & 07777;
  // Subdirectories take over the set-group-id bit, so the directory's group carries on down the
  // whole tree.
  if (kind == Kind::kDir && (dir->mode & kSetGid)) ino->mode |= kSetGid;
  if (s.has_atime()) ino->atime = FileTime::FromMsg(s.atime());
  if (s.has_mtime()) ino->mtime = FileTime::FromMsg(s.mtime());
  // Data settings come from the request, else from the parent directory.
  ino->chunk_size = s.has_chunksize() ? s.chunksize() : dir->chunk_size;
  ino->compress = s.has_compress() ? s.compress() : dir->compress;
  ino->compression_type = s.has_compression_type() ? s.compression_type() : dir->compression_type;
  ino->wire_encrypt = s.has_wire_encrypt() ? s.wire_encrypt() : dir->wire_encrypt;
  Link(dir, name, ino);
  *made = ino;
  return kOk;
}

int FileServerState::Create(const Caller& who, const Fid& parent, const std::string& name,
                            const fs::SetattrMsg& sattr, Fid* fid, fs::AttrMsg* attr) {
  port::MutexLock l(&mu_);
  Inode* ino = nullptr;
  // attr and fid are passed in as the outputs for an existing object too, so on kExist they
  // describe the file that holds the name.
  int rc = AddEntry(who, parent, name, Kind::kFile, sattr, &ino, attr, fid);
  if (rc != kOk) return rc;
  *fid = ino->fid;
  FillAttr(*ino, attr);
  return kOk;
}

int FileServerState::Mkdir(const Caller& who, const Fid& parent, const std::string& name,
                           const fs::SetattrMsg& sattr, Fid* fid, fs::AttrMsg* attr) {
  port::MutexLock l(&mu_);
  fs::SetattrMsg s = sattr;
  // Directories carry no times from the request: they are made now.
  s.clear_atime();
  s.clear_mtime();
  Inode* ino = nullptr;
  int rc = AddEntry(who, parent, name, Kind::kDir, s, &ino, attr, fid);
  if (rc != kOk) return rc;
  *fid = ino->fid;
  FillAttr(*ino, attr);
  return kOk;
}

int FileServerState::Symlink(const Caller& who, const Fid& parent, const std::string& name,
                             const std::string& target, const fs::SetattrMsg& sattr, Fid* fid,
                             fs::AttrMsg* attr) {
  if (target.empty()) return kNoEnt;
  if (target.size() > kMaxLinkTargetLen) return kNameTooLong;
  port::MutexLock l(&mu_);
  // Works on a copy because the mode is forced and the request itself is const.
  fs::SetattrMsg s = sattr;
  s.set_mode(0777);  // the permissions of a link are never used
  s.clear_chunksize();
  Inode* ino = nullptr;
  int rc = AddEntry(who, parent, name, Kind::kSymlink, s, &ino, attr, fid);
  if (rc != kOk) return rc;
  ino->target = target;
  *fid = ino->fid;
  if (attr != nullptr) FillAttr(*ino, attr);
  return kOk;
}

int FileServerState::Readlink(const Caller& who, const Fid& fid, std::string* target) const {
  (void)who;
  port::MutexLock l(&mu_);
  const Inode* ino = nullptr;
  int rc = Find(fid, &ino);
  if (rc != kOk) return rc;
  if (ino->kind != Kind::kSymlink) return kInval;
  *target = ino->target;
  return kOk;
}

int FileServerState::CreateKvstore(const Caller& who, const Fid& parent, const std::string& name,
                                   const fs::SetattrMsg& sattr, Fid* fid, fs::AttrMsg* attr) {
  if (sattr.has_keytype() && sattr.keytype() > 3) return kInval;
  port::MutexLock l(&mu_);
  fs::SetattrMsg s = sattr;
  s.clear_chunksize();
  Inode* ino = nullptr;
  int rc = AddEntry(who, parent, name, Kind::kKvstore, s, &ino, attr, fid);
  if (rc != kOk) return rc;
  ino->keytype = sattr.keytype();
  // AddEntry has filled in the directory's chunk size, as the request's was cleared. A store has
  // no chunks, so it is set back to 0.
  ino->chunk_size = 0;
  *fid = ino->fid;
  if (attr != nullptr) FillAttr(*ino, attr);
  return kOk;
}

// Makes a file without a name, which LinkExisting can enter into a directory later. There is no
// directory to inherit from, so missing settings fall back to mode 0666, no chunks and no
// compression. The owner and group rules are those of AddEntry, without the set-group-id case.
int FileServerState::CreateDangling(const Caller& who, uint32_t cid, const fs::SetattrMsg& s,
                                    uint32_t timeout, uint32_t filesubtype, uint32_t delete_flags,
                                    const Fid& table_fid, Fid* fid, fs::AttrMsg* attr) {
  if (s.has_chunksize() && !ValidChunkSize(s.chunksize())) return kInval;
  if (s.has_compression_type() && s.compression_type() > 3) return kInval;
  port::MutexLock l(&mu_);
  Container* c = FindContainer(cid);
  if (c == nullptr) return kNotOnNode;
  Inode* ino = Allocate(c, Kind::kFile);
  ino->uid = (s.has_uid() && (who.IsRoot() || s.uid() == who.uid)) ? s.uid() : who.uid;
  ino->gid = (s.has_gid() && (who.IsRoot() || who.InGroup(s.gid()))) ? s.gid() : who.PrimaryGid();
  ino->mode = (s.has_mode() ? s.mode() : 0666) & 07777;
  ino->chunk_size = s.has_chunksize() ? s.chunksize() : 0;
  ino->compress = s.compress();
  ino->compression_type = s.compression_type();
  // Unless the request says otherwise, a table's dangling file is
  // encrypted on the wire as the table is, as a file takes its directory's.
  const Inode* table = nullptr;
  const bool tableEncrypts = Find(table_fid, &table) == kOk && table->wire_encrypt;
  ino->wire_encrypt = s.has_wire_encrypt() ? s.wire_encrypt() : tableEncrypts;
  ino->has_subtype = true;
  ino->filesubtype = filesubtype;
  ino->has_delete_flags = true;
  ino->delete_flags = delete_flags;
  ino->dangling = true;
  ino->timeout = timeout;
  ino->table_fid = table_fid;
  *fid = ino->fid;
  if (attr != nullptr) FillAttr(*ino, attr);
  return kOk;
}

int FileServerState::CreateTable(const Caller& who, const Fid& parent, const std::string& name,
                                 const fs::SetattrMsg& sattr, bool link, Fid* fid,
                                 fs::AttrMsg* attr) {
  port::MutexLock l(&mu_);
  fs::SetattrMsg s = sattr;
  s.clear_chunksize();
  Inode* ino = nullptr;
  int rc = AddEntry(who, parent, name, Kind::kKvstore, s, &ino, attr, fid);
  if (rc != kOk) return rc;
  ino->chunk_size = 0;
  ino->has_subtype = true;
  ino->filesubtype = fs::FSTTable;
  // AddEntry has linked the table already, which gave it the full name and permission checks.
  // Taking the name out again and clearing parent leaves an inode that LinkExisting accepts.
  if (!link) {
    // The name was only checked: a directory connect enters it later.
    Inode* dir = nullptr;
    if (FindDir(parent, &dir) == kOk) Unlink(dir, name);
    ino->parent = Fid();
    ino->name.clear();
  }
  *fid = ino->fid;
  if (attr != nullptr) FillAttr(*ino, attr);
  return kOk;
}

// The tablet goes into the table's container and takes its owner and group. A fid that exists but
// is no table is answered with kStale, like one that does not exist.
int FileServerState::AllocateTablet(const Fid& table, Fid* fid) {
  port::MutexLock l(&mu_);
  Inode* t = nullptr;
  int rc = Find(table, &t);
  if (rc != kOk) return rc;
  if (t->kind != Kind::kKvstore || !t->has_subtype || t->filesubtype != fs::FSTTable) return kStale;
  Inode* tablet = Allocate(FindContainer(table.cid), Kind::kTablet);
  tablet->table_fid = table;
  tablet->uid = t->uid;
  tablet->gid = t->gid;
  *fid = tablet->fid;
  return kOk;
}

int FileServerState::LinkExisting(const Caller& who, const Fid& parent, const std::string& name,
                                  const Fid& child_fid) {
  port::MutexLock l(&mu_);
  Inode* dir = nullptr;
  int rc = FindDir(parent, &dir);
  if (rc != kOk) return rc;
  // Entries must share the directory's container, and nothing is moved between containers, so a
  // child from elsewhere is refused.
  if (child_fid.cid != parent.cid) return kXDev;
  Inode* child = nullptr;
  rc = Find(child_fid, &child);
  if (rc != kOk) return rc;
  // Only objects without a name qualify, which keeps every inode under at most one directory. A
  // file must also still be dangling; tables made without a link have no such mark, so for them
  // the empty parent is enough.
  if ((child->kind != Kind::kFile && child->kind != Kind::kKvstore) || !child->parent.IsNull() ||
      (child->kind == Kind::kFile && !child->dangling)) {
    return kInval;
  }
  rc = CheckNewName(who, *dir, name);
  if (rc != kOk) return rc;
  if (dir->entries.count(name)) return kExist;
  // GetPathForFid answers kNoEnt while this is set, so it is cleared when the file gets a name.
  child->dangling = false;
  Link(dir, name, child);
  return kOk;
}

// ---------------------------------------------------------------------------
// Removal and renaming.

int FileServerState::Remove(const Caller& who, const Fid& parent, const std::string& name,
                            bool dir_wanted) {
  port::MutexLock l(&mu_);
  Inode* dir = nullptr;
  int rc = FindDir(parent, &dir);
  if (rc != kOk) return rc;
  // These names are not stored as entries, so they are answered here: unlink gives kIsDir, rmdir
  // gives kInval for "." and kNotEmpty for "..".
  if (name == "." || name == "..") {
    if (!dir_wanted) return kIsDir;
    return name == "." ? kInval : kNotEmpty;
  }
  if (name.empty() || name.find('/') != std::string::npos) return kInval;
  if (!Allows(*dir, who, kWantW | kWantX)) return kAccess;
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) return kNoEnt;
  Inode* child = nullptr;
  rc = Find(it->second.first, &child);
  if (rc != kOk) return kNoEnt;
  // In a sticky directory, write permission is not enough: the caller must be the super-user or
  // own the directory or the object. In a directory of mode 01777 owned by uid 0, user 500 cannot
  // remove a file of user 600.
  if ((dir->mode & kSticky) && !who.IsRoot() && who.uid != dir->uid && who.uid != child->uid)
    return kPerm;
  if (dir_wanted) {
    // A volume link looks like a directory to clients (they see the linked
    // volume's root), so rmdir takes the link itself; the volume stays.
    if (child->kind == Kind::kVolLink) {
      if (child->is_mount) return kBusy;
    } else if (child->kind != Kind::kDir) {
      return kNotDir;
    } else if (!child->entries.empty()) {
      return kNotEmpty;
    }
  } else {
    if (child->kind == Kind::kDir) return kIsDir;
    if (child->kind == Kind::kVolLink && child->is_mount) return kBusy;
  }
  // The name goes first, because Free destroys the child and does not clean up the directory.
  Unlink(dir, name);
  Free(child);
  return kOk;
}

int FileServerState::Unlink(const Caller& who, const Fid& parent, const std::string& name) {
  return Remove(who, parent, name, false);
}

int FileServerState::Rmdir(const Caller& who, const Fid& parent, const std::string& name) {
  return Remove(who, parent, name, true);
}

// Follows parent fields up from node; a node counts as its own ancestor, which also covers
// renaming a directory into itself.
bool FileServerState::IsAncestor(const Inode& a, const Inode& node) const {
  const Inode* cur = &node;
  for (int depth = 0; depth < 100000; ++depth) {
    if (cur->fid == a.fid) return true;
    if (cur->parent.IsNull()) return false;
    const Inode* up = nullptr;
    if (Find(cur->parent, &up) != kOk) return false;
    cur = up;
  }
  return true;  // a cycle would be a bug; refuse the rename
}

int FileServerState::Rename(const Caller& who, const Fid& src_dir, const std::string& src_name,
                            const Fid& dst_dir, const std::string& dst_name, fs::AttrMsg* src_attr,
                            fs::AttrMsg* dst_attr) {
  port::MutexLock l(&mu_);
  Inode* sdir = nullptr;
  Inode* ddir = nullptr;
  // The destination is looked up first, so a server without that container answers kNotOnNode
  // whatever the source is.
  int rc = FindDir(dst_dir, &ddir);
  if (rc != kOk) return rc;
  // A rename goes to the destination's server; it moves nothing between
  // containers.
  if (src_dir.cid != dst_dir.cid) return kXDev;
  rc = FindDir(src_dir, &sdir);
  if (rc != kOk) return rc;
  if (src_name.empty() || src_name == "." || src_name == ".." ||
      src_name.find('/') != std::string::npos) {
    return kInval;
  }
  if (dst_name.empty() || dst_name == "." || dst_name == ".." ||
      dst_name.find('/') != std::string::npos || dst_name.find('\0') != std::string::npos) {
    return kInval;
  }
  if (dst_name.size() > kMaxNameLen) return kNameTooLong;
  if (!Allows(*sdir, who, kWantW | kWantX) || !Allows(*ddir, who, kWantW | kWantX)) return kAccess;
  auto sit = sdir->entries.find(src_name);
  if (sit == sdir->entries.end()) return kNoEnt;
  Inode* child = nullptr;
  if (Find(sit->second.first, &child) != kOk) return kNoEnt;
  if ((sdir->mode & kSticky) && !who.IsRoot() && who.uid != sdir->uid && who.uid != child->uid)
    return kPerm;

  Inode* victim = nullptr;
  auto dit = ddir->entries.find(dst_name);
  if (dit != ddir->entries.end() && Find(dit->second.first, &victim) == kOk) {
    // An inode has only one name, so source and destination are the same entry. Going on would
    // free the object as the victim and then link it again.
    if (victim == child) {
      FillAttr(*sdir, src_attr);
      FillAttr(*ddir, dst_attr);
      return kOk;
    }
    // A directory may replace only an empty directory, and a directory cannot be replaced by
    // anything else.
    if (child->kind == Kind::kDir) {
      if (victim->kind != Kind::kDir) return kNotDir;
      if (!victim->entries.empty()) return kNotEmpty;
    } else if (victim->kind == Kind::kDir) {
      return kIsDir;
    }
    if (victim->kind == Kind::kVolLink && victim->is_mount) return kBusy;
    if ((ddir->mode & kSticky) && !who.IsRoot() && who.uid != ddir->uid && who.uid != victim->uid) {
      return kPerm;
    }
  }
  // Renaming /a to /a/b/c would cut the subtree off from the root and close a cycle of parents.
  // This is the last check; nothing has been changed before it.
  if (child->kind == Kind::kDir && IsAncestor(*child, *ddir)) return kInval;

  if (victim != nullptr) {
    Unlink(ddir, dst_name);
    Free(victim);
  }
  // Link sets the child's parent and name anew and gives it a fresh cookie. A listing that is
  // under way may therefore show a renamed entry a second time, at its new place.
  Unlink(sdir, src_name);
  Link(ddir, dst_name, child);
  child->ctime = FileTime::Now();
  FillAttr(*sdir, src_attr);
  FillAttr(*ddir, dst_attr);
  return kOk;
}

// ---------------------------------------------------------------------------
// Listing.

int FileServerState::Readdir(const Caller& who, const Fid& dir_fid, uint64_t cookie,
                             size_t max_entries, size_t max_bytes,
                             std::vector<DirListEntry>* entries, bool* eod) const {
  port::MutexLock l(&mu_);
  entries->clear();
  *eod = false;
  const Inode* dir = nullptr;
  int rc = FindDir(dir_fid, &dir);
  if (rc != kOk) return rc;
  if (!Allows(*dir, who, kWantR)) return kAccess;
  // A limit of zero is raised to one, so that each call can move forward.
  if (max_entries == 0) max_entries = 1;
  size_t bytes = 0;
  // Charges 24 bytes plus the name for an entry, but lets the first through whatever max_bytes
  // says, or a small limit would stall the caller. With max_bytes 60, "." costs 25 and ".." 26,
  // making 51; "abc" would add 27 and is left for the next call, with eod still false.
  auto room = [&](const std::string& name) {
    size_t cost = 24 + name.size();
    if (entries->size() >= max_entries) return false;
    if (!entries->empty() && bytes + cost > max_bytes) return false;
    bytes += cost;
    return true;
  };
  auto add = [&](const std::string& name, const Inode& ino, uint64_t c) {
    DirListEntry e;
    e.name = name;
    e.fid = ino.fid;
    e.cookie = c;
    FillAttr(ino, &e.attr);
    entries->push_back(std::move(e));
  };
  // The cookie is that of the last entry the caller has, and 0 starts from the beginning. Since
  // "." and ".." are not stored, they are made up here with the reserved cookies 1 and 2.
  if (cookie < 1) {
    if (!room(".")) return kOk;
    add(".", *dir, 1);
  }
  if (cookie < 2) {
    if (!room("..")) return kOk;
    const Inode* up = dir;
    if (!dir->parent.IsNull() && Find(dir->parent, &up) != kOk) up = dir;
    add("..", *up, 2);
  }
  // Finds the first cookie greater than the given one, so it works even if the entry that had this
  // cookie has been removed since the last call.
  for (auto it = dir->by_cookie.upper_bound(std::max<uint64_t>(cookie, 2));
       it != dir->by_cookie.end(); ++it) {
    if (!room(it->second)) return kOk;
    const Inode* child = nullptr;
    auto e = dir->entries.find(it->second);
    if (e == dir->entries.end() || Find(e->second.first, &child) != kOk) continue;
    add(it->second, *child, it->first);
  }
  *eod = true;
  return kOk;
}

// ---------------------------------------------------------------------------
// Volume links and mount points.

int FileServerState::VolLinkAdd(const Caller& who, const Fid& parent, const std::string& name,
                                const std::string& volume, const fs::SetattrMsg& sattr, Fid* fid) {
  // Only an empty volume name is refused; whether the volume exists is not checked here.
  if (volume.empty()) return kInval;
  port::MutexLock l(&mu_);
  fs::SetattrMsg s = sattr;
  s.clear_chunksize();
  Inode* ino = nullptr;
  int rc = AddEntry(who, parent, name, Kind::kVolLink, s, &ino, nullptr, fid);
  if (rc != kOk) return rc;
  ino->target = volume;
  ino->vtype = sattr.vol_link_attr().vtype();
  ino->vol_flag4 = sattr.vol_link_attr().opt_flag_4();
  *fid = ino->fid;
  return kOk;
}

int FileServerState::VolLinkRemove(const Caller& who, const Fid& parent, const std::string& name) {
  {
    port::MutexLock l(&mu_);
    const Inode* dir = nullptr;
    int rc = FindDir(parent, &dir);
    if (rc != kOk) return rc;
    auto it = dir->entries.find(name);
    if (it == dir->entries.end()) return kNoEnt;
    const Inode* child = nullptr;
    if (Find(it->second.first, &child) != kOk) return kNoEnt;
    if (child->kind != Kind::kVolLink) return kInval;
    if (child->is_mount) return kBusy;
  }
  // Remove takes mu_ itself, so the block above ends, and frees the lock, before this call.
  return Remove(who, parent, name, false);
}

int FileServerState::MountAdd(const Caller& who, const Fid& parent, const std::string& name,
                              const std::string& volume, const fs::SetattrMsg& sattr, Fid* fid) {
  if (volume.empty()) return kInval;
  port::MutexLock l(&mu_);
  fs::SetattrMsg s = sattr;
  s.clear_chunksize();
  Inode* ino = nullptr;
  int rc = AddEntry(who, parent, name, Kind::kVolLink, s, &ino, nullptr, fid);
  if (rc != kOk) return rc;
  ino->target = volume;
  // A mount point is a writable volume link with is_mount set, whatever link type the request
  // carries. That mark keeps ordinary unlink and rmdir from taking it away.
  ino->vtype = fs::VolLinkWriteable;
  ino->is_mount = true;
  *fid = ino->fid;
  return kOk;
}

// The counterpart of MountAdd. The volume name is copied out before the link is freed, so the
// caller learns which volume was mounted there.
int FileServerState::MountRemove(const Caller& who, const Fid& parent, const std::string& name,
                                 std::string* volume) {
  port::MutexLock l(&mu_);
  Inode* dir = nullptr;
  int rc = FindDir(parent, &dir);
  if (rc != kOk) return rc;
  if (!Allows(*dir, who, kWantW | kWantX)) return kAccess;
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) return kNoEnt;
  Inode* child = nullptr;
  if (Find(it->second.first, &child) != kOk) return kNoEnt;
  if (child->kind != Kind::kVolLink || !child->is_mount) return kInval;
  *volume = child->target;
  Unlink(dir, name);
  Free(child);
  return kOk;
}

// Removes a mount point by fid and without a permission check. A fid that is stale or names
// something else is ignored, so a repeated call does no harm.
void FileServerState::DropMountPoint(const Fid& fid) {
  port::MutexLock l(&mu_);
  Inode* child = nullptr;
  if (Find(fid, &child) != kOk || !child->is_mount) return;
  Inode* dir = nullptr;
  // The name passed here is the child's own string, so the child must still exist while its entry
  // is removed; Free has to come second.
  if (Find(child->parent, &dir) == kOk) Unlink(dir, child->name);
  Free(child);
}

int FileServerState::GetPathForFid(const Fid& fid, const std::string& root_volume,
                                   std::string* path, uint32_t* volume_id) const {
  port::MutexLock l(&mu_);
  const Inode* ino = nullptr;
  int rc = Find(fid, &ino);
  if (rc != kOk) return rc;
  // A chunk has no name, so the path is that of its file.
  if (ino->kind == Kind::kChunk) {
    rc = Find(ino->primary, &ino);
    if (rc != kOk) return rc;
  }
  const Container* c = FindContainer(ino->fid.cid);
  auto vit = volumes_.find(c->volume_id);
  if (vit == volumes_.end()) return kNoEnt;
  if (ino->dangling) return kNoEnt;
  std::vector<std::string> names;
  const Inode* cur = ino;
  // Collects names from the object up to the volume's root, which has no parent; the depth limit
  // ends the loop should parents ever form a cycle.
  for (int depth = 0; !cur->parent.IsNull(); ++depth) {
    if (depth > 100000) return kIo;
    names.push_back(cur->name);
    const Inode* up = nullptr;
    if (Find(cur->parent, &up) != kOk) return kStale;
    cur = up;
  }
  std::string p;
  for (auto it = names.rbegin(); it != names.rend(); ++it) p += "/" + *it;
  // The path is relative to the volume, so a volume's root gives an empty string. Only for
  // root_volume is that written as "/".
  if (p.empty() && vit->second.name == root_volume) p = "/";
  *path = p;
  *volume_id = vit->second.id;
  return kOk;
}

int FileServerState::GetRoot(uint32_t cid, Fid* root) const {
  port::MutexLock l(&mu_);
  const Container* c = FindContainer(cid);
  if (c == nullptr) return kNotOnNode;
  auto it = volumes_.find(c->volume_id);
  if (it == volumes_.end()) return kNoEnt;
  *root = Fid(it->second.root_cid, kRootCinum, kRootUniq);
  return kOk;
}

// Counts the pages that belong to this container, though the bytes are all kept with the file. A
// chunked file counts its first 64 KiB in its own container, and each chunk counts its range in
// the container it was allocated in, so no page is counted twice.
int FileServerState::ContainerStat(uint32_t cid, uint64_t* blocks) const {
  port::MutexLock l(&mu_);
  const Container* c = FindContainer(cid);
  if (c == nullptr) return kNotOnNode;
  uint64_t n = 0;
  for (const auto& kv : c->inodes) {
    const Inode& ino = *kv.second;
    if (ino.kind == Kind::kFile) {
      uint64_t hi = ino.chunk_size == 0 ? kNoLimit : kPrimaryBytes;
      n += ino.data->PagesInRange(0, hi);
    } else if (ino.kind == Kind::kChunk) {
      const Inode* file = PrimaryOf(ino);
      if (file == nullptr) continue;
      uint64_t lo = std::max(ino.chunk_index * file->chunk_size, kPrimaryBytes);
      n += file->data->PagesInRange(lo, (ino.chunk_index + 1) * file->chunk_size);
    }
  }
  *blocks = n;
  return kOk;
}

// ---------------------------------------------------------------------------
// Chunks and data.

int FileServerState::GetFidMap(const Caller& who, const Fid& primary, uint64_t chunk_index,
                               uint32_t count, std::vector<Fid>* fids, bool* eof) const {
  (void)who;
  port::MutexLock l(&mu_);
  fids->clear();
  const Inode* file = nullptr;
  int rc = Find(primary, &file);
  if (rc != kOk) return rc;
  if (file->kind == Kind::kDir) return kIsDir;
  if (file->kind != Kind::kFile || file->chunk_size == 0) return kInval;
  if (chunk_index > kNoLimit / file->chunk_size - kMaxFidMapRun) return kFBig;
  // With 256 KiB chunks and a file of 1 MiB, asking for four fids from index 0 reaches 4 * 256
  // KiB, the file's size, and sets eof; asking for three does not.
  count = std::min<uint32_t>(count, kMaxFidMapRun);
  for (uint32_t i = 0; i < count; ++i) {
    // A chunk that was never allocated gives a null fid, so that position i in the answer always
    // stands for chunk_index + i.
    auto it = file->chunks.find(chunk_index + i);
    fids->push_back(it == file->chunks.end() ? Fid() : it->second);
  }
  *eof = (chunk_index + count) * file->chunk_size >= file->size;
  return kOk;
}

// Repeating the call for the same index returns the same fid, so a retry makes no second chunk.
// The caller needs write access to the file.
int FileServerState::AllocateFid(const Caller& who, const Fid& primary, uint64_t chunk_index,
                                 Fid* fid) {
  port::MutexLock l(&mu_);
  Inode* file = nullptr;
  int rc = Find(primary, &file);
  if (rc != kOk) return rc;
  if (file->kind == Kind::kDir) return kIsDir;
  if (file->kind != Kind::kFile || file->chunk_size == 0) return kInval;
  const uint64_t cs = file->chunk_size;
  // Keeps chunk_index * cs below half of the 64-bit range, so the offset sums in Write and Read
  // cannot wrap for a chunk.
  if (chunk_index >= kNoLimit / cs / 2) return kFBig;
  // The first 64 KiB belong to the primary fid: a chunk wholly below them
  // never has storage of its own.
  if ((chunk_index + 1) * cs <= kPrimaryBytes) return kInval;
  if (!AllowsData(*file, who, kWantW)) return kAccess;
  auto it = file->chunks.find(chunk_index);
  if (it != file->chunks.end()) {
    *fid = it->second;
    return kOk;
  }
  Container* home = FindContainer(file->fid.cid);
  auto vit = volumes_.find(home->volume_id);
  Container* target = home;
  if (vit != volumes_.end() && !vit->second.data_cids.empty()) {
    const auto& dc = vit->second.data_cids;
    // Takes the data containers in turn for each file: with two of them, successive allocations go
    // to the first, the second and the first again. Without data containers, or if the chosen one
    // is missing here, the chunk stays with its file.
    Container* c = FindContainer(dc[file->next_alloc++ % dc.size()]);
    if (c != nullptr) target = c;
  }
  Inode* chunk = Allocate(target, Kind::kChunk);
  chunk->primary = file->fid;
  chunk->chunk_index = chunk_index;
  chunk->uid = file->uid;
  chunk->gid = file->gid;
  chunk->mode = file->mode;
  file->chunks[chunk_index] = chunk->fid;
  *fid = chunk->fid;
  return kOk;
}

// Translates a fid into the part of the file it covers: base is its file offset, and min_off and
// limit bound the offsets that a write through it may use.
int FileServerState::ViewOfLocked(const Inode& ino, DataView* v) const {
  if (ino.kind == Kind::kDir) return kIsDir;
  if (ino.kind == Kind::kFile) {
    v->primary = ino.fid;
    v->base = 0;
    v->min_off = 0;
    // An unchunked file is written wholly through its primary fid. A chunked one takes only the
    // first 64 KiB there; the rest goes through chunk fids. Half the range leaves room to add a
    // length without overflow.
    v->limit = ino.chunk_size == 0 ? kNoLimit / 2 : kPrimaryBytes;
    v->chunk_size = ino.chunk_size;
    return kOk;
  }
  if (ino.kind != Kind::kChunk) return kInval;
  const Inode* file = PrimaryOf(ino);
  if (file == nullptr) return kStale;
  const uint64_t cs = file->chunk_size;
  v->primary = file->fid;
  v->base = ino.chunk_index * cs;
  // For 256 KiB chunks, chunk 0 has base 0 and accepts offsets from 64 KiB, as the bytes below are
  // the primary's; chunk 1 has base 256 KiB and accepts offsets from 0.
  v->min_off = v->base >= kPrimaryBytes ? 0 : kPrimaryBytes - v->base;
  v->limit = cs;
  v->chunk_size = cs;
  return kOk;
}

int FileServerState::ViewOf(const Fid& fid, DataView* view) const {
  port::MutexLock l(&mu_);
  const Inode* ino = nullptr;
  int rc = Find(fid, &ino);
  if (rc != kOk) return rc;
  return ViewOfLocked(*ino, view);
}

int FileServerState::Write(const Caller& who, const Fid& fid, uint64_t offset, const void* data,
                           size_t len, fs::AttrMsg* attr) {
  port::MutexLock l(&mu_);
  Inode* ino = nullptr;
  int rc = Find(fid, &ino);
  if (rc != kOk) return rc;
  DataView v;
  rc = ViewOfLocked(*ino, &v);
  if (rc != kOk) return rc;
  Inode* file = const_cast<Inode*>(PrimaryOf(*ino));
  if (file == nullptr) return kStale;
  // The offset is compared with the limit first, so the subtraction cannot go below zero, and
  // offset + len, which could wrap, is not computed. A write that crosses the end of its fid's
  // range is refused as a whole.
  if (offset < v.min_off || offset > v.limit || len > v.limit - offset) return kInval;
  if (!AllowsData(*file, who, kWantW)) return kAccess;
  if (len > 0) {
    // When data is not kept, only the size and times record the write, and Read makes up the
    // contents from the pattern.
    if (keep_data_.load(std::memory_order_relaxed)) file->data->Write(v.base + offset, data, len);
    file->size = std::max(file->size, v.base + offset + len);
  }
  // A write of no bytes still sets the times, but leaves the size alone.
  FileTime now = FileTime::Now();
  file->mtime = file->ctime = now;
  if (attr != nullptr) FillAttr(*ino, attr);
  return kOk;
}

int FileServerState::Read(const Caller& who, const Fid& fid, uint64_t offset, uint32_t count,
                          std::string* out, bool* eof, fs::AttrMsg* attr) const {
  out->clear();
  uint64_t start = 0;
  uint64_t stop = 0;
  {
    port::MutexLock l(&mu_);
    const Inode* ino = nullptr;
    int rc = Find(fid, &ino);
    if (rc != kOk) return rc;
    DataView v;
    rc = ViewOfLocked(*ino, &v);
    if (rc != kOk) return rc;
    const Inode* file = PrimaryOf(*ino);
    if (file == nullptr) return kStale;
    if (!AllowsData(*file, who, kWantR)) return kAccess;
    // With the offset below 2^62 and a 32-bit count, neither offset + count nor the sum with the
    // chunk's base can wrap.
    if (offset > kNoLimit / 4) return kInval;
    // A primary fid reads the whole file; a chunk reads to its own end.
    uint64_t end = offset + count;
    if (ino->kind == Kind::kChunk) end = std::min(end, v.limit);
    start = v.base + offset;
    // Taking the larger of end and offset gives an empty range, not a negative one, when the
    // offset lies past a chunk's end. For 256 KiB chunks, 16 KiB read at offset 250 KiB of chunk 1
    // is cut to 6 KiB, file offsets 506 to 512 KiB.
    stop = std::min(v.base + std::max(end, offset), file->size);
    *eof = std::max(start, stop) >= file->size;
    if (attr != nullptr) FillAttr(*ino, attr);
    // Reading at or past the end of the file is no error: the result is empty and eof is set.
    if (start >= stop) return kOk;
    if (keep_data_.load(std::memory_order_relaxed)) {
      out->resize(stop - start);
      file->data->Read(start, stop - start, &(*out)[0]);
      return kOk;
    }
  }
  // The pattern needs no lock: concurrent reads copy it side by side.
  out->resize(stop - start);
  FillPattern(start, stop - start, &(*out)[0]);
  return kOk;
}

// ---------------------------------------------------------------------------
// Key-value stores.

int FileServerState::KvPut(const Fid& fid, const KvKey& key, const std::string& value) {
  port::MutexLock l(&mu_);
  Inode* ino = nullptr;
  int rc = Find(fid, &ino);
  if (rc != kOk) return rc;
  if (ino->kind != Kind::kKvstore || key.keytype != ino->keytype) return kInval;
  // Inserts or replaces, so a key occurs once. The entry keeps the original key beside the sort
  // key, because scans hand it back to the caller.
  KvEntry& e = ino->kv[key.SortKey()];
  e.key = key;
  e.value = value;
  // A store's size is its number of entries, which FillAttr reports as the file size.
  ino->size = ino->kv.size();
  ino->mtime = ino->ctime = FileTime::Now();
  return kOk;
}

int FileServerState::KvLookup(const Caller& who, const Fid& fid, const KvKey& key,
                              std::string* value, fs::AttrMsg* attr) const {
  port::MutexLock l(&mu_);
  const Inode* ino = nullptr;
  int rc = Find(fid, &ino);
  if (rc != kOk) return rc;
  if (ino->kind != Kind::kKvstore || key.keytype != ino->keytype) return kInval;
  if (!AllowsData(*ino, who, kWantR)) return kAccess;
  auto it = ino->kv.find(key.SortKey());
  if (it == ino->kv.end()) return kNoEnt;
  *value = it->second.value;
  if (attr != nullptr) FillAttr(*ino, attr);
  return kOk;
}

// Returns the entries from start, inclusive, to end, exclusive, in key order; a null bound leaves
// that side open. With keys 1 to 5 and a limit of 2 it returns 1 and 2, sets has_more and gives 3
// as next. Passing next as the following start continues without a gap or a repeat.
int FileServerState::KvScan(const Caller& who, const Fid& fid, const KvKey* start, const KvKey* end,
                            size_t max_entries, std::vector<KvEntry>* entries, bool* has_more,
                            KvKey* next, fs::AttrMsg* attr) const {
  port::MutexLock l(&mu_);
  entries->clear();
  *has_more = false;
  const Inode* ino = nullptr;
  int rc = Find(fid, &ino);
  if (rc != kOk) return rc;
  if (ino->kind != Kind::kKvstore) return kInval;
  if ((start != nullptr && start->keytype != ino->keytype) ||
      (end != nullptr && end->keytype != ino->keytype)) {
    return kInval;
  }
  if (!AllowsData(*ino, who, kWantR)) return kAccess;
  if (max_entries == 0) max_entries = 1;
  auto it = start == nullptr ? ino->kv.begin() : ino->kv.lower_bound(start->SortKey());
  const std::string end_key = end == nullptr ? std::string() : end->SortKey();
  for (; it != ino->kv.end(); ++it) {
    if (end != nullptr && it->first >= end_key) break;
    // Tested after the end bound, so has_more is set only if another entry inside the range really
    // exists.
    if (entries->size() == max_entries) {
      *has_more = true;
      *next = it->second.key;
      break;
    }
    entries->push_back(it->second);
  }
  if (attr != nullptr) FillAttr(*ino, attr);
  return kOk;
}

// Counts inodes of every kind, including volume roots, chunks and tablets.
size_t FileServerState::InodeCount() const {
  port::MutexLock l(&mu_);
  size_t n = 0;
  for (const auto& c : containers_) n += c.second->inodes.size();
  return n;
}

uint64_t FileServerState::DataPageCount() const {
  port::MutexLock l(&mu_);
  uint64_t n = 0;
  for (const auto& c : containers_) {
    for (const auto& i : c.second->inodes) {
      // Only files have a data store, so chunks add nothing and no page is counted twice.
      if (i.second->data) n += i.second->data->PageCount();
    }
  }
  return n;
}

}  // namespace minicluster
}  // namespace vorn
