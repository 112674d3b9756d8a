#include "fs/client/fileclient/cc/table/cell_row.h"

#include <utility>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {

CellRow::CellRow(const std::string& key, std::vector<CellFamily> families, int32_t putType)
    : BufferedRow(key.data(), key.size(), putType), families_(std::move(families)) {}

uint64_t CellRow::EncodedSize() const {
  uint64_t n = key().size();
  for (const CellFamily& f : families_) {
    if (f.cells.empty()) continue;
    n += 1;  // the column marker
    for (const Cell& c : f.cells) {
      // Column item, element tag and timestamp, the widest value prefix.
      n += 2 + c.column.size() + 1 + 8 + 4 + c.value.size();
    }
  }
  return n;
}

int CellRow::Encode(void*, MutationWriter* writer, const uint64_t* bytesCopied,
                    CompressedRow* row) {
  row->set_timestamp_only(false);
  for (const CellFamily& f : families_) {
    if (f.cells.empty()) continue;
    const uint64_t before = *bytesCopied;
    writer->ResetFamily();
    for (const Cell& c : f.cells) {
      // A writer that refuses a piece would leave a stream the server reads
      // differently: the row fails instead.
      if (writer->AddColumn(c.column.data(), c.column.size()) != 0 ||
          writer->SetCell(c.timestamp, true) != 0 ||
          writer->AddValue(c.value.data(), c.value.size()) != 0) {
        return ErrInvalid;
      }
    }
    FamilyValueIndex* fi = row->add_families();
    fi->set_family_id(f.id);
    fi->set_length(static_cast<uint32_t>(*bytesCopied - before));
  }
  return 0;
}

}  // namespace fs
}  // namespace vorn
