// Parses fuzz input as fid text and as a fid path, and checks that what
// parses prints back to text that parses to the same fid. The input is
// also read as a FidMsg, whose text must parse back to it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/proto/fid.h"
#include "fs/proto/message_io.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace {

using vorn::fs::FidMsg;

bool Same(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

void CheckPrintsBack(const FidMsg& fid) {
  char buf[vorn::fs::kMaxFidTextLen + 1];
  const size_t n = vorn::fs::FormatFid(fid.cid(), fid.cinum(), fid.uniq(), buf);
  if (n > vorn::fs::kMaxFidTextLen) std::abort();
  const std::string text(buf, n);
  FidMsg again;
  if (!vorn::fs::ParseFid(text, &again) || !Same(fid, again)) std::abort();
}

}  // namespace

VORN_FUZZ_SEEDS() {
  FidMsg fid;
  fid.set_cid(2049);
  fid.set_cinum(16);
  fid.set_uniq(2);
  FidMsg own;
  own.set_cid(vorn::fs::kOwnContainerCid);
  own.set_cinum(4294967295u);
  own.set_uniq(0);
  return {"2049.16.2",
          "4294967295.4294967295.4294967295",
          "0.0.0",
          std::string(vorn::fs::kFidPathPrefix) + "2049.32.65538",
          fid.SerializeAsString(),
          own.SerializeAsString()};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An allocation of exactly the input, so that reading past it shows.
  std::vector<char> text(data, data + size);
  FidMsg fid;
  fid.set_cid(7);
  if (vorn::fs::ParseFid(text.data(), text.size(), &fid)) {
    CheckPrintsBack(fid);
  } else if (fid.cid() != 7 || fid.has_cinum()) {
    std::abort();  // a failed parse leaves the fid as it was
  }
  std::string path(text.begin(), text.end());
  FidMsg fromPath;
  if (vorn::fs::ParseFidPath(path, &fromPath)) {
    const std::string prefix = vorn::fs::kFidPathPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0) std::abort();
    CheckPrintsBack(fromPath);
  }
  FidMsg msg;
  if (vorn::fs::ParseMessage(data, size, &msg)) CheckPrintsBack(msg);
  return 0;
}
