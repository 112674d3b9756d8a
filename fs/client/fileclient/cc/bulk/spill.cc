/*
 * Builds a spill in memory and reads it back. Spill takes rows in ascending key order through
 * BeginRow, AddFamilyValue and EndRow: keys and encoded entries live in its arena, values go
 * either inside the row's key entry or onto their family's stream, and finished rows form a linked
 * list. SpillRowIterator walks that list and loads a SpillDataIterator, which fetches the row's
 * values from either place. The encoders and parsers for key entries, the validation of spill map
 * records and the tracking of per-family min/max ranges stand beside this path.
 */
#include "fs/client/fileclient/cc/bulk/spill.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::DbSpill, vorn::fs::TraceModule::DB);

namespace vorn {
namespace fs {

namespace {

constexpr uint32_t kInlinedBit = 0x80000000u;
constexpr uint32_t kCountMask = 0x3FF;

void PutLe32(uint32_t v, char* p) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}

uint32_t GetLe32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
         static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

}  // namespace

void EncodeKeyEntryV2(const KeyEntryDesc& desc, const void* inlineBytes, char* out) {
  // The head word holds the family count in bits 0 to 9 and the inline length in bits 10 to 19: 2
  // families with 5 inline bytes give 2 | 5 << 10 = 5122. A 12-byte record per family follows from
  // byte 4, then the inline bytes. The caller must size out for all of it and keep both numbers
  // below 1024.
  PutLe32(desc.nFam | desc.inlineLength << 10, out);
  for (uint32_t i = 0; i < desc.nFam; i++) {
    const KeyEntryRecord& r = desc.rec[i];
    char* p = out + 4 + 12 * i;
    PutLe32((r.familyId & kFamilyIdMask) | (r.inlined ? kInlinedBit : 0), p);
    PutLe32(r.offset, p + 4);
    PutLe32(r.length, p + 8);
  }
  if (desc.inlineLength > 0) {
    std::memcpy(out + KeyEntrySize(desc.nFam), inlineBytes, desc.inlineLength);
  }
}

void ToSpillKeyEntry(const KeyEntryDesc& desc, const void* inlineBytes, SpillKeyEntry* msg) {
  msg->Clear();
  for (uint32_t i = 0; i < desc.nFam; i++) {
    SpillKeyEntry::FamilyValue* v = msg->add_family_values();
    v->set_family_id(static_cast<int32_t>(desc.rec[i].familyId & kFamilyIdMask));
    v->set_offset(desc.rec[i].offset);
    v->set_length(desc.rec[i].length);
    v->set_inlined(desc.rec[i].inlined);
  }
  if (desc.inlineLength != 0) {
    msg->set_inline_data(static_cast<const char*>(inlineBytes), desc.inlineLength);
  }
}

bool ParseKeyEntry(uint32_t version, const KeyBuf& entry, KeyEntryDesc* desc, char* inlineOut) {
  if (version == 0) return ParseKeyEntryV0(entry, desc, inlineOut);
  if (version == 1 || version == 2) return ParseKeyEntryV2(entry, desc, inlineOut);
  VORN_TRACE(TraceLevel::Error, "Invalid fmtversion %d", static_cast<int>(version));
  return false;
}

bool ParseKeyEntryV2(const KeyBuf& entry, KeyEntryDesc* desc, char* inlineOut) {
  if (entry.size() < KeyEntrySize(1)) {
    VORN_TRACE(TraceLevel::Error, "Invalid Key entry of sz %d", static_cast<int>(entry.size()));
    return false;
  }
  uint32_t h = GetLe32(entry.data());
  uint32_t nFam = h & kCountMask;
  uint32_t inl = (h >> 10) & kCountMask;
  // Added in 64 bits and compared for equality, so a truncated entry and one with trailing bytes
  // are both refused. desc is written only after the checks pass.
  uint64_t expected = uint64_t{KeyEntrySize(nFam)} + inl;
  // Also refuse what the decoded head could not hold, so a bad entry never
  // writes past the caller's record array or inline buffer.
  if (entry.size() != expected || nFam > kMaxColumnFamilies || inl > kSpillInlineBytes ||
      (h >> 20) != 0) {
    VORN_TRACE(TraceLevel::Error, "Invalid Key entry sz %d found, expectedSz %d",
               static_cast<int>(entry.size()), static_cast<int>(expected));
    return false;
  }
  desc->nFam = nFam;
  desc->inlineLength = inl;
  for (uint32_t i = 0; i < nFam; i++) {
    const char* p = entry.data() + 4 + 12 * i;
    uint32_t w = GetLe32(p);
    desc->rec[i].familyId = w & kFamilyIdMask;
    desc->rec[i].inlined = (w & kInlinedBit) != 0;
    desc->rec[i].offset = GetLe32(p + 4);
    desc->rec[i].length = GetLe32(p + 8);
  }
  if (inlineOut != nullptr && inl != 0) {
    std::memcpy(inlineOut, entry.data() + KeyEntrySize(nFam), inl);
  }
  return true;
}

bool ParseKeyEntryV0(const KeyBuf& entry, KeyEntryDesc* desc, char* inlineOut) {
  SpillKeyEntry msg;
  if (!msg.ParseFromArray(entry.data(), static_cast<int>(entry.size())) ||
      msg.family_values_size() > kMaxColumnFamilies ||
      msg.inline_data().size() > kSpillInlineBytes) {
    VORN_TRACE(TraceLevel::Error, "Invalid key entry");
    return false;
  }
  desc->nFam = static_cast<uint32_t>(msg.family_values_size());
  for (uint32_t i = 0; i < desc->nFam; i++) {
    const SpillKeyEntry::FamilyValue& v = msg.family_values(static_cast<int>(i));
    desc->rec[i].familyId = static_cast<uint32_t>(v.family_id()) & kFamilyIdMask;
    desc->rec[i].offset = v.offset();
    desc->rec[i].length = v.length();
    desc->rec[i].inlined = v.inlined();
  }
  desc->inlineLength = static_cast<uint32_t>(msg.inline_data().size());
  if (inlineOut != nullptr && desc->inlineLength != 0) {
    std::memcpy(inlineOut, msg.inline_data().data(), desc->inlineLength);
  }
  return true;
}

const SpillMapEntry::FamilyEntry* FindFamilyEntry(const SpillMapEntry& entry, int32_t familyId,
                                                  int32_t* hint) {
  int n = entry.families_size();
  if (n == 0) return nullptr;
  // The hint is where the search begins, left one past the previous hit, so asking for families in
  // stored order finds each at the first comparison. With 3 families, a hit at index 2 leaves 3,
  // and 3 % 3 starts over at 0. The unsigned casts keep a negative hint from giving a negative
  // index. A failed search leaves the hint alone.
  int start = static_cast<int>(static_cast<uint32_t>(*hint) % static_cast<uint32_t>(n));
  for (int k = 0; k < n; k++) {
    int i = (start + k) % n;
    if (entry.families(i).family_id() == familyId) {
      *hint = i + 1;
      return &entry.families(i);
    }
  }
  return nullptr;
}

bool ValidateSpillMapEntry(const KvMsg& kv, uint32_t spillId, SpillMapEntry* entry) {
  // A spill is described by up to two records fed to the same entry: the one keyed by spillId,
  // parsed into entry, then an optional one with kSpillExtnBit set, merged into it. They must come
  // in that order, since the second is checked against the fid the first stored. On failure entry
  // may already hold parsed data.
  const uint32_t key = kv.key().key_u32();
  if (key == spillId) {
    if (!entry->ParseFromString(kv.value())) {
      VORN_TRACE(TraceLevel::Error, "Invalid SpillMapEntry: parse failed");
      return false;
    }
    if (!entry->has_spillfid()) {
      VORN_TRACE(TraceLevel::Error, "Invalid SpillMapEntry: no fid");
      return false;
    }
    for (int i = 0; i < entry->families_size(); i++) {
      if (!entry->families(i).has_family_id()) {
        VORN_TRACE(TraceLevel::Error, "Invalid SpillMapEntry: no familyId, for %d FamilyEntry", i);
        return false;
      }
    }
    return true;
  }
  if ((key & ~kSpillExtnBit) != spillId || (key & kSpillExtnBit) == 0) return false;
  if (!entry->has_spillfid()) {
    VORN_TRACE(TraceLevel::Error, "Invalid SpillMapEntry: no fid");
    return false;
  }
  SpillMapEntry extn;
  if (!extn.ParseFromString(kv.value())) {
    VORN_TRACE(TraceLevel::Error, "Invalid SpillMapEntry: parse failed for extn entry");
    return false;
  }
  if (!extn.has_spillfid()) {
    VORN_TRACE(TraceLevel::Error, "Invalid SpillMapEntry: no fid in extn entry");
    return false;
  }
  const FidMsg& a = entry->spillfid();
  const FidMsg& b = extn.spillfid();
  // Compared before the merge, which would overwrite the fid in entry with this one.
  if (a.cid() != b.cid() || a.cinum() != b.cinum() || a.uniq() != b.uniq()) {
    VORN_TRACE(TraceLevel::Error, "Invalid SpillMapEntries: fids mismatch");
    return false;
  }
  if (!extn.has_bloom()) {
    VORN_TRACE(TraceLevel::Error, "Invalid SpillMapEntry: no bloom in extn entry");
    return false;
  }
  entry->MergeFrom(extn);
  VORN_TRACE(TraceLevel::Debug, "merging spillMapEntry %d spillFid %u.%u.%u",
             static_cast<int>(spillId), b.cid(), b.cinum(), b.uniq());
  return true;
}

// --- FamilyInfoBuilder

void FamilyInfoBuilder::Init(const uint32_t* familyIds, int n) {
  assert(items_.empty());
  items_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    // An inverted range means nothing seen yet: the first Widen replaces both ends, since a real
    // value is at most INT64_MAX and at least INT64_MIN.
    items_.push_back(Item{static_cast<int32_t>(familyIds[i]), INT64_MAX, INT64_MIN});
  }
  hint_ = 0;
}

