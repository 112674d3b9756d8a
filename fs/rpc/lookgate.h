// Whether the RPC loop looks for work for a while before it sleeps in poll.
//
// A look pays when work comes within it (the loop saves the wake-up of a
// sleeping thread) and costs its whole length when none comes. The gate
// keeps a moving share of recent turns after activity whose work came
// within the look's time, and stays open while that share is at least a
// floor. Request/reply traffic with a pause after each reply finds work in
// about half the turns (the reply to what was sent, not the next request),
// so a floor above one half closes the gate for it, while back-to-back
// calls find work in nearly every turn and keep it open.
//
// One per RPC loop; RPC thread only. Copyable (plain values).
#ifndef VORN_FS_RPC_LOOKGATE_H_
#define VORN_FS_RPC_LOOKGATE_H_

namespace vorn {
namespace fs {

class LookGate {
 public:
  static constexpr int kDefaultFloorPercent = 75;

  // 0: always open; 100: closed after the first turn without work.
  void SetFloorPercent(int percent) {
    floor_ = (percent < 0 ? 0 : percent > 100 ? 100 : percent) * kOne / 100;
  }
  bool Open() const { return share_ >= floor_; }
  // Counts one turn after activity: whether work came within the look's
  // time (looked for, or slept through while the gate was closed).
  // Each step is rounded away from zero, so that the share reaches its
  // target instead of stopping short of it (a floor near 100 % could then
  // never reopen the gate).
  void Count(bool found) {
    const int delta = (found ? kOne : 0) - share_;
    share_ += delta >= 0 ? (delta + kWeight - 1) / kWeight : -((-delta + kWeight - 1) / kWeight);
  }

 private:
  static constexpr int kOne = 256;   // the share's unit
  static constexpr int kWeight = 8;  // a turn moves the share by 1/8 of the way
  int share_ = kOne;
  int floor_ = kDefaultFloorPercent * kOne / 100;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_LOOKGATE_H_
