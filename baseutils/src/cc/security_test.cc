#include "baseutils/src/cc/security.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "baseutils/src/cc/security_test_util.h"
#include "fs/common/port/host_account.h"
#include "fs/common/port/thread.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testutil::FixedClock;
using testutil::TempDir;
using testutil::TestKey;
using testutil::WriteFile;

Key MakeKey(uint8_t seed) {
  Key k;
  k.set_key(TestKey(seed));
  return k;
}

TicketAndKey Tk(uint64_t marker) {
  TicketAndKey tk;
  tk.set_expiry_time(marker);
  tk.set_encrypted_ticket(std::string("\x02\x08\x01", 3));
  return tk;
}

TEST(SecurityTest, KeyStore) {
  Security s;
  Key k;
  EXPECT_EQ(s.GetKey(kServerKeyType, &k), 2);
  ASSERT_EQ(s.InstallKey(kServerKeyType, MakeKey(1)), 0);
  ASSERT_EQ(s.InstallKey(kServerKeyType, MakeKey(2)), 0);
  ASSERT_EQ(s.GetKey(kServerKeyType, &k), 0);
  EXPECT_EQ(k.key(), TestKey(2));
  // Only 32-byte keys are installed; the installed one stays.
  for (size_t len : {0u, 16u, 31u, 33u}) {
    Key bad;
    bad.set_key(std::string(len, 'k'));
    EXPECT_EQ(s.InstallKey(kServerKeyType, bad), 22) << len;
  }
  ASSERT_EQ(s.GetKey(kServerKeyType, &k), 0);
  EXPECT_EQ(k.key(), TestKey(2));
  for (int type : {-1, 4, 5}) {
    EXPECT_EQ(s.InstallKey(type, MakeKey(1)), 22) << type;
    EXPECT_EQ(s.GetKey(type, &k), 22) << type;
  }
}