const FamilyInfoBuilder::Item* FamilyInfoBuilder::Find(int32_t familyId) const {
  // With no items the loop is skipped, so n = 0 never reaches the modulo. The hint moves even in
  // this const method, so concurrent lookups on one builder need outside locking.
  int n = Count();
  for (int k = 0; k < n; k++) {
    int i = (hint_ + k) % n;
    if (items_[i].familyId == familyId) {
      hint_ = (i + 1) % n;
      return &items_[i];
    }
  }
  return nullptr;
}

FamilyInfoBuilder::Item* FamilyInfoBuilder::Find(int32_t familyId) {
  return const_cast<Item*>(static_cast<const FamilyInfoBuilder*>(this)->Find(familyId));
}

void FamilyInfoBuilder::Widen(int32_t familyId, int64_t mints, int64_t maxts) {
  Item* it = Find(familyId);
  if (it == nullptr) return;
  if (mints < it->mints) it->mints = mints;
  if (maxts > it->maxts) it->maxts = maxts;
}

void FamilyInfoBuilder::WidenBy(const FamilyInfoBuilder& other) {
  for (const Item& o : other.items_) Widen(o.familyId, o.mints, o.maxts);
}

// --- Spill

Spill::Spill(const uint32_t* familyIds, int n, TableSchemaBase* schema, bool binaryKeyEntries)
    : arena_(kSpillArenaTag),
      families_(new SpillFamily[n > 0 ? n : 1]),
      nFamilies_(n),
      schema_(schema),
      fmtVersion_(binaryKeyEntries ? kSpillFmtBinary : kSpillFmtV0) {
  assert(n >= 0 && n <= kMaxColumnFamilies);
  for (int i = 0; i < n; i++) {
    families_[i].id = familyIds[i];
    const SchemaFamily* sf = schema_ != nullptr ? schema_->GetSchemaFamily(familyIds[i]) : nullptr;
    // Bit i stands for position i in families_, not for the family id. Without a schema, or for a
    // family it doesn't know, the bit stays clear and values take the staged path.
    if (sf != nullptr && sf->has_in_memory() && sf->in_memory()) inMemMask_ |= uint64_t{1} << i;
  }
}

