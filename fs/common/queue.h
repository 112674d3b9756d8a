// An intrusive circular doubly linked list link. A list head is a link that
// points to itself when the list is empty. No locking: owners lock.
#ifndef VORN_FS_COMMON_QUEUE_H_
#define VORN_FS_COMMON_QUEUE_H_

namespace vorn {
namespace fs {

struct Queue {
  Queue* next;
  Queue* prev;

  Queue() { MakeEmpty(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void MakeEmpty() { next = prev = this; }
  bool Empty() const { return next == this; }

  // Appends `link` at the tail of the list headed by this.
  void Append(Queue* link) { InsertBefore(link, this); }

  // Inserts `link` before `at`.
  static void InsertBefore(Queue* link, Queue* at) {
    link->next = at;
    link->prev = at->prev;
    at->prev->next = link;
    at->prev = link;
  }

  // Unlinks `link` and points it at itself.
  static void Remove(Queue* link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->MakeEmpty();
  }

  // First link of the list headed by this, or null when empty.
  Queue* First() const { return Empty() ? nullptr : next; }
  // The link after `link` in the list headed by this, or null at the end.
  Queue* Next(const Queue* link) const { return link->next == this ? nullptr : link->next; }
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_QUEUE_H_