TEST(SecurityTest, TicketStoreMatchesNamesExactly) {
  Security s;
  TicketAndKey got;
  ASSERT_EQ(s.SetTicketAndKey(kServerKeyType, nullptr, Tk(1)), 0);
  ASSERT_EQ(s.SetTicketAndKey(kServerKeyType, "Alpha", Tk(2)), 0);
  ASSERT_EQ(s.SetTicketAndKey(kServerKeyType, "alpha", Tk(3)), 0);
  ASSERT_EQ(s.SetTicketAndKey(kServerKeyType, "", Tk(4)), 0);
  struct {
    const char* cluster;
    int rc;
    uint64_t marker;
  } lookups[] = {{nullptr, 0, 1}, {"Alpha", 0, 2}, {"alpha", 0, 3}, {"", 0, 4}, {"ALPHA", 2, 0}};
  for (const auto& l : lookups) {
    got.Clear();
    EXPECT_EQ(s.GetTicketAndKeyForCluster(kServerKeyType, l.cluster, &got), l.rc);
    EXPECT_EQ(got.expiry_time(), l.marker);
  }
  EXPECT_EQ(s.GetTicketAndKeyForCluster(kUserTicketKeyType, "Alpha", &got), 2);
  // A second ticket replaces the first; the list does not grow.
  ASSERT_EQ(s.SetTicketAndKey(kServerKeyType, "Alpha", Tk(5)), 0);
  ASSERT_EQ(s.GetTicketAndKeyForCluster(kServerKeyType, "Alpha", &got), 0);
  EXPECT_EQ(got.expiry_time(), 5u);
  char name[16];
  EXPECT_EQ(s.GetTicketAndKeyByIndex(kServerKeyType, 4, name, sizeof(name), &got), 2);
  // Newest first.
  ASSERT_EQ(s.GetTicketAndKeyByIndex(kServerKeyType, 0, name, sizeof(name), &got), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(got.expiry_time(), 4u);
  ASSERT_EQ(s.GetTicketAndKeyByIndex(kServerKeyType, 3, name, sizeof(name), &got), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(got.expiry_time(), 1u) << "the ticket of no cluster";
  EXPECT_EQ(s.GetTicketAndKeyByIndex(kServerKeyType, -1, name, sizeof(name), &got), 2);

  ASSERT_EQ(s.SetTicketAndKey(kCrossClusterKeyType, "abcde", Tk(6)), 0);
  got.Clear();
  std::strcpy(name, "zz");
  EXPECT_EQ(s.GetTicketAndKeyByIndex(kCrossClusterKeyType, 0, name, 5, &got), 7);
  EXPECT_STREQ(name, "zz");
  EXPECT_FALSE(got.has_expiry_time());
  EXPECT_EQ(s.GetTicketAndKeyByIndex(kCrossClusterKeyType, 0, name, 6, &got), 0);
  EXPECT_STREQ(name, "abcde");

  for (int type : {-1, 4}) {
    EXPECT_EQ(s.SetTicketAndKey(type, "x", Tk(1)), 22);
    EXPECT_EQ(s.GetTicketAndKeyForCluster(type, "x", &got), 22);
    EXPECT_EQ(s.GetTicketAndKeyByIndex(type, 0, name, sizeof(name), &got), 22);
  }
}

class DefaultTicketFileTest : public testing::Test {
 protected:
  void SetUp() override {
    testutil::UseKeyFileKey(dir_, TestKey(77));
    path_ = dir_.File("vornticket");
    setenv("VORN_TICKETFILE_LOCATION", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VORN_TICKETFILE_LOCATION");
    unsetenv(kKeyFileKeyEnv);
    ResetKeyFileKeyForTest();
  }
  // A ticket file line for the cluster whose ticket's expiry is `marker`.
  std::string Line(const char* cluster, uint64_t marker) {
    std::string blob = Tk(marker).SerializeAsString();
    std::string text(static_cast<size_t>(Security::GetEncodedSize(static_cast<int>(blob.size()))),
                     '\0');
    int n = 0;
    EXPECT_EQ(Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(blob.data()),
                                                      static_cast<int>(blob.size()), &text[0],
                                                      static_cast<int>(text.size()), &n),
              0);
    return std::string(cluster) + " " + text + "\n";
  }
  uint64_t Lookup(Security* s, const char* cluster, int* rc) {
    TicketAndKey got;
    *rc = s->GetTicketAndKeyForCluster(kServerKeyType, cluster, &got);
    return got.expiry_time();
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(DefaultTicketFileTest, ReadOnFirstLookUpAndAgainWhileMissing) {
  Security s;
  int rc = 0;
  Lookup(&s, "c", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_FALSE(s.DefaultTicketFileDone());
  WriteFile(path_, Line("c", 11));
  EXPECT_EQ(Lookup(&s, "c", &rc), 11u);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(s.DefaultTicketFileDone());
  // Read once: a changed file is not read again.
  WriteFile(path_, Line("c", 12));
  EXPECT_EQ(Lookup(&s, "c", &rc), 11u);
  char name[8];
  TicketAndKey got;
  EXPECT_EQ(s.GetTicketAndKeyByIndex(kMaxWireKeyType, 0, name, sizeof(name), &got), 22);
  EXPECT_EQ(s.GetTicketAndKeyForCluster(kMaxWireKeyType, "c", &got), 22);
}

TEST_F(DefaultTicketFileTest, NeverReadOnceTicketsAreInstalled) {
  WriteFile(path_, Line("c", 11));
  Security s;
  ASSERT_EQ(s.SetTicketAndKey(kServerKeyType, "other", Tk(1)), 0);
  int rc = 0;
  Lookup(&s, "c", &rc);
  EXPECT_EQ(rc, 2);

  Security t;
  EXPECT_EQ(t.SetDefaultTicketAndKeyFile(dir_.File("missing").c_str()), 2);
  EXPECT_TRUE(t.DefaultTicketFileDone()) << "set before the read, whatever its result";
  Lookup(&t, "c", &rc);
  EXPECT_EQ(rc, 2);
}

TEST_F(DefaultTicketFileTest, OnlyAPrivateRegularFileIsTrusted) {
  std::string real = dir_.File("real");
  WriteFile(real, Line("c", 11));
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  Security s;
  int rc = 0;
  CaptureStderr();
  Lookup(&s, "c", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(GetCapturedStderr(), "Ignoring ticket file " + path_ + ": it is a symbolic link\n");

  unlink(path_.c_str());
  WriteFile(path_, Line("c", 11), 0620);
  CaptureStderr();
  Lookup(&s, "c", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(GetCapturedStderr(),
            "Ignoring ticket file " + path_ + ": group or others may write it\n");
  chmod(path_.c_str(), 0602);
  CaptureStderr();
  Lookup(&s, "c", &rc);
  EXPECT_EQ(rc, 2);
  GetCapturedStderr();

  unlink(path_.c_str());
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  CaptureStderr();
  Lookup(&s, "c", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(GetCapturedStderr(), "Ignoring ticket file " + path_ + ": it is not a regular file\n");
  rmdir(path_.c_str());

  if (geteuid() == 0) {
    WriteFile(path_, Line("c", 11), 0600);
    ASSERT_EQ(chown(path_.c_str(), 12345, 12345), 0);
    CaptureStderr();
    Lookup(&s, "c", &rc);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(GetCapturedStderr(),
              "Ignoring ticket file " + path_ + ": it is owned by uid 12345, not by uid 0\n");
    unlink(path_.c_str());
  }

  // Readable by others is fine: the file is the user's, not a secret store.
  WriteFile(path_, Line("c", 11), 0644);
  EXPECT_EQ(Lookup(&s, "c", &rc), 11u);
  EXPECT_EQ(rc, 0);
}

// A renewal written to the default ticket file is taken by a refresh once
// the re-check interval has passed, and only a whole, trusted file is.
TEST_F(DefaultTicketFileTest, RefreshTakesARenewedFileOnceTheIntervalPassed) {
  FixedClock clock(1000);
  int64_t nowMs = 1000 * 1000;
  auto later = [&] {
    nowMs += Security::kTicketFileRecheckMs;
    clock.SetMs(nowMs);
  };
  WriteFile(path_, Line("c", 11) + Line("d", 21));
  Security s;
  int rc = 0;
  EXPECT_EQ(s.RefreshDefaultTicketFile(), 0) << "nothing read yet, nothing to refresh";
  ASSERT_EQ(Lookup(&s, "c", &rc), 11u);

  WriteFile(path_, Line("c", 12));
  clock.SetMs(nowMs + Security::kTicketFileRecheckMs - 1);
  EXPECT_EQ(s.RefreshDefaultTicketFile(), 0);
  EXPECT_EQ(Lookup(&s, "c", &rc), 11u) << "not looked at within the interval";
  later();
  EXPECT_EQ(s.RefreshDefaultTicketFile(), 0);
  EXPECT_EQ(Lookup(&s, "c", &rc), 12u);
  EXPECT_EQ(Lookup(&s, "d", &rc), 21u) << "entries the file no longer has stay";

  // Caught half written: nothing of it is taken until it is whole.
  WriteFile(path_, Line("c", 13) + "d ###\n");
  later();
  CaptureStderr();
  EXPECT_EQ(s.RefreshDefaultTicketFile(), kSecBadFileContent);
  GetCapturedStderr();
  EXPECT_EQ(Lookup(&s, "c", &rc), 12u);
  WriteFile(path_, Line("c", 13) + Line("d", 22));
  later();
  EXPECT_EQ(s.RefreshDefaultTicketFile(), 0);
  EXPECT_EQ(Lookup(&s, "c", &rc), 13u);
  EXPECT_EQ(Lookup(&s, "d", &rc), 22u);

  // A link put in its place is refused as at the first read; a file that
  // went away takes nothing with it.
  std::string real = dir_.File("real");
  WriteFile(real, Line("c", 14));
  unlink(path_.c_str());
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  later();
  CaptureStderr();
  EXPECT_EQ(s.RefreshDefaultTicketFile(), kSecNoEntry);
  EXPECT_EQ(GetCapturedStderr(), "Ignoring ticket file " + path_ + ": it is a symbolic link\n");
  unlink(path_.c_str());
  later();
  EXPECT_EQ(s.RefreshDefaultTicketFile(), kSecNoEntry);
  EXPECT_EQ(Lookup(&s, "c", &rc), 13u);
  EXPECT_EQ(rc, 0);

  // Tickets the process installs itself are never replaced from the file.
  WriteFile(path_, Line("c", 15));
  ASSERT_EQ(s.SetTicketAndKey(kServerKeyType, "c", Tk(99)), 0);
  later();
  EXPECT_EQ(s.RefreshDefaultTicketFile(), 0);
  EXPECT_EQ(Lookup(&s, "c", &rc), 99u);
}

// The number of the lowest free descriptor.
int LowestFreeDescriptor() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

// A ticket file that is there but cannot be opened (no descriptor left)
// fails the look-up with that errno, not as a missing file, and the next
// look-up reads it. The limit is the whole process's: a child of its own.
TEST_F(DefaultTicketFileTest, FileThatCannotBeOpenedFailsWithItsErrnoAndIsReadAgain) {
  WriteFile(path_, Line("c", 11));
  EXPECT_EXIT(
      {
        Security s;
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        struct rlimit low = lim;
        low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
        setrlimit(RLIMIT_NOFILE, &low);
        // Nothing but the look-up between the limits (the sanitizers'
        // checks of this fixture's calls may need a descriptor).
        TicketAndKey none;
        int first = s.GetTicketAndKeyForCluster(kServerKeyType, "c", &none);
        bool done = s.DefaultTicketFileDone();
        setrlimit(RLIMIT_NOFILE, &lim);
        int second = 0;
        uint64_t got = Lookup(&s, "c", &second);
        fprintf(stderr, "first %d done %d, then %d with %llu\n", first, done ? 1 : 0, second,
                static_cast<unsigned long long>(got));
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Cannot read ticket file .*: Too many open files\nfirst 24 done 0, then 0 with 11\n");
}

TEST(SecurityTest, TicketFilePath) {
  std::string loc(300, 'p');
  loc[0] = '/';
  setenv("VORN_TICKETFILE_LOCATION", loc.c_str(), 1);
  Security s;
  char small[256], big[4096];
  EXPECT_EQ(s.GetTicketFilePath(small, sizeof(small)), 28);
  ASSERT_EQ(s.GetTicketFilePath(big, sizeof(big)), 0);
  EXPECT_EQ(std::string(big), loc);
  EXPECT_EQ(s.GetTicketFilePath(big, 301), 0);
  EXPECT_EQ(s.GetTicketFilePath(big, 300), 28);
  unsetenv("VORN_TICKETFILE_LOCATION");

  char user[256];
  port::HostUserName(user, sizeof(user));
  setenv("TEMP", "/var/tmp/vt", 1);
  Security withTemp;  // TEMP is read at creation
  unsetenv("TEMP");
  ASSERT_EQ(withTemp.GetTicketFilePath(big, sizeof(big)), 0);
  EXPECT_EQ(std::string(big), std::string("/var/tmp/vt/vornticket_") + user);
  Security withoutTemp;
  ASSERT_EQ(withoutTemp.GetTicketFilePath(big, sizeof(big)), 0);
  std::string expect = std::string("/tmp/vornticket_") + user;
  EXPECT_EQ(std::string(big), expect);
  EXPECT_EQ(withoutTemp.GetTicketFilePath(big, static_cast<int>(expect.size())), 28);

  // Empty values count as unset: the default file in /tmp, not "/vornticket_...".
  setenv("TEMP", "", 1);
  setenv("VORN_TICKETFILE_LOCATION", "", 1);
  Security withEmpty;
  unsetenv("TEMP");
  ASSERT_EQ(withEmpty.GetTicketFilePath(big, sizeof(big)), 0);
  unsetenv("VORN_TICKETFILE_LOCATION");
  EXPECT_EQ(std::string(big), expect);
}

void* GetInstanceOnThread(void* out) {
  *static_cast<Security**>(out) = Security::GetInstance();
  return nullptr;
}

TEST(SecurityTest, OneProcessObject) {
  Security* seen[4] = {};
  port::Thread t[4];
  for (int i = 0; i < 4; i++) port::ThreadCreate(&t[i], nullptr, &GetInstanceOnThread, &seen[i]);
  for (auto& th : t) port::ThreadJoin(&th, nullptr);
  Security* s = Security::GetInstance();
  ASSERT_NE(s, nullptr);
  for (Security* p : seen) EXPECT_EQ(p, s);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
