// What the scanner natives do without a virtual machine: rows of the mini
// cluster's table service decoded into a result's arrays, rows whose
// lengths do not hold together refused, the number of rows a call may ask
// for, and the paths that end before any Java object is touched (pending
// flush errors, closes).
#include "fs/client/fileclient/cc/jni/jni_tablescan.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <climits>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_cluster_testutil.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/table_fill.h"

extern "C" {
jlong Java_com_vorn_fs_jni_VornTableTools_GetScanner(JNIEnv*, jclass, jlong, jlong, jobject);
jint Java_com_vorn_fs_jni_VornTableTools_ScanNext(JNIEnv*, jclass, jlong, jlong, jlong, jint,
                                                  jobjectArray);
jint Java_com_vorn_fs_jni_VornTableTools_ScannerClearOldBuffer(JNIEnv*, jclass, jlong, jlong,
                                                               jlong);
jint Java_com_vorn_fs_jni_VornTableTools_ScannerClose(JNIEnv*, jclass, jlong, jlong, jlong);
}

namespace vorn {
namespace fs {
namespace jni {
namespace {

// A cluster of one file server for the suite, a client of it per test.
class ScanNativesTest : public jnitest::ClusterSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    SetSoftMount(true);
    client_ = NewClient();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (table_ != nullptr) CloseTable(client_, table_);
    DestroyVrnClient(client_);
  }

  FidMsg RootFid() const {
    FidMsg f;
    f.set_cid(client_->rootCid());
    f.set_cinum(minicluster::kRootCinum);
    f.set_uniq(minicluster::kRootUniq);
    return f;
  }

  // An open table with families "a" and "b" into *a and *b.
  void MakeTable(const char* name, int32_t* a, int32_t* b) {
    FidMsg fid;
    ASSERT_EQ(CreateTable(client_, name, RootFid(), nullptr, 0644, TableAttr(), TableAces(), &fid),
              0);
    ASSERT_EQ(CreateColumnFamily(client_, fid, "a", ColumnFamilyAttr()), 0);
    ASSERT_EQ(CreateColumnFamily(client_, fid, "b", ColumnFamilyAttr()), 0);
    std::string trail;
    int err = -1;
    table_ = OpenTable(client_, (std::string("/") + name).c_str(), &trail, &err);
    ASSERT_NE(table_, nullptr) << err;
    ASSERT_EQ(GetColumnFamilyId(table_, client_, "a", a), 0);
    ASSERT_EQ(GetColumnFamilyId(table_, client_, "b", b), 0);
  }

  void Fill(int32_t family, uint32_t count, uint32_t columns, uint32_t versions,
            uint32_t valueSize) {
    TabletEntry te;
    ASSERT_EQ(GetTableEntry(table_, client_, KeyBuf("", 0), &te, false), 0);
    minicluster::TableFillRequest req;
    *req.mutable_tablet_fid() = te.fid();
    req.set_family_id(family);
    req.set_prefixes("r");
    req.set_count(count);
    req.set_columns(columns);
    req.set_versions(versions);
    req.set_value_size(valueSize);
    minicluster::StatusReply reply;
    ASSERT_EQ(mc_->Control(1).Call(minicluster::TableFillProc, req, &reply), 0);
  }

  VrnClient* client_ = nullptr;
  Inode* table_ = nullptr;
};

void CollectBytes(void* arg, const void* bytes, uint64_t n) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), n);
}

// One family's cells: column "q" holding `value`.
std::string Cells(const std::string& value) {
  std::string out;
  MutationWriter w;
  w.Init(&CollectBytes, &out);
  EXPECT_EQ(w.AddColumn("q", 1), 0);
  EXPECT_EQ(w.SetCell(100, true), 0);
  EXPECT_EQ(w.AddValue(value.data(), value.size()), 0);
  return out;
}

