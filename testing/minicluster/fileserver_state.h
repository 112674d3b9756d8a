// The in-memory state of one mini-cluster file server: its containers and
// the inodes in them.
//
// A volume lives on one file server: its name container holds the volume's
// namespace (root directory <root cid>.16.2, directories, files, symbolic
// links, volume links and mount points, key-value stores, dangling files);
// its data containers hold the chunks of files. A file of chunk size C > 0
// keeps file offsets 0 to 65535 in its primary fid and the bytes of chunk k,
// [k*C, (k+1)*C) from 65536 on, in the chunk's own fid; chunk size 0 keeps
// everything in the primary fid. The bytes themselves are stored once per
// file; fids are views on them.
//
// Semantics follow POSIX where the protocol leaves them open: permission
// bits with uid 0 as the super-user, sticky directories, rename rules,
// errno-style results (see types.h). A fid whose container is not here gives
// kNotOnNode; a fid whose inode is gone, or that names an older generation
// of a reused inode number, gives kStale.
//
// Every method returns a Status (0 on success) unless it says otherwise.
// Thread-safe: one mutex guards the whole state; callers do expensive work
// (checksums, compression) before they call in.
#ifndef VORN_TESTING_MINICLUSTER_FILESERVER_STATE_H_
#define VORN_TESTING_MINICLUSTER_FILESERVER_STATE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/common/port/mutex.h"
#include "fs/proto/common.pb.h"
#include "testing/minicluster/sparse_data.h"
#include "testing/minicluster/types.h"

namespace vorn {
namespace minicluster {

// File offsets below this are kept in a file's primary fid.
constexpr uint64_t kPrimaryBytes = 65536;
// Longest name of one directory entry, and longest symbolic-link target.
constexpr size_t kMaxNameLen = 255;
constexpr size_t kMaxLinkTargetLen = 4095;

// What an inode is. kChunk and kTablet are internal: the object that holds
// one chunk of a file, and one tablet of a table; no directory names them.
enum class Kind : uint8_t {
  kFile = 1,
  kDir = 2,
  kSymlink = 3,
  kVolLink = 4,
  kKvstore = 5,
  kTablet = 98,
  kChunk = 99
};

// Kinds of the key of a key-value store: 0 and 3 are byte strings, 1 a
// 32-bit number, 2 a 64-bit number.
struct KvKey {
  uint32_t keytype = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  std::string bytes;
  // The key as a byte string that sorts like the key (numbers big-endian).
  std::string SortKey() const;
};

struct KvEntry {
  KvKey key;
  std::string value;
};

// How a new volume is laid out.
struct VolumeSpec {
  std::string name;
  uint32_t id = 0;
  uint32_t root_cid = 0;
  std::vector<uint32_t> data_cids;  // empty: chunks go into the name container
  uint32_t owner_uid = 0;
  uint32_t owner_gid = 0;
  uint32_t root_mode = 0755;
  uint64_t chunk_size = 128 * 1024;  // inherited by new files of the root
  bool compress = true;
  uint32_t compression_type = 2;  // lz4
  bool wire_encrypt = false;      // inherited by new files of the root
};

struct VolumeRecord {
  std::string name;
  uint32_t id = 0;
  uint32_t root_cid = 0;
  std::vector<uint32_t> data_cids;
};

// One result of a path walk.
struct WalkStep {
  Fid fid;
  fs::AttrMsg attr;
};

// PathWalkStatus values.
enum WalkStatus : int {
  kWalkDone = 1,
  kWalkAtSymlink = 2,
  kWalkAtVolLink = 3,
  kWalkPartial = 4,
  kWalkNoEntry = 5
};

struct WalkResult {
  int32_t status = 0;
  int walk_status = kWalkDone;
  std::vector<WalkStep> steps;
};

struct DirListEntry {
  std::string name;
  Fid fid;
  uint64_t cookie = 0;
  fs::AttrMsg attr;
};

// Where the bytes a fid names lie in its file.
struct DataView {
  Fid primary;
  uint64_t base = 0;     // file offset of object offset 0
  uint64_t min_off = 0;  // lowest object offset that may be written
  uint64_t limit = 0;    // object offsets at or beyond this are not the object's
  uint64_t chunk_size = 0;
};

class FileServerState {
 public:
  FileServerState();
  // The number of times this server was started before (0 the first
  // time). Its state starts fresh each time, but no fid it hands out is one
  // an earlier run handed out: every new inode number's uniquifier starts
  // past the ranges of the earlier runs, so that a client's cached fid of an
  // earlier file is stale here, never another file. Before the first
  // volume is made.
  void SetIncarnation(uint32_t n);
  static constexpr uint32_t kUniqsPerIncarnation = 1u << 20;
  // A throughput mode for benchmarks (off: the default, every byte kept):
  // writes are checked and sized as usual but their bytes are dropped, and
  // reads give the bytes of FillPattern at the same file offsets
  // (data_pattern.h), holes included. Before the first call.
  void set_keep_data(bool keep) { keep_data_.store(keep, std::memory_order_relaxed); }
  FileServerState(const FileServerState&) = delete;
  FileServerState& operator=(const FileServerState&) = delete;
  ~FileServerState();

