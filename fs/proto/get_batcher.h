// Splits the rows of a table get into requests: at most 100 rows per
// request, all of one tablet, in the caller's order.
//
// A row joins the last request not yet taken when that request holds fewer
// than kMaxGetRowsPerRequest rows and the key lies in its tablet's range;
// otherwise the key's tablet is looked up and a new request started. Rows
// that come back to be asked for again go into further requests at the end
// in the same way: a row with status 27 to the tablet it was sent to
// (AddForTablet), a row with status 34 to the tablet of a fresh look-up
// (AddRelookup), never by the range that just proved wrong. One thread at a
// time.
#ifndef VORN_FS_PROTO_GET_BATCHER_H_
#define VORN_FS_PROTO_GET_BATCHER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

constexpr size_t kMaxGetRowsPerRequest = 100;

// A tablet as a get request needs it: its key range and the caller's handle
// for it (a cache entry, an index). The range is [start_key, end_key); an
// empty end key has no bound.
struct GetTablet {
  std::string start_key;
  std::string end_key;
  uint64_t handle = 0;
};

// One request: its tablet and the caller's indices of its rows, in order.
struct GetBatch {
  GetTablet tablet;
  std::vector<size_t> rows;
};

class GetBatcher {
 public:
  // Finds the tablet whose range holds `key`. Returns 0, or an errno-style
  // code that Add hands back.
  using LookupFn = std::function<int(const KeyBuf& key, GetTablet* out)>;

  explicit GetBatcher(LookupFn lookup) : lookup_(std::move(lookup)) {}

  GetBatcher(const GetBatcher&) = delete;
  GetBatcher& operator=(const GetBatcher&) = delete;

  // Adds row `row` with `key`, looking its tablet up when it cannot join
  // the last request. Returns 0, the look-up's code, or EIO when the
  // tablet found does not hold the key; the row is then not added.
  int Add(size_t row, const KeyBuf& key);
  // Adds a row for `tablet` without a look-up; it joins the last request
  // when that is for the same tablet and has room.
  void AddForTablet(size_t row, const KeyBuf& key, const GetTablet& tablet);
  // Looks the key's tablet up first, then adds the row as AddForTablet
  // does. Returns as Add.
  int AddRelookup(size_t row, const KeyBuf& key);

  // Moves the oldest request not yet taken to *out. Returns false when none
  // is left. A taken request is closed: no row joins it any more.
  bool Next(GetBatch* out);
  bool empty() const { return pending_.empty(); }

 private:
  bool JoinsLast(const KeyBuf& key) const;
  bool JoinsLast(const GetTablet& tablet) const;
  int Lookup(const KeyBuf& key, GetTablet* t);

  LookupFn lookup_;
  std::deque<GetBatch> pending_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_GET_BATCHER_H_