int Spill::FamilyIndex(uint32_t familyId) const {
  for (int i = 0; i < nFamilies_; i++) {
    if (families_[i].id == familyId) return i;
  }
  return -1;
}

void Spill::BeginRow(const KeyBuf& key) {
  // EndRow keeps cur_ when a row had no values, so that entry is reused here. It isn't linked into
  // the list until EndRow.
  if (cur_ == nullptr) {
    cur_ = new (arena_.AllocateAligned(sizeof(SpillEntry))) SpillEntry{KeyBuf(), KeyBuf(), nullptr};
  }
  assert(!lastEntry_ || lastEntry_->key.cmp(key) < 0);
  char* k = nullptr;
  if (key.size() > 0) {
    k = arena_.Allocate(key.size());
    std::memcpy(k, key.data(), key.size());
  }
  cur_->key = KeyBuf(k, key.size());
  cur_->next = nullptr;
  curEntryData_.nFam = 0;
  curEntryData_.inlineLength = 0;
  stagingLength_ = 0;
}

void Spill::AppendInline(KeyEntryRecord* r, const void* bytes) {
  r->offset = curEntryData_.inlineLength;
  r->inlined = true;
  std::memcpy(inline_ + curEntryData_.inlineLength, bytes, r->length);
  curEntryData_.inlineLength += r->length;
}

