// The recent changes a client made to what one of its caches holds (paths
// removed or renamed, files written, truncated or closed), numbered, so
// that a fill from a reply can tell whether a change it may contradict
// came after its request went out. A reply is a view of the server taken
// at some point after its request was sent: a change this client learnt of
// after that send may be missing from it, so the fill must not bring the
// change's victim back.
//
// A filler takes a ticket before it sends the request and hands it to the
// fill; the fill is refused when a change since the ticket matches what it
// fills, or when more changes came than the log remembers.
//
// ChangeStamps is the same for keys a caller hashes to a slot: each slot
// keeps the keys of its last few changes with the number of each, so a
// change is remembered however many others came after it, and a busy cache
// refuses only fills of what changed. Keys sharing a slot stay apart until
// more of them change than the slot has ways: the one changed longest ago
// then gives its way up and its number stands for every key the slot no
// longer names, which refuses a fill of one of those only when that change
// came after the fill's ticket (the filler then looks up again). A change
// may be added as passable: a fill that accounts for such changes itself
// asks to pass over them.
//
// Threads: none of its own; the owning cache's lock guards every call,
// except that ChangeStamps hands out tickets without it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CHANGELOG_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CHANGELOG_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vorn {
namespace fs {

// The count of a cache's changes when a request was about to go out, and
// when that was (the owning cache's monotonic milliseconds; 0 when it did
// not say, which stamps a fill as already past its life): what a reply to
// the request fills counts as confirmed then, since the server may have
// answered at any moment after.
struct ChangeTicket {
  uint64_t seen = 0;
  int64_t sentMs = 0;
};

template <typename Key, size_t N>
class ChangeLog {
 public:
  ChangeTicket Ticket() const { return ChangeTicket{count_}; }
  void Add(Key k) {
    ring_[count_ % N] = std::move(k);
    ++count_;
  }
  // Counts as more changes than the log remembers: every ticket taken so
  // far is refused. For a change that could not be recorded; allocates
  // nothing.
  void ForgetAll() noexcept { count_ += N + 1; }
  // Whether a change since `t` matches (match(const Key&) -> bool), or may
  // have: the log no longer reaches back to t.
  template <typename Match>
  bool ChangedSince(const ChangeTicket& t, Match match) const {
    if (t.seen > count_ || count_ - t.seen > N) return true;
    for (uint64_t i = t.seen; i < count_; ++i) {
      if (match(ring_[i % N])) return true;
    }
    return false;
  }

 private:
  Key ring_[N] = {};
  uint64_t count_ = 0;
};

template <typename Key, size_t Slots, size_t Ways = 2>
class ChangeStamps {
 public:
  // Any thread, without the owner's lock: a count that misses a change
  // being added only makes the ticket older, which refuses more.
  ChangeTicket Ticket() const { return ChangeTicket{count_.load(std::memory_order_acquire)}; }
  // A change of `key`, which hashes to `slot`; ChangedSince with passOver
  // skips it when it is passable.
  void Add(size_t slot, const Key& key, bool passable = false) {
    const uint64_t n = count_.load(std::memory_order_relaxed) + 1;
    Slot& s = slots_[slot % Slots];
    Way* w = Named(&s, key);
    if (w == nullptr) {
      // The way changed longest ago (an unused one first); what it knew
      // now holds for every key the slot does not name.
      w = &s.ways[0];
      for (Way& o : s.ways) {
        if (o.last < w->last) w = &o;
      }
      if (w->last > s.others.last) s.others.last = w->last;
      if (w->firm > s.others.firm) s.others.firm = w->firm;
      w->key = key;
      w->firm = s.others.firm;
    }
    w->last = n;
    if (!passable) w->firm = n;
    count_.store(n, std::memory_order_release);
  }
  // Whether `key` (of `slot`) changed since `t`, counting passable changes
  // unless passOver (a ticket of another log, from past this one's count,
  // counts as changed).
  bool ChangedSince(const ChangeTicket& t, size_t slot, const Key& key,
                    bool passOver = false) const {
    const Slot& s = slots_[slot % Slots];
    const Way* w = Named(&s, key);
    const Stamp& st = w != nullptr ? *w : s.others;
    const uint64_t last = passOver ? st.firm : st.last;
    return t.seen > count_.load(std::memory_order_relaxed) || last > t.seen;
  }

 private:
  struct Stamp {
    uint64_t last = 0;  // the last change
    uint64_t firm = 0;  // the last that is not passable
  };
  struct Way : Stamp {
    Key key{};
  };
  struct Slot {
    Way ways[Ways];
    Stamp others;  // of the keys no way names
  };
  // The way of key, or null. S is Slot or const Slot.
  template <typename S>
  static auto Named(S* s, const Key& key) -> decltype(&s->ways[0]) {
    for (auto& w : s->ways) {
      if (w.last != 0 && w.key == key) return &w;
    }
    return nullptr;
  }

  Slot slots_[Slots] = {};
  std::atomic<uint64_t> count_{0};
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CHANGELOG_H_
