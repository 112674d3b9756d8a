// Generated rows stored straight into a table's state (TableFillProc), so
// that scans and their benchmarks can start from many rows without putting
// them through the client first.
#ifndef VORN_TESTING_MINICLUSTER_TABLE_FILL_H_
#define VORN_TESTING_MINICLUSTER_TABLE_FILL_H_

#include <cstdint>
#include <string>

#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/table_state.h"

namespace vorn {
namespace minicluster {

// The key and the value of generated row `i` as TableFillRequest describes
// them (tests rebuild the expectation from the same rule).
std::string FillKey(const std::string& prefixes, uint32_t i);
std::string FillValue(const std::string& key, const std::string& qualifier, int64_t ts,
                      uint32_t valueSize);

// Stores the rows the request describes. 0; kStale for an unknown tablet;
// kInval when a row is refused (an unknown family) or the request asks for
// more than 2^20 rows, columns or versions, or 2^22 cells.
int FillTable(TableState* tables, const TableFillRequest& req);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_TABLE_FILL_H_
