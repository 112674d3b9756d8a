#include "fs/proto/fileserver_procs.h"

namespace vorn {
namespace fs {

void NewerProcPreference::CountDataCall() {
  if (DataEnabled()) return;
  // fetch_add hands every caller its own count, so exactly one of them sees
  // the limit passed and turns the pair on again.
  uint32_t n = dataCallsOff_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n > kDataRetryCalls) {
    dataCallsOff_.store(0, std::memory_order_relaxed);
    data_.store(true, std::memory_order_relaxed);
  }
}

uint16_t NewerProcPreference::WriteProc(uint32_t compressionType) const {
  if (!DataEnabled() && compressionType <= 1) return kProcWriteFile;
  return kProcWriteFileV2;
}

bool NewerProcPreference::OnRejected(uint16_t proc) {
  proc = SplitProcedureArg(proc).proc;
  switch (proc) {
    case kProcReadFileV2:
    case kProcWriteFileV2:
      dataCallsOff_.store(0, std::memory_order_relaxed);
      data_.store(false, std::memory_order_relaxed);
      return true;
    case kProcMkdirSU:
    case kProcSetattrSU:
      namespace_.store(false, std::memory_order_relaxed);
      return true;
    default:
      return false;
  }
}

}  // namespace fs
}  // namespace vorn
