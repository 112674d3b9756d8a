// MurmurHash64A, the 64-bit MurmurHash2 for 64-bit hosts: the hash of the
// bulk loader's bloom filters and of the client's path and name caches.
#ifndef VORN_FS_PROTO_MURMUR_HASH_H_
#define VORN_FS_PROTO_MURMUR_HASH_H_

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

// Returns the hash of the `len` bytes at `key` with `seed`. The bytes are
// read as little-endian 64-bit words whatever the host's byte order, so the
// value is the one every peer computes; a 32-bit seed is widened unchanged.
// Pure; any thread. `key` may be null when `len` is 0.
uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_MURMUR_HASH_H_
