// A process with no descriptor left: while a NoFreeDescriptor lives, the
// soft RLIMIT_NOFILE is the lowest free descriptor number, so every call
// that makes a descriptor fails with EMFILE. Its end restores the limit.
// Use it in a fresh process (testing/testutil/fresh_process.h): other
// threads of a test binary may need descriptors meanwhile.
// Header only; test code only.
#ifndef VORN_TESTING_TESTUTIL_NO_FREE_DESCRIPTOR_H_
#define VORN_TESTING_TESTUTIL_NO_FREE_DESCRIPTOR_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vorn {
namespace fs {
namespace testutil {

class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!ok_ || fd < 0) {
      ok_ = false;
      return;
    }
    close(fd);
    struct rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(fd);
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~NoFreeDescriptor() { Restore(); }
  NoFreeDescriptor(const NoFreeDescriptor&) = delete;
  NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

  // Whether the limit was lowered.
  bool ok() const { return ok_; }
  void Restore() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  struct rlimit saved_ = {};
  bool ok_ = false;
};

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_NO_FREE_DESCRIPTOR_H_