TEST_F(ScanNativesTest, ScannedRowsDecodeRelativeToTheirKeyFamilyByFamily) {
  int32_t a = 0, b = 0;
  MakeTable("decode", &a, &b);
  if (HasFatalFailure()) return;
  Fill(a, 40, 2, 3, 0);
  Fill(b, 40, 1, 1, 300);
  if (HasFatalFailure()) return;

  RowConstraint rc;
  rc.set_max_versions(3);
  Scanner s;
  ASSERT_EQ(s.Init(client_, table_, "", 0, "", 0, &rc, false), 0);
  std::vector<ScanRowRef> refs(64);
  uint32_t n = 0;
  ASSERT_EQ(s.Next(64, refs.data(), &n), 0);
  ASSERT_EQ(n, 40u);

  DecodedRow row;
  std::vector<int32_t> perFamily;
  for (uint32_t i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    const ScanRowRef& ref = refs[i];
    ASSERT_EQ(ScanRowDecode(ref, &row, &perFamily), 0);
    const std::string key = minicluster::FillKey("r", i);
    const std::string bytes(ref.data, ref.keyLength + ref.valueLength);
    ASSERT_EQ(bytes.substr(0, ref.keyLength), key);
    uint64_t sum = ref.keyLength;
    for (uint32_t f = 0; f < ref.familyCount; f++) sum += ref.familyLengths[f];
    EXPECT_EQ(sum, bytes.size());
    ASSERT_EQ(perFamily, (std::vector<int32_t>{2, 1}));
    ASSERT_EQ(row.versions, (std::vector<int32_t>{3, 3, 1}));
    ASSERT_EQ(row.ts, (std::vector<int64_t>{3, 2, 1, 3, 2, 1, 1}));
    const char* quals[] = {"c0", "c1", "c0"};
    size_t cell = 0;
    for (size_t c = 0; c < row.coff.size(); c++) {
      ASSERT_EQ(bytes.substr(row.coff[c], row.clen[c]), quals[c]);
      for (int v = 0; v < row.versions[c]; v++, cell++) {
        const uint32_t size = c == 2 ? 300 : 0;
        EXPECT_EQ(bytes.substr(row.voff[cell], row.vallen[cell]),
                  minicluster::FillValue(key, quals[c], row.ts[cell], size));
      }
    }
  }
}

// These calls end before any Java object is touched, so they run here
// without a virtual machine.
TEST_F(ScanNativesTest, AFlushErrorFailsOneCallAndLeavesTheScannerForTheNextClose) {
  int32_t a = 0, b = 0;
  MakeTable("flusherr", &a, &b);
  if (HasFatalFailure()) return;
  Fill(a, 10, 1, 1, 0);
  if (HasFatalFailure()) return;
  const jlong c = RegisterClient(client_);
  const jlong t = [&] {
    ClientCall call(c);
    return RegisterOpenFile(call, table_);
  }();
  auto* s = new Scanner();
  ASSERT_EQ(s->Init(client_, table_, "", 0, "", 0, nullptr, false), 0);
  const jlong h = RegisterScanner(s, t);

  // Each call takes the error; it is reported once.
  SetFlushError(table_, static_cast<uint64_t>(t), ErrIo);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScanNext(nullptr, nullptr, c, t, h, 1, nullptr),
            -ErrIo);
  SetFlushError(table_, static_cast<uint64_t>(t), ErrIo);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClearOldBuffer(nullptr, nullptr, c, t, h),
            -ErrIo);
  SetFlushError(table_, static_cast<uint64_t>(t), ErrIo);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_GetScanner(nullptr, nullptr, c, t, nullptr), 0);
  EXPECT_EQ(TakeFlushError(table_, static_cast<uint64_t>(t)), 0);
  SetFlushError(table_, static_cast<uint64_t>(t), ErrIo);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClose(nullptr, nullptr, c, t, h), -ErrIo);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClose(nullptr, nullptr, c, t, h), 0);
  // Gone: a further close is refused, never a second free.
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClose(nullptr, nullptr, c, t, h),
            -ErrInvalid);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClearOldBuffer(nullptr, nullptr, c, t, h),
            -ErrInvalid);

  // A scanner whose table Java closed first: refused, and taken out of
  // the registry and freed with that close (the leak check sees a scanner
  // taken out but not freed). Opened again, the table gets a new handle,
  // of which the scanner is not one.
  auto* s2 = new Scanner();
  ASSERT_EQ(s2->Init(client_, table_, "", 0, "", 0, nullptr, false), 0);
  const jlong h2 = RegisterScanner(s2, t);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClose(nullptr, nullptr, c, 12345, h2),
            -ErrInvalid);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClose(nullptr, nullptr, 12345, t, h2),
            -ErrInvalid);
  {
    ClientCall call(c);
    ASSERT_EQ(TakeOpenFile(call, t), table_);
  }
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClose(nullptr, nullptr, c, t, h2),
            -ErrInvalid);
  const jlong t2 = [&] {
    ClientCall call(c);
    return RegisterOpenFile(call, table_);
  }();
  EXPECT_NE(t2, t) << "an open of the table again is a new handle";
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClose(nullptr, nullptr, c, t, h2),
            -ErrInvalid);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClose(nullptr, nullptr, c, t2, h2),
            -ErrInvalid);
  // A scanner left open when its client closes goes with the client's
  // tables.
  const size_t open = OpenScanners();
  auto* s3 = new Scanner();
  ASSERT_EQ(s3->Init(client_, table_, "", 0, "", 0, nullptr, false), 0);
  const jlong h3 = RegisterScanner(s3, t2);
  EXPECT_EQ(OpenScanners(), open + 1);
  EXPECT_EQ(TakeClient(c), client_);
  EXPECT_EQ(OpenScanners(), open);
  EXPECT_EQ(Java_com_vorn_fs_jni_VornTableTools_ScannerClose(nullptr, nullptr, c, t2, h3),
            -ErrInvalid);
}

