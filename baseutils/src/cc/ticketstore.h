// The ticket store: per key type 0..3, the tickets the process holds, one
// per cluster name (compared byte for byte; the null name is the ticket of
// no named cluster and matches only itself).
//
// Owned by the security object; every method requires g_SecurityMutex.
// Entries are only ever overwritten, never removed; tickets leave only as
// copies.
#ifndef VORN_BASEUTILS_TICKETSTORE_H_
#define VORN_BASEUTILS_TICKETSTORE_H_

#include <memory>
#include <string>

namespace vorn {
namespace fs {

class TicketAndKey;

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
  // line, keeping what was stored. 0; the open's errno; 22 for a line with
  // a cluster name and no text; 9 for text that does not decode or parse
  // or holds no usable ticket (messages on standard error).
  int LoadFile(const char* path, bool keepExisting);
  // LoadFile replacing stored entries.
  int LoadDefaultFile(const char* path);
  // LoadDefaultFile of a file in a shared directory: opened without
  // following links and read only when it is a regular file owned by the
  // effective user and not writable by group or others. Such a file that
  // fails the checks counts as missing: 2, with the reason on standard
  // error; a missing file is 2 without a message.
  int LoadCheckedFile(const char* path);

 private:
  TicketAndKeyEntry* Find(int keyType, const char* cluster) const;
  int LoadStream(void* file, const char* path, bool keepExisting);

  TicketAndKeyEntry* heads_[kNumLists];
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_TICKETSTORE_H_
