/*
 * Generates rows from a request and puts them into whichever tablets of the table hold their keys.
 * FillTable uses the tablet in the request just to find the table, builds each row with FillKey
 * and FillValue, sorts the rows into one batch per tablet and then stores batch after batch.
 */
#include "testing/minicluster/table_fill.h"

#include <cstdio>
#include <vector>

namespace vorn {
namespace minicluster {
namespace {

constexpr uint64_t kMaxFill = 1u << 20;

}  // namespace

std::string FillKey(const std::string& prefixes, uint32_t i) {
  const size_t n = prefixes.empty() ? 1 : prefixes.size();
  char digits[16];
  // With prefixes "ab", row 5 gets prefix 'b' and number 5 / 2 = 2, thus "b000002".
  std::snprintf(digits, sizeof(digits), "%06u", static_cast<unsigned>(i / n));
  std::string key;
  if (!prefixes.empty()) key.push_back(prefixes[i % n]);
  return key + digits;
}

std::string FillValue(const std::string& key, const std::string& qualifier, int64_t ts,
                      uint32_t valueSize) {
  std::string v = key + "/" + qualifier + "/" + std::to_string(ts);
  // Pads only; a text already longer than valueSize is kept whole.
  if (v.size() < valueSize) v.resize(valueSize, '.');
  return v;
}

int FillTable(TableState* tables, const TableFillRequest& req) {
  // The single limits come first: with each factor at most 2^20, the 64-bit product cannot
  // overflow.
  if (req.count() > kMaxFill || req.columns() > kMaxFill || req.versions() > kMaxFill ||
      static_cast<uint64_t>(req.count()) * req.columns() * req.versions() > kMaxFill * 4) {
    return kInval;
  }
  TabletInfo any;
  int rc = tables->Tablet(Fid::FromMsg(req.tablet_fid()), &any);
  if (rc != kOk) return rc;
  std::vector<TabletInfo> tablets;
  rc = tables->LookupTablets(any.table, std::string(), 1u << 20, &tablets);
  if (rc != kOk) return rc;

  // Rows come in key order only within one prefix, so each goes to its
  // tablet's batch.
  std::vector<std::vector<PutRow>> batches(tablets.size());
  for (uint32_t i = 0; i < req.count(); i++) {
    PutRow row;
    row.key = FillKey(req.prefixes(), i);
    MutFamily fam;
    for (uint32_t c = 0; c < req.columns(); c++) {
      MutColumn col;
      col.qualifier = "c" + std::to_string(c);
      // Versions run from the highest timestamp down to 1, and the final element carries the last
      // flag.
      for (uint32_t v = req.versions(); v >= 1; v--) {
        MutElement e;
        e.type = kMutValue32;
        e.ts = v;
        e.last = v == 1;
        e.value = FillValue(row.key, col.qualifier, v, req.value_size());
        col.elements.push_back(std::move(e));
      }
      fam.columns.push_back(std::move(col));
    }
    row.families.emplace_back(req.family_id(), std::move(fam));
    size_t t = 0;
    while (t < tablets.size() && !tablets[t].Holds(row.key)) t++;
    // Returns before the first Put, so nothing has been stored yet.
    if (t == tablets.size()) return kInval;
    batches[t].push_back(std::move(row));
  }
  for (size_t t = 0; t < tablets.size(); t++) {
    std::vector<int32_t> acks;
    rc = tables->Put(tablets[t].fid, batches[t], &acks);
    if (rc != kOk) return rc;
    for (int32_t a : acks) {
      if (a != kOk) return kInval;
    }
  }
  return kOk;
}

}  // namespace minicluster
}  // namespace vorn
