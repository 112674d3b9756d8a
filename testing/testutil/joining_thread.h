// A thread of a test body that is joined on every way out of the body, a
// failed ASSERT_* or a skip included: a std::thread still joinable at its
// destructor ends the whole test binary and hides every other result.
// Header only; test code only.
#ifndef VORN_TESTING_TESTUTIL_JOINING_THREAD_H_
#define VORN_TESTING_TESTUTIL_JOINING_THREAD_H_

#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vorn {
namespace fs {
namespace testutil {

// Starts `body` at once. `release` lets go whatever the body may still wait
// for (a held reply, a gate, a paused server) so that the join cannot hang;
// it runs only when the thread is still unjoined at the end of its scope,
// i.e. when the test left before driving the thread to its end. Declare it
// after everything the body or `release` uses, so that it goes first.
class JoiningThread {
 public:
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, JoiningThread>>>
  explicit JoiningThread(F&& body, std::function<void()> release = nullptr)
      : release_(std::move(release)), thread_(std::forward<F>(body)) {}
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  // Moves keep one owner of the thread (for a vector of them); assigning
  // over a running thread is refused, as it would leave it unjoined.
  JoiningThread(JoiningThread&& other) noexcept = default;
  JoiningThread& operator=(JoiningThread&&) = delete;
  ~JoiningThread() {
    if (!thread_.joinable()) return;
    if (release_) release_();
    thread_.join();
  }

  // The test drove the thread to its end: joins without the release.
  void join() { thread_.join(); }
  bool joinable() const { return thread_.joinable(); }

 private:
  std::function<void()> release_;
  std::thread thread_;
};

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_JOINING_THREAD_H_