TEST(ScanRowDecode, RowsWhoseLengthsDoNotHoldTogetherAreRefused) {
  const std::string key = "k1";
  const std::string cells = Cells("value");
  // Room after the row, so that a length past it still reads our memory.
  const std::string bytes = key + cells + std::string(16, '\0');
  const int32_t id = 1;
  struct Case {
    const char* name;
    uint64_t keyLength, valueLength;
    int32_t familyLength;
    uint32_t families;
    int want;
  } cases[] = {
      {"a row that holds together", 2, cells.size(), static_cast<int32_t>(cells.size()), 1, 0},
      {"a row without families", 2, 0, 0, 0, 0},
      {"a family past the row", 2, cells.size(), static_cast<int32_t>(cells.size()) + 1, 1, -1},
      {"families short of the row", 2, cells.size() + 1, static_cast<int32_t>(cells.size()), 1, -1},
      {"a negative family length", 2, cells.size(), -1, 1, -1},
      {"a cut stream", 2, cells.size() - 1, static_cast<int32_t>(cells.size()) - 1, 1, -1},
      {"a key beyond Java's ints", uint64_t{1} << 31, cells.size(),
       static_cast<int32_t>(cells.size()), 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanRowRef ref{};
    ref.keyLength = c.keyLength;
    ref.valueLength = c.valueLength;
    ref.data = bytes.data();
    ref.familyCount = c.families;
    ref.familyIds = c.families > 0 ? &id : nullptr;
    ref.familyLengths = c.families > 0 ? &c.familyLength : nullptr;
    DecodedRow row;
    std::vector<int32_t> perFamily;
    EXPECT_EQ(ScanRowDecode(ref, &row, &perFamily), c.want);
    if (c.want == 0) {
      EXPECT_EQ(perFamily.size(), c.families);
    }
  }
}

TEST(ScanRowsToAsk, NeverMoreThanTheResultsHoldNorTheCap) {
  struct Case {
    jint wanted;
    jsize slots;
    uint32_t want;
  } cases[] = {
      {10000, 10000, 10000},    // above the descriptors kept per thread
      {100000, 100000, 32768},  // capped
      {4096, 10, 10},           // a shorter result array
      {1, 4096, 1},
      {0, 10, 0},
      {-5, 10, 0},
      {7, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanRowsToAsk(c.wanted, c.slots), c.want) << c.wanted << " " << c.slots;
  }
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
