// The key index of a spill file as the table side reads it, with the mini
// cluster's own reader (never the client's writer, which it is there to
// check). Little-endian throughout.
//
//   key index (K bytes):  index block (I bytes) | data blocks, back to back
//                         in key order | empty-block trailer: fixed32 0,
//                         fixed32 1
//   block:   entries | restart offsets (fixed32 each, from the block's
//            first byte) | restart count (fixed32, at least 1); entries
//            0, 5, 10, ... are the restart points and store their full key
//   entry:   varint32 shared | varint32 non_shared | varint32 value_length
//            | key bytes after the shared prefix | value
//   index entry: key = separator, value = block handle: fixed32 offset
//            (from the first byte of the data area) | fixed32 size (> 0,
//            restart array included)
// Keys rise strictly within the index (bytewise); every key of data block
// j is at most separator j and above separator j - 1. Blocks carry no
// compression byte and no checksum; there is no footer.
//
// Pure functions; any thread.
#ifndef VORN_TESTING_MINICLUSTER_KEY_INDEX_H_
#define VORN_TESTING_MINICLUSTER_KEY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
namespace minicluster {

// Entries 0, 5, 10, ... of a block are its restart points.
constexpr size_t kRestartInterval = 5;

struct BlockEntry {
  std::string key;
  std::string value;
};

// Reads one block of n bytes: its entries in order, each restart point
// checked (an entry that stores its full key). False for a malformed block.
bool ReadIndexBlock(const uint8_t* p, size_t n, std::vector<BlockEntry>* entries);

// Reads a whole key index of k bytes whose index block is the first i:
// every data block through the index, their entries in key order into
// *rows (key = row key, value = the row's key entry). False when any part
// is malformed or the blocks, separators and trailer do not fit together.
bool ReadKeyIndex(const uint8_t* p, size_t k, size_t i, std::vector<BlockEntry>* rows);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_KEY_INDEX_H_
