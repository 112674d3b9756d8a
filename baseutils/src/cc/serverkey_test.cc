// The server ticket file, the default cluster, and the cases in which a
// server-key retrieval ends before it asks any CLDB (no RPC layer runs in
// this test binary).
#include "baseutils/src/cc/serverkey.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/security_test_util.h"
#include "baseutils/src/cc/serverkeyretriever.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

// Gives the text form of a message as a ticket file holds it: serialised, then encoded.
// GetEncodedSize only sets the room, so the string is cut to the n characters the encoder wrote;
// leftover NULs would otherwise end up in the file.
std::string Text(const google::protobuf::MessageLite& m) {
  std::string plain = m.SerializeAsString();
  std::string out(static_cast<size_t>(Security::GetEncodedSize(static_cast<int>(plain.size()))),
                  '\0');
  int n = 0;
  EXPECT_EQ(Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(plain.data()),
                                                    static_cast<int>(plain.size()), &out[0],
                                                    static_cast<int>(out.size()), &n),
            0);
  out.resize(static_cast<size_t>(n));
  return out;
}

Key KeyOf(uint8_t seed) {
  Key k;
  k.set_key(testutil::TestKey(seed));
  return k;
}

// The ticket is made with a key passed in, so no UserTicketKey key has to be installed first. The
// null name leaves user_name unset, and the renewal duration of 0 keeps the expiry from being cut
// down.
TicketAndKey UserTicket(uint32_t uid, std::vector<uint32_t> gids) {
  TicketAndKey tk;
  EXPECT_EQ(Security::GenerateTicketAndKeyWithKey(kUserTicketKeyType, KeyOf(9), nullptr, 0, uid,
                                                  gids.data(), static_cast<int>(gids.size()),
                                                  4000000000ull, 0, false, &tk),
            0);
  return tk;
}

class ServerKeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::UseKeyFileKey(dir_, testutil::TestKey(5));
    // The fixture writes no file of this name, so a ticket file belonging to whoever runs the
    // tests stays out of them.
    setenv("VORN_TICKETFILE_LOCATION", dir_.File("none").c_str(), 1);
    // Both the server ticket file and the cluster list are now looked for under the temporary
    // directory. The conf directory must exist before ClusterList or ServerTicketFile writes into
    // it.
    setenv("VORN_HOME", dir_.path().c_str(), 1);
    mkdir(dir_.File("conf").c_str(), 0700);
    // The Security instance outlives a single test, and with it the stored tickets and cluster
    // options. A new name per test ("files1", "files2") keeps one test from finding what another
    // stored.
    static int n = 0;
    cluster_ = "files" + std::to_string(++n);
  }
  // The environment and the cluster reader belong to the process, so both are put back; a reader
  // left installed would answer for the cluster list of the next test.
  void TearDown() override {
    unsetenv("VORN_HOME");
    SetDefaultClusterReader(nullptr);
  }
  void ClusterList(const std::string& text) {
    WriteFile(dir_.File("conf/vorn-clusters.conf"), text);
  }
  // Writes a file with a single entry, cluster name first. Passing a name other than cluster_
  // gives a file that loads but has no entry for the cluster under test.
  void ServerTicketFile(const std::string& cluster, const TicketAndKey& tk) {
    WriteFile(dir_.File("conf/vornserverticket"), cluster + " " + Text(tk) + "\n");
  }
  RpcBinding* Binding() {
    static uint16_t port = 7300;
    uint32_t ip = 0x0A090909;
    return CreateBindingForIps(1, &ip, ++port, nullptr, 1, false);
  }

  TempDir dir_;
  std::string cluster_;
};

