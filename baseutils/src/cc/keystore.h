// The key store: one key per key type 0..3 (user ticket, server, server
// ticket file, cross-cluster).
//
// Owned by the security object; every method requires g_SecurityMutex
// (the Security members take it). Keys leave only as copies.
#ifndef VORN_BASEUTILS_KEYSTORE_H_
#define VORN_BASEUTILS_KEYSTORE_H_

#include <memory>

namespace vorn {
namespace fs {

class Key;

class KeyStore {
 public:
  static constexpr int kNumSlots = 4;

  KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;
  ~KeyStore();

  // 0 and a copy of the slot's key; 2 for an empty slot; 22 for a type
  // outside 0..3.
  int Get(int keyType, Key* out) const;
  // A copy of the key replaces the slot's. 0; 22 for a type outside 0..3
  // or a key that is not 32 bytes (such a key could only fail later, in
  // every encryption made with it).
  int Install(int keyType, const Key& key);
  // Reads the first data line of a key file and installs its key for the
  // type. 0; the open's errno (2 for a missing file); 2 when the file has
  // no data line; 9 for a line that does not decode, parse or hold a
  // 32-byte key (with a message on standard error); 22 for a bad type.
  int LoadKeyFile(int keyType, const char* path);

 private:
  std::unique_ptr<Key> slots_[kNumSlots];
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_KEYSTORE_H_
