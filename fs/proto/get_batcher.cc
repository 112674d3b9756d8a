/*
 * Keeps a queue of requests that fills at the back and is taken from the front, so only the back
 * one can still grow. Add tries that request's range before it pays for a look-up; AddForTablet
 * and AddRelookup match the tablet itself instead. A tablet from lookup_ is checked against the
 * key before the row is queued, so a failed call leaves the queue as it was.
 */
#include "fs/proto/get_batcher.h"

#include <cerrno>
#include <utility>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {

namespace {

// True when `key` lies in the tablet's [start, end), an empty end being
// unbounded.
bool TabletHoldsKey(const GetTablet& t, const KeyBuf& key) {
  const KeyBuf start(t.start_key.data(), t.start_key.size());
  const KeyBuf end(t.end_key.data(), t.end_key.size());
  if (key.cmp(start) < 0) return false;
  return end.empty() || key.cmp(end) < 0;
}

}  // namespace

bool GetBatcher::JoinsLast(const KeyBuf& key) const {
  if (pending_.empty()) return false;
  // Older requests are not searched, which keeps the caller's order: with a split at "m", the keys
  // a, x, b make three requests.
  const GetBatch& last = pending_.back();
  return last.rows.size() < kMaxGetRowsPerRequest && TabletHoldsKey(last.tablet, key);
}

bool GetBatcher::JoinsLast(const GetTablet& tablet) const {
  if (pending_.empty()) return false;
  const GetBatch& last = pending_.back();
  // The bounds count as well as the handle: after a split, a tablet may keep its handle but cover
  // less, and must then start a request of its own.
  return last.rows.size() < kMaxGetRowsPerRequest && last.tablet.handle == tablet.handle &&
         last.tablet.start_key == tablet.start_key && last.tablet.end_key == tablet.end_key;
}

int GetBatcher::Lookup(const KeyBuf& key, GetTablet* t) {
  int err = lookup_(key, t);
  if (err != 0) return err;
  // A tablet that does not hold the key would get the row answered with 34
  // again, without end.
  return TabletHoldsKey(*t, key) ? 0 : ErrIo;
}

int GetBatcher::Add(size_t row, const KeyBuf& key) {
  if (JoinsLast(key)) {
    pending_.back().rows.push_back(row);
    return 0;
  }
  GetTablet t;
  int err = Lookup(key, &t);
  if (err != 0) return err;
  pending_.push_back(GetBatch{std::move(t), {row}});
  return 0;
}

void GetBatcher::AddForTablet(size_t row, const KeyBuf& /*key*/, const GetTablet& tablet) {
  if (JoinsLast(tablet)) {
    pending_.back().rows.push_back(row);
    return;
  }
  pending_.push_back(GetBatch{tablet, {row}});
}

int GetBatcher::AddRelookup(size_t row, const KeyBuf& key) {
  GetTablet t;
  int err = Lookup(key, &t);
  if (err != 0) return err;
  AddForTablet(row, key, t);
  return 0;
}

bool GetBatcher::Next(GetBatch* out) {
  if (pending_.empty()) return false;
  *out = std::move(pending_.front());
  // The entry just moved from must leave the queue at once, or a later row could join it.
  pending_.pop_front();
  return true;
}

}  // namespace fs
}  // namespace vorn
