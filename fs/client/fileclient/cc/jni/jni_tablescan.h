// What the scanner natives (jni_tablescan.cc) do without Java: how many
// rows a call asks the scanner for, and a handed-out row decoded into the
// arrays of a result.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_TABLESCAN_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_TABLESCAN_H_

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"
#include "fs/client/fileclient/cc/table/scanner.h"

namespace vorn {
namespace fs {
namespace jni {

// Rows a call takes without allocating descriptors, and the most one call
// asks for.
constexpr uint32_t kScanStackRows = 4096;
constexpr uint32_t kMaxScanRows = 32768;

// Hands an initialised scanner to Java (GetScanner's last step): from now
// on the natives accept its handle with the table handle it was made on
// until it is closed. Returns the handle.
jlong RegisterScanner(Scanner* scanner, jlong table);

// Closes the scanners made on table handle `table`, which has closed: no
// native can reach them any more. Each goes now, or when the ScanNext still
// in it leaves (which then hands out no row).
void CloseTableScanners(jlong table);
// Scanners whose handles are open (for tests).
size_t OpenScanners();

// The rows to ask the scanner for: what Java wants, but never more than it
// has result objects for, nor kMaxScanRows; 0 for no rows or no slots.
uint32_t ScanRowsToAsk(jint wanted, jsize resultSlots);

// Decodes the families of ref into *row (offsets relative to the row's
// start, its key) and the columns each family added into
// *columnsPerFamily. 0, or -1 when the row does not hold together: family
// lengths that leave the row or do not add up to it, a stream that does
// not decode, or a row too long for Java's int offsets.
int ScanRowDecode(const ScanRowRef& ref, DecodedRow* row, std::vector<int32_t>* columnsPerFamily);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_TABLESCAN_H_
