/*
 * Keeps tickets in one singly linked list per key type, looked up by cluster name. Tickets are
 * copied on the way in and out, so callers never share an entry. New entries go to the head, which
 * is why GetByIndex counts from the newest and ReplaceFrom has to walk the other store backwards.
 */
#include "baseutils/src/cc/ticketstore.h"

#include <cstring>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

TicketAndKeyStore::TicketAndKeyStore() {
  for (auto& h : heads_) h = nullptr;
}

TicketAndKeyStore::~TicketAndKeyStore() {
  for (auto& h : heads_) {
    while (h != nullptr) {
      TicketAndKeyEntry* dead = h;
      h = dead->next;
      delete dead;
    }
  }
}

// Indexes heads_ unchecked, so callers must have checked the type. A null cluster and "" are
// different entries, told apart by hasCluster.
TicketAndKeyEntry* TicketAndKeyStore::Find(int keyType, const char* cluster) const {
  for (TicketAndKeyEntry* e = heads_[keyType]; e != nullptr; e = e->next) {
    if (cluster == nullptr ? !e->hasCluster : (e->hasCluster && e->cluster == cluster)) return e;
  }
  return nullptr;
}

int TicketAndKeyStore::Store(int keyType, const char* cluster, const TicketAndKey& tk) {
  if (keyType < 0 || keyType >= kNumLists) return kSecInvalid;
  TicketAndKeyEntry* e = Find(keyType, cluster);
  if (e != nullptr) {
    // Overwriting in place keeps the entry's position, so indexes used with GetByIndex do not
    // shift.
    e->tk->CopyFrom(tk);
    return 0;
  }
  std::unique_ptr<TicketAndKey> copy(new TicketAndKey(tk));
  heads_[keyType] = new TicketAndKeyEntry{std::move(copy), cluster != nullptr,
                                          cluster != nullptr ? cluster : "", heads_[keyType]};
  return 0;
}

int TicketAndKeyStore::Get(int keyType, const char* cluster, TicketAndKey* out) const {
  if (keyType < 0 || keyType >= kNumLists) return kSecInvalid;
  TicketAndKeyEntry* e = Find(keyType, cluster);
  if (e == nullptr) return kSecNoEntry;
  out->CopyFrom(*e->tk);
  return 0;
}

int TicketAndKeyStore::GetByIndex(int keyType, int n, char* name, int nameLen,
                                  TicketAndKey* out) const {
  if (keyType < 0 || keyType >= kNumLists) return kSecInvalid;
  if (n < 0) return kSecNoEntry;
  TicketAndKeyEntry* e = heads_[keyType];
  for (int i = 0; e != nullptr && i < n; i++) e = e->next;
  if (e == nullptr) return kSecNoEntry;
  // One byte more for the terminator: "abc" needs nameLen 4. Checked before either output is
  // written.
  if (name == nullptr || nameLen < static_cast<int>(e->cluster.size()) + 1) return kSecNameTooLong;
  std::memcpy(name, e->cluster.c_str(), e->cluster.size() + 1);
  out->CopyFrom(*e->tk);
  return 0;
}

void TicketAndKeyStore::ReplaceFrom(const TicketAndKeyStore& other) {
  for (int t = 0; t < kNumLists; t++) {
    // A list C, B, A is stored as A, B, C, and as each goes to the head, an empty store ends up
    // with C, B, A again.
    std::vector<const TicketAndKeyEntry*> entries;
    for (const TicketAndKeyEntry* e = other.heads_[t]; e != nullptr; e = e->next) {
      entries.push_back(e);
    }
    // Oldest first, so that new entries keep the order a fresh load gives.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const TicketAndKeyEntry* e = *it;
      Store(t, e->hasCluster ? e->cluster.c_str() : nullptr, *e->tk);
    }
  }
}

}  // namespace fs
}  // namespace vorn