void Spill::AppendToStream(SpillFamily* f, KeyEntryRecord* r, const void* bytes) {
  // Taken before the append, while the stream's end is still where this value will start.
  r->offset = static_cast<uint32_t>(f->stream.CurrentOffset());
  r->inlined = false;
  f->stream.Append(bytes, r->length);
}

void Spill::AddFamilyValue(uint32_t familyId, const KeyBuf& value) {
  // An empty value leaves no record, so a row of nothing but empty values is dropped by EndRow,
  // and readers can't tell empty from absent.
  if (value.size() == 0) return;
  assert(cur_ != nullptr);
  uint32_t len = static_cast<uint32_t>(value.size());
  valueBytes_ += len;
  assert(curEntryData_.nFam < kMaxColumnFamilies);
  KeyEntryRecord* r = &curEntryData_.rec[curEntryData_.nFam++];
  r->familyId = familyId & kFamilyIdMask;
  r->inlined = false;
  r->offset = 0;
  r->length = len;
  int i = FamilyIndex(familyId);
  assert(i >= 0);
  SpillFamily* f = &families_[i];
  f->valueBytes += len;
  if (inMemMask_ & (uint64_t{1} << i)) {
    // In-memory families take inline room at once and look only at what is already inline, not at
    // what is staged; they can use up room a staged value was counting on.
    if (curEntryData_.inlineLength + len <= kSpillInlineBytes) {
      AppendInline(r, value.data());
    } else {
      AppendToStream(f, r, value.data());
    }
    return;
  }
  // Only one value per family can wait in the staging area; a second value
  // of the same family in one row goes to the stream.
  if (len <= kSpillStagedValueMax && f->stagedOffset < 0 &&
      curEntryData_.inlineLength + stagingLength_ + len <= kSpillInlineBytes) {
    std::memcpy(staging_ + stagingLength_, value.data(), len);
    f->stagedOffset = static_cast<int32_t>(stagingLength_);
    stagingLength_ += len;
  } else {
    AppendToStream(f, r, value.data());
  }
}

uint32_t Spill::EndRow(uint32_t flag) {
  // Nothing is linked or counted for a row without values, and the return is 0 even with a flag.
  if (cur_ == nullptr || curEntryData_.nFam == 0) return 0;
  keyBytes_ += cur_->key.size();
  if (stagingLength_ > 0) {
    for (int i = 0; i < nFamilies_; i++) {
      SpillFamily* f = &families_[i];
      if (f->stagedOffset < 0) continue;
      KeyEntryRecord* r = nullptr;
      for (uint32_t j = 0; j < curEntryData_.nFam; j++) {
        if (curEntryData_.rec[j].familyId == (f->id & kFamilyIdMask)) {
          r = &curEntryData_.rec[j];
          break;
        }
      }
      assert(r != nullptr);
      const char* staged = staging_ + f->stagedOffset;
      // Room is checked again because of in-memory values added after staging. If the limit were
      // 100, a staged 40 followed by an in-memory 70 would make 110, so the staged value goes to
      // its stream.
      if (curEntryData_.inlineLength + r->length > kSpillInlineBytes) {
        AppendToStream(f, r, staged);
      } else {
        AppendInline(r, staged);
      }
      f->stagedOffset = -1;
    }
    stagingLength_ = 0;
  }
  if (SpillFmtSupportsV2KeyEntries(fmtVersion_)) {
    uint32_t size = KeyEntrySize(curEntryData_.nFam) + curEntryData_.inlineLength;
    char* e = arena_.Allocate(size);
    EncodeKeyEntryV2(curEntryData_, inline_, e);
    cur_->keyEntry = KeyBuf(e, size);
  } else {
    assert(fmtVersion_ == 0);
    ToSpillKeyEntry(curEntryData_, inline_, &v0Entry_);
    std::string bytes;
    bool ok = v0Entry_.SerializeToString(&bytes);
    assert(ok);
    (void)ok;
    char* e = arena_.Allocate(bytes.size());
    std::memcpy(e, bytes.data(), bytes.size());
    cur_->keyEntry = KeyBuf(e, bytes.size());
  }
  if (lastEntry_ == nullptr) {
    first_ = cur_;
  } else {
    lastEntry_->next = cur_;
  }
  lastEntry_ = cur_;
  cur_ = nullptr;
  rows_++;
  // Flagged rows are numbered from 1: flags 0, 1, 0, 1 return 0, 1, 0, 2.
  if (flag != 0) return ++flagged_;
  return 0;
}

