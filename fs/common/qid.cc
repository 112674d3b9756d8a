#include "fs/common/qid.h"

namespace vorn {
namespace fs {
namespace internal {

thread_local int t_MyQid = 0;

}  // namespace internal
}  // namespace fs
}  // namespace vorn
