// A bench table made and opened through the client's table administration.
#ifndef VORN_BENCH_BENCH_OPENTABLE_H_
#define VORN_BENCH_BENCH_OPENTABLE_H_

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"

namespace vorn {
namespace bench {

// Creates table `name` in `parent` with family "cf" through the client and
// opens it as "/<name>": *table and its family id in *family. False when
// a step fails; *err is the open's error.
inline bool MakeOpenTable(fs::VrnClient* c, const fs::FidMsg& parent, const char* name,
                          fs::Inode** table, int32_t* family, int* err) {
  fs::FidMsg fid;
  std::string trail;
  return fs::CreateTable(c, name, parent, nullptr, 0644, fs::TableAttr(), fs::TableAces(), &fid) ==
             0 &&
         fs::CreateColumnFamily(c, fid, "cf", fs::ColumnFamilyAttr()) == 0 &&
         (*table = fs::OpenTable(c, ("/" + std::string(name)).c_str(), &trail, err)) != nullptr &&
         fs::GetColumnFamilyId(*table, c, "cf", family) == 0;
}

}  // namespace bench
}  // namespace vorn

#endif  // VORN_BENCH_BENCH_OPENTABLE_H_