TEST_F(ServerKeyFilesTest, PathOfTheServerTicketFile) {
  char buf[256];
  ASSERT_EQ(GetServerTicketFilePath(buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf), dir_.path() + "/conf/vornserverticket");
  unsetenv("VORN_HOME");
  ASSERT_EQ(GetServerTicketFilePath(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/opt/vorn/conf/vornserverticket");
  // The path has 31 characters and needs 32 bytes with its NUL, so 10 are too few.
  EXPECT_EQ(GetServerTicketFilePath(buf, 10), 28);
}

// The readers of the installation agree on its place when VORN_HOME is
// unset and when it is empty.
TEST_F(ServerKeyFilesTest, FilesOfTheInstallShareTheDefaultHome) {
  // With this variable unset, GetKeyFileKeyPath has to fall back on the install directory, which
  // is the case compared below.
  unsetenv(kKeyFileKeyEnv);
  for (bool empty : {false, true}) {
    if (empty) {
      setenv("VORN_HOME", "", 1);
    } else {
      unsetenv("VORN_HOME");
    }
    char buf[256];
    ASSERT_EQ(GetServerTicketFilePath(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/opt/vorn/conf/vornserverticket") << "empty " << empty;
    ASSERT_EQ(GetKeyFileKeyPath(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/opt/vorn/conf/keyfilekey") << "empty " << empty;
  }
}

TEST_F(ServerKeyFilesTest, DefaultClusterIsTheFirstClusterLine) {
  char name[64];
  EXPECT_EQ(GetDefaultClusterName(name, sizeof(name)), 2);  // no file
  // A list that is there but cannot be read is no missing one.
  ASSERT_EQ(mkdir(dir_.File("conf/vorn-clusters.conf").c_str(), 0700), 0);
  EXPECT_EQ(GetDefaultClusterName(name, sizeof(name)), EISDIR);
  // The directory has to go before ClusterList can write a regular file under the same name.
  rmdir(dir_.File("conf/vorn-clusters.conf").c_str());
  // Four lines come before the first cluster and must be passed over: a comment, a blank line, a
  // lone indented word, and a line with an option but no address. Then "first" wins over "second"
  // by position.
  ClusterList(
      "# comment\n\n  indented-comment-is-a-line-without-cldbs\nopts secure=true\n"
      "first 10.0.0.1:7222 secure=true\nsecond 10.0.0.2\n");
  ASSERT_EQ(GetDefaultClusterName(name, sizeof(name)), 0);
  EXPECT_STREQ(name, "first");
  // "first" needs 6 bytes with its NUL.
  EXPECT_EQ(GetDefaultClusterName(name, 3), 28);
  // The list file still names "first", so the answer "other" shows that the reader takes the place
  // of the file and is not merely a fallback.
  SetDefaultClusterReader([](char* buf, int) {
    strcpy(buf, "other");
    return 0;
  });
  ASSERT_EQ(GetDefaultClusterName(name, sizeof(name)), 0);
  EXPECT_STREQ(name, "other");
}

TEST_F(ServerKeyFilesTest, RetrievalEndsEarly) {
  Security* sec = Security::GetInstance();
  RpcBinding* b = Binding();
  EXPECT_EQ(PopulateServerKeyAndTicket(&b, 0, cluster_.c_str()), 22);
  EXPECT_EQ(PopulateServerKeyAndTicket(&b, 1, nullptr), 22);
  // The address of a local variable is not a binding from CreateBindingForIps. The cluster is not
  // yet secure here, so getting 22 instead of 0 also shows that arguments are checked before the
  // security state.
  RpcBinding* bogus = reinterpret_cast<RpcBinding*>(&b);
  EXPECT_EQ(PopulateServerKeyAndTicket(&bogus, 1, cluster_.c_str()), 22);
  // Not secure: nothing to do.
  EXPECT_EQ(PopulateServerKeyAndTicket(&b, 1, cluster_.c_str()), 0);
  // From here on the early 0 for an insecure cluster no longer applies, and the later steps are
  // reached.
  sec->SetClusterOption(cluster_.c_str(), "secure", "true");
  sec->SetParsingDone();
  // No server ticket file: its load error, before any call.
  EXPECT_EQ(PopulateServerKeyAndTicket(&b, 1, cluster_.c_str()), 2);
  // A file without a user ticket for the cluster.
  ServerTicketFile("elsewhere", UserTicket(7, {7}));
  // The same code as for the missing file, but from a later step: the file loads, and the look-up
  // of this cluster's entry fails.
  EXPECT_EQ(PopulateServerKeyAndTicket(&b, 1, cluster_.c_str()), 2);
  // A server ticket already stored: nothing read, nothing asked.
  unlink(dir_.File("conf/vornserverticket").c_str());
  // What counts is the type the ticket is stored under, so one made as a user ticket will do. As
  // the file is gone, a result of 0 means the store was consulted before any load.
  TicketAndKey tk = UserTicket(8, {8});
  ASSERT_EQ(sec->SetTicketAndKey(kServerKeyType, cluster_.c_str(), tk), 0);
  EXPECT_EQ(HasServerTicket(cluster_.c_str(), kServerKeyType), 0);
  EXPECT_EQ(PopulateServerKeyAndTicket(&b, 1, cluster_.c_str()), 0);
}

TEST_F(ServerKeyFilesTest, SetupFromTheServerTicketFile) {
  Security* sec = Security::GetInstance();
  ClusterList(cluster_ + " 10.0.0.1:7222\n");
  TicketAndKey user = UserTicket(1234, {5, 6});
  ServerTicketFile(cluster_, user);
  std::string path = dir_.File("conf/vornserverticket");
  ASSERT_EQ(SetupServerTicketFile(path.c_str()), 0);
  Key installed;
  ASSERT_EQ(sec->GetKey(kServerTicketFileKeyType, &installed), 0);
  // The user key of the file's ticket has become the key for ServerTicketFileKey tickets; the
  // decryption further down depends on it.
  EXPECT_EQ(installed.key(), user.user_key().key());
  TicketAndKey own;
  ASSERT_EQ(sec->GetTicketAndKeyForCluster(kServerTicketFileKeyType, cluster_.c_str(), &own), 0);
  EXPECT_EQ(own.expiry_time(), kServerTicketExpiry);
  EXPECT_EQ(own.max_renewal_duration(), 0u);
  EXPECT_EQ(own.user_creds().uid(), 1234u);
  ASSERT_EQ(own.user_creds().gids_size(), 2);
  EXPECT_EQ(own.user_creds().gids(1), 6u);
  EXPECT_FALSE(own.user_creds().has_user_name());
  Ticket t;
  // Decryption looks up the key by the type named in the blob, so this succeeds only if the ticket
  // was made with the key that was installed.
  ASSERT_EQ(sec->DecryptTicket(reinterpret_cast<const uint8_t*>(own.encrypted_ticket().data()),
                               static_cast<int>(own.encrypted_ticket().size()), &t),
            0);
  EXPECT_FALSE(t.blacklistable());
  EXPECT_TRUE(sec->DefaultTicketFileDone());

  // Failures: no file; no entry for the default cluster; a user without a
  // group.
  EXPECT_EQ(SetupServerTicketFile(dir_.File("missing").c_str()), -1);
  ClusterList("nosuchcluster 10.0.0.1\n");
  // The file is unchanged and still loads; only the default cluster has moved to a name it has no
  // entry for.
  EXPECT_EQ(SetupServerTicketFile(path.c_str()), -1);
  // A new name is needed because tickets for cluster_ are already stored and could satisfy the
  // look-up.
  ClusterList(cluster_ + "x 10.0.0.1\n");
  ServerTicketFile(cluster_ + "x", UserTicket(1, {}));
  EXPECT_EQ(SetupServerTicketFile(path.c_str()), -1);
  // VORN_HOME leads to the same file, so the default form fails in the same way.
  EXPECT_EQ(SetupDefaultServerTicketFile(), -1);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
