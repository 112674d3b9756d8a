// The ticket store: per key type 0..3, the tickets the process holds, one
// per cluster name (compared byte for byte; the null name is the ticket of
// no named cluster and matches only itself).
//
// Owned by the security object; every method requires g_SecurityMutex.
// Entries are only ever overwritten, never removed; tickets leave only as
// copies.
#ifndef VORN_BASEUTILS_TICKETSTORE_H_
#define VORN_BASEUTILS_TICKETSTORE_H_

#include <cstdint>
#include <memory>
#include <string>

namespace vorn {
namespace fs {

class TicketAndKey;

// What tells one state of a file from another without reading it: device,
// inode, size and the change times (all 0 when there is no file).
struct TicketFileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const TicketFileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
           ctimeNs == o.ctimeNs;
  }
  bool operator!=(const TicketFileStamp& o) const { return !(*this == o); }
};

// The stamp of the file at path itself, a link not followed (all 0 when
// it cannot be examined).
TicketFileStamp StampOfPath(const char* path);

// Tests: replaces the open(2) of TicketAndKeyStore::LoadCheckedFile (same
// arguments, -1 and errno on failure); null restores it. Set while no
// ticket file is being read.
using TicketFileOpenFn = int (*)(const char* path, int flags);
void SetTicketFileOpenForTest(TicketFileOpenFn fn);

struct TicketAndKeyEntry {
  std::unique_ptr<TicketAndKey> tk;
  bool hasCluster;
  std::string cluster;
  TicketAndKeyEntry* next;
};

class TicketAndKeyStore {
 public:
  static constexpr int kNumLists = 4;

  TicketAndKeyStore();
  TicketAndKeyStore(const TicketAndKeyStore&) = delete;
  TicketAndKeyStore& operator=(const TicketAndKeyStore&) = delete;
  ~TicketAndKeyStore();

  // Overwrites the cluster's entry with a copy of tk, or adds one at the
  // head of the type's list. 0; 22 for a type outside 0..3.
  int Store(int keyType, const char* cluster, const TicketAndKey& tk);
  // 0 and a copy of the cluster's entry; 2 when there is none; 22 for a
  // bad type.
  int Get(int keyType, const char* cluster, TicketAndKey* out) const;
  // The n-th entry from the head (the newest is 0) and its cluster name
  // ("" for the entry of no cluster). 0; 2 when the list is shorter; 7
  // when nameLen is less than the name's length + 1 (nothing copied); 22
  // for a bad type.
  int GetByIndex(int keyType, int n, char* name, int nameLen, TicketAndKey* out) const;

  // Loads a ticket-and-key file: each line "<cluster> <key-file text of a
  // TicketAndKey>" is stored under the key type of its ticket's descriptor
  // (type 2 under 1; type 4 is not stored). With keepExisting an entry
  // already stored for the type and cluster stays. Stops at the first bad
  // line, keeping what was stored. 0; the open's or the read's errno, or
  // the key-file key's error; 22 for a line with a cluster name and no
  // text; 9 for text that does not decode or parse or holds no usable
  // ticket (messages on standard error).
  int LoadFile(const char* path, bool keepExisting);
  // LoadFile replacing stored entries.
  int LoadDefaultFile(const char* path);
  // LoadDefaultFile of a file in a shared directory: opened without
  // following links and read only when it is a regular file owned by the
  // effective user and not writable by group or others. Such a file that
  // fails the checks counts as missing: 2, with the reason on standard
  // error; a missing file is 2 without a message. A file that is there but
  // cannot be opened, examined or read (no descriptor, no memory, an I/O
  // error, a private file of the user's that it may not open) gives that
  // errno, with a message. With stamp, the stamp of the file read (from
  // its descriptor, before the read) is written there on success.
  int LoadCheckedFile(const char* path, TicketFileStamp* stamp = nullptr);
  // Copies every entry of other into this store, replacing entries of the
  // same type and cluster; the others stay.
  void ReplaceFrom(const TicketAndKeyStore& other);

 private:
  TicketAndKeyEntry* Find(int keyType, const char* cluster) const;
  int LoadStream(void* file, const char* path, bool keepExisting);

  TicketAndKeyEntry* heads_[kNumLists];
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_TICKETSTORE_H_
