// A row put from C++: its key and, per column family, cells of one column
// and one value each. The put buffers take it like any BufferedRow, so C++
// callers (tests, benchmarks, tools) put rows without a Java virtual
// machine.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CELL_ROW_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CELL_ROW_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/putbuffer.h"

namespace vorn {
namespace fs {

struct Cell {
  std::string column;
  int64_t timestamp = 0;
  std::string value;
};

struct CellFamily {
  int32_t id = 0;
  std::vector<Cell> cells;  // a family without cells is left out of the row
};

class CellRow : public BufferedRow {
 public:
  CellRow(const std::string& key, std::vector<CellFamily> families, int32_t putType = 0);

  // Key and cells as the put encodes them; an estimate that covers the row.
  uint64_t EncodedSize() const;

  int Encode(void* env, MutationWriter* writer, const uint64_t* bytesCopied,
             CompressedRow* row) override;

 private:
  std::vector<CellFamily> families_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CELL_ROW_H_