  // Creates the volume's containers and its root directory. kExist when a
  // container or the volume id is already here, kInval for a bad description.
  int CreateVolume(const VolumeSpec& desc);
  bool HasContainer(uint32_t cid) const;
  // The volume that holds container cid; false when the container is unknown.
  bool VolumeOfContainer(uint32_t cid, VolumeRecord* out) const;
  std::vector<VolumeRecord> Volumes() const;
  std::vector<uint32_t> Containers() const;

  // Attributes.
  int Getattr(const Fid& fid, fs::AttrMsg* attr) const;
  int Setattr(const Caller& who, const Fid& fid, const fs::SetattrMsg& sattr, fs::AttrMsg* attr);

  // Walks components from directory start (an empty list walks "."). At most
  // max_components are walked before the walk stops as kWalkPartial (0: no
  // limit). The result follows the walk contract: one step per component
  // passed or stopped at; status 2 with kWalkNoEntry when one is missing;
  // kInval for a component that is empty or holds '/' or NUL.
  void Walk(const Caller& who, const Fid& start, const std::vector<std::string>& components,
            size_t max_components, WalkResult* result) const;

  // New names in a directory. On kExist the existing entry's fid and
  // attributes are returned, as on success.
  int Create(const Caller& who, const Fid& parent, const std::string& name,
             const fs::SetattrMsg& sattr, Fid* fid, fs::AttrMsg* attr);
  int Mkdir(const Caller& who, const Fid& parent, const std::string& name,
            const fs::SetattrMsg& sattr, Fid* fid, fs::AttrMsg* attr);
  int Symlink(const Caller& who, const Fid& parent, const std::string& name,
              const std::string& target, const fs::SetattrMsg& sattr, Fid* fid, fs::AttrMsg* attr);
  int Readlink(const Caller& who, const Fid& fid, std::string* target) const;
  int CreateKvstore(const Caller& who, const Fid& parent, const std::string& name,
                    const fs::SetattrMsg& sattr, Fid* fid, fs::AttrMsg* attr);
  // A file that no directory names, in container cid.
  int CreateDangling(const Caller& who, uint32_t cid, const fs::SetattrMsg& sattr, uint32_t timeout,
                     uint32_t filesubtype, uint32_t delete_flags, const Fid& table_fid, Fid* fid,
                     fs::AttrMsg* attr);

  // A table: an object of type 5 and subtype 1 in parent's container, named
  // name in parent, or, with link false, named by no directory until a
  // directory connect enters it (pre-split tables).
  int CreateTable(const Caller& who, const Fid& parent, const std::string& name,
                  const fs::SetattrMsg& sattr, bool link, Fid* fid, fs::AttrMsg* attr);
  // A fid for one tablet of table: an object that no directory names, in
  // the table's container. kStale unless table is a table.
  int AllocateTablet(const Fid& table, Fid* fid);

  // Enters child, a file or key-value store of the same container that no
  // directory names yet (a dangling create), into parent under name.
  int LinkExisting(const Caller& who, const Fid& parent, const std::string& name, const Fid& child);

  // Removal and renaming. Rmdir also removes a volume link (not a mount
  // point), never the volume it names.
  int Unlink(const Caller& who, const Fid& parent, const std::string& name);
  int Rmdir(const Caller& who, const Fid& parent, const std::string& name);
  int Rename(const Caller& who, const Fid& src_dir, const std::string& src_name, const Fid& dst_dir,
             const std::string& dst_name, fs::AttrMsg* src_attr, fs::AttrMsg* dst_attr);

  // Lists dir from cookie: "." (cookie 1) and ".." (cookie 2) first, then
  // the entries in creation order, each entry's cookie being the position
  // after it. Stops after max_entries or when the next entry would pass
  // max_bytes (24 bytes plus the name per entry; at least one entry).
  int Readdir(const Caller& who, const Fid& dir, uint64_t cookie, size_t max_entries,
              size_t max_bytes, std::vector<DirListEntry>* entries, bool* eod) const;