// --- Iterators

bool SpillDataIterator::Next(uint32_t* familyId, KeyBuf* value) {
  assert(familyIndex_ <= desc_.nFam);
  if (familyIndex_ == desc_.nFam) return false;
  const KeyEntryRecord& r = desc_.rec[familyIndex_];
  // The returned value points into this buffer, shared with the row iterator, so it holds only
  // until the next call. Growth goes to twice the need: 4096 bytes facing a 10000-byte value
  // become 20000.
  if (scratch_->size() < r.length)
    scratch_->resize(2 * std::max<size_t>(scratch_->size(), r.length));
  if (r.inlined) {
    assert(SpillFmtSupportsV2KeyEntries(spill_->FmtVersion()));
    // Inline offsets count from the end of the records, not from the start of the entry.
    std::memcpy(scratch_->data(), row_->keyEntry.data() + KeyEntrySize(desc_.nFam) + r.offset,
                r.length);
  } else {
    int i = spill_->FamilyIndex(r.familyId);
    assert(i >= 0);
    const VecWriter& s = spill_->Family(i).stream;
    // Copy out of the stream's chunks.
    uint64_t off = r.offset;
    uint32_t done = 0;
    const struct iovec* v = s.Iovecs();
    // Whole chunks before the offset are skipped, then pieces are copied. With 16-byte chunks,
    // offset 20 and length 20, chunk 0 is skipped leaving off = 4, chunk 1 gives 12 bytes and
    // chunk 2 the other 8.
    for (int c = 0; c < s.Count() && done < r.length; c++) {
      if (off >= v[c].iov_len) {
        off -= v[c].iov_len;
        continue;
      }
      size_t n = std::min<size_t>(v[c].iov_len - off, r.length - done);
      std::memcpy(scratch_->data() + done, static_cast<const char*>(v[c].iov_base) + off, n);
      done += static_cast<uint32_t>(n);
      off = 0;
    }
    assert(done == r.length);
  }
  familyIndex_++;
  *familyId = r.familyId;
  *value = KeyBuf(scratch_->data(), r.length);
  return true;
}

SpillRowIterator::SpillRowIterator(const Spill* spill)
    : spill_(spill), next_(spill->FirstRow()), scratch_(4096) {}

bool SpillRowIterator::Next(KeyBuf* key, SpillDataIterator* data) {
  if (next_ == nullptr) return false;
  *key = next_->key;
  data->spill_ = spill_;
  data->row_ = next_;
  data->familyIndex_ = 0;
  // data borrows this iterator's buffer, so it must not outlive the iterator, and values read from
  // an earlier row are overwritten once the next row is read.
  data->scratch_ = &scratch_;
  bool ok = ParseKeyEntryV2(next_->keyEntry, &data->desc_, nullptr);
  assert(ok);
  (void)ok;
  next_ = next_->next;
  return true;
}

// Each value is copied by AddFamilyValue before the next data->Next overwrites it. dst decides
// afresh what goes inline, must know the families, and needs keys in ascending order; a row
// without values adds nothing.
void CopyRowToSpill(Spill* dst, const KeyBuf& key, SpillDataIterator* data) {
  dst->BeginRow(key);
  uint32_t id;
  KeyBuf v;
  while (data->Next(&id, &v)) dst->AddFamilyValue(id, v);
  dst->EndRow(0);
}

}  // namespace fs
}  // namespace vorn
