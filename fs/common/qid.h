// The dispatch-queue id of the calling thread. The dispatcher sets it when a
// thread becomes a queue's thread; every other thread reads 0.
#ifndef VORN_FS_COMMON_QID_H_
#define VORN_FS_COMMON_QID_H_

namespace vorn {
namespace fs {

namespace internal {
extern thread_local int t_MyQid;
}  // namespace internal

inline int CurrentQid() { return internal::t_MyQid; }
inline void SetCurrentQid(int qid) { internal::t_MyQid = qid; }

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_QID_H_