  // Volume links lead to a volume by name; a mount point is a volume link
  // that the CLDB knows as the volume's mount point (vtype writeable).
  int VolLinkAdd(const Caller& who, const Fid& parent, const std::string& name,
                 const std::string& volume, const fs::SetattrMsg& sattr, Fid* fid);
  int VolLinkRemove(const Caller& who, const Fid& parent, const std::string& name);
  int MountAdd(const Caller& who, const Fid& parent, const std::string& name,
               const std::string& volume, const fs::SetattrMsg& sattr, Fid* fid);
  // Removes a mount point and returns the volume it named.
  int MountRemove(const Caller& who, const Fid& parent, const std::string& name,
                  std::string* volume);
  // Undoes MountAdd when the CLDB refused the mount (no permission checks).
  void DropMountPoint(const Fid& fid);

  // Path of fid inside its volume ("" for a volume's root, "/" for the root
  // of root_volume) and the volume's id.
  int GetPathForFid(const Fid& fid, const std::string& root_volume, std::string* path,
                    uint32_t* volume_id) const;
  int GetRoot(uint32_t cid, Fid* root) const;
  // Size in 8 KiB blocks of the data the container holds.
  int ContainerStat(uint32_t cid, uint64_t* blocks) const;

  // Chunk fids of file primary for chunk_index .. chunk_index+count-1; a
  // chunk without storage is the null fid. eof: the run reaches the end of
  // the file.
  int GetFidMap(const Caller& who, const Fid& primary, uint64_t chunk_index, uint32_t count,
                std::vector<Fid>* fids, bool* eof) const;
  // The fid of chunk chunk_index, made when the chunk has none yet.
  int AllocateFid(const Caller& who, const Fid& primary, uint64_t chunk_index, Fid* fid);
  // Where the object named by fid lies in its file (file or chunk fids).
  int ViewOf(const Fid& fid, DataView* view) const;

  // Data. Offsets are object offsets of fid. A write must lie within the
  // object (a chunk's bytes, or the primary's first 64 KiB when the file is
  // chunked): kInval otherwise. A read returns fewer bytes at the end of the
  // object or of the file; eof then tells that the file ends there.
  int Write(const Caller& who, const Fid& fid, uint64_t offset, const void* data, size_t len,
            fs::AttrMsg* attr);
  int Read(const Caller& who, const Fid& fid, uint64_t offset, uint32_t count, std::string* out,
           bool* eof, fs::AttrMsg* attr) const;

  // Key-value stores. Scans run from start (inclusive, nullptr: the first
  // key) to end (exclusive, nullptr: the last), at most max_entries per call;
  // has_more and next tell where to go on.
  int KvPut(const Fid& fid, const KvKey& key, const std::string& value);
  int KvLookup(const Caller& who, const Fid& fid, const KvKey& key, std::string* value,
               fs::AttrMsg* attr) const;
  int KvScan(const Caller& who, const Fid& fid, const KvKey* start, const KvKey* end,
             size_t max_entries, std::vector<KvEntry>* entries, bool* has_more, KvKey* next,
             fs::AttrMsg* attr) const;

  // Counts for tests: live inodes and data pages of the whole server.
  size_t InodeCount() const;
  uint64_t DataPageCount() const;

 private:
  struct Inode;
  struct Container;

  Container* FindContainer(uint32_t cid);
  const Container* FindContainer(uint32_t cid) const;
  // kNotOnNode, kStale or 0 with *ino set.
  int Find(const Fid& fid, Inode** ino);
  int Find(const Fid& fid, const Inode** ino) const;
  int FindDir(const Fid& fid, Inode** dir);
  int FindDir(const Fid& fid, const Inode** dir) const;
  Inode* Allocate(Container* c, Kind kind);
  void Free(Inode* ino);
  void FreeFileChunks(Inode* file);
  int CheckNewName(const Caller& who, const Inode& dir, const std::string& name) const;
  int AddEntry(const Caller& who, const Fid& parent, const std::string& name, Kind kind,
               const fs::SetattrMsg& sattr, Inode** made, fs::AttrMsg* existing_attr,
               Fid* existing_fid);
  void Link(Inode* dir, const std::string& name, Inode* child);
  void Unlink(Inode* dir, const std::string& name);
  int Remove(const Caller& who, const Fid& parent, const std::string& name, bool dir_wanted);
  bool IsAncestor(const Inode& maybe_ancestor, const Inode& node) const;
  int TruncateFile(Inode* file, uint64_t size);
  void FillAttr(const Inode& ino, fs::AttrMsg* attr) const;
  int ViewOfLocked(const Inode& ino, DataView* view) const;
  const Inode* PrimaryOf(const Inode& ino) const;

  mutable port::Mutex mu_;
  std::atomic<bool> keep_data_{true};
  uint32_t first_uniq_ = 1;
  std::map<uint32_t, std::unique_ptr<Container>> containers_;
  std::map<uint32_t, VolumeRecord> volumes_;  // by volume id
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_FILESERVER_STATE_H_
