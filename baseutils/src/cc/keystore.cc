/*
 * Hands out and takes in keys by copy through a bounds-checked slot array, so callers never share
 * a stored Key.
 */
#include "baseutils/src/cc/keystore.h"

#include "baseutils/src/cc/security.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

KeyStore::KeyStore() = default;
KeyStore::~KeyStore() = default;

int KeyStore::Get(int keyType, Key* out) const {
  // Wire key type 4 has no slot and ends here, before the array is indexed.
  if (keyType < 0 || keyType >= kNumSlots) return kSecInvalid;
  if (!slots_[keyType]) return kSecNoEntry;
  out->CopyFrom(*slots_[keyType]);
  return 0;
}

int KeyStore::Install(int keyType, const Key& key) {
  if (keyType < 0 || keyType >= kNumSlots) return kSecInvalid;
  if (key.key().size() != static_cast<size_t>(kKeySizeInBytes)) return kSecInvalid;
  // Copied before the slot changes: if the allocation throws, the old key stays installed.
  std::unique_ptr<Key> copy(new Key(key));
  slots_[keyType] = std::move(copy);
  return 0;
}

}  // namespace fs
}  // namespace vorn
