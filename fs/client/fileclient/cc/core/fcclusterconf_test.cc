#include "fs/client/fileclient/cc/core/fcclusterconf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>

#include "baseutils/src/cc/security.h"
#include "fs/client/fileclient/cc/core/clusterconfreader.h"
#include "fs/client/fileclient/cc/core/coresite.h"
#include "fs/common/errors.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/no_free_descriptor.h"
#include "testing/testutil/temp_dir.h"

namespace vorn {
namespace fs {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

constexpr uint32_t Ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

int FakeResolve(const char* host, uint32_t* ip) {
  if (strcasecmp(host, "cldb1") == 0) {
    *ip = Ip(10, 9, 9, 1);
    return 0;
  }
  return ErrHostUnreachable;
}

std::vector<std::string> Names(const FCClusterConf& conf) {
  std::vector<std::string> names;
  for (size_t i = 0; i < conf.size(); i++) names.push_back(conf.at(i)->name);
  return names;
}

const char kList[] =
    "# comment\n"
    "\n"
    "   # indented: a comment for the registry only 10.7.7.7\n"
    "c1 10.1.1.1:7222;10.1.1.2 kerberosEnable=false\n"
    "c2 nodeA,10.1.1.5:5181 nodeB,10.1.1.6:5181\n"
    "   c3 10.1.1.9\n"
    "noaddr nosuchhost\n"
    "c1 10.1.1.3\n";  // a duplicate name: appended, found second

TEST(FCClusterConfTest, RegistryOrder) {
  TempDir dir;
  // A line too long for the reader's buffer is skipped whole: read in
  // pieces, its tail would stand as a cluster line of its own.
  WriteFile(dir.File("list"), std::string(kList) + "toolong " +
                                  std::string(kClusterLineBufSize, 'x') + " tail 10.8.8.8\n");
  struct Case {
    const char* defaultName;
    bool listExists;
    std::vector<std::string> names;
  } cases[] = {
      {"", true, {"c1", "c2", "c3", "c1", "127.0.0.1:7222"}},
      {"vornfs://cldb1", true, {"cldb1:7222", "c1", "c2", "c3", "c1", "127.0.0.1:7222"}},
      {"vornfs://cldb1:5181/", false, {"cldb1:5181"}},
      {"vornfs://cldb1:0", false, {"cldb1:7222"}},
      {"vornfs:///", false, {}},         // no host
      {"hdfs://cldb1:7222", false, {}},  // another scheme
      {"VornFS://10.4.4.4", false, {"10.4.4.4:7222"}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultName);
    FCClusterConf conf(&FakeResolve);
    EXPECT_EQ(conf.Load(c.defaultName, c.listExists ? dir.File("list") : dir.File("missing")), 0);
    EXPECT_EQ(Names(conf), c.names);
    EXPECT_EQ(conf.DefaultClusterName(), c.names.empty() ? "" : c.names[0]);
    EXPECT_EQ(conf.DefaultEntry() == nullptr, c.names.empty());
  }
}

// The system's look-up throws when it had no memory for the name.
int ResolveOutOfMemory(const char* host, uint32_t* ip) {
  if (strcasecmp(host, "oom") == 0) throw std::bad_alloc();
  return FakeResolve(host, ip);
}

// A cluster the registry lacks sends its opens elsewhere: a line, a default
// name or a host that could not be taken for want of memory fails the load
// (or the add) with ENOMEM and leaves no part of its entry, where a line
// that is no cluster is skipped.
TEST(FCClusterConfTest, AnEntryLostToMemoryIsNoSkippedOne) {
  TempDir dir;
  struct Case {
    const char* what;
    const char* defaultName;
    const char* list;
    int rc;
  } cases[] = {
      {"a line's only CLDB", "", "c1 10.1.1.1\nnoaddr nosuchhost\nc2 oom:5181\nc3 10.1.1.3\n",
       ErrNoMemory},
      {"one address of a line", "", "c2 cldb1;oom 10.1.1.3\nc3 10.1.1.3\n", ErrNoMemory},
      {"the default name", "vornfs://oom:5181", "c3 10.1.1.3\n", ErrNoMemory},
      {"no cluster beside", "", "noaddr nosuchhost\nc2 cldb1\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir.File("list"), c.list);
    FCClusterConf conf(&ResolveOutOfMemory);
    EXPECT_EQ(conf.Load(c.defaultName, dir.File("list")), c.rc);
    EXPECT_EQ(conf.FindByName("noaddr"), nullptr);
    EXPECT_EQ(conf.FindByName("oom:5181"), nullptr);
    EXPECT_EQ(conf.FindByHostPort("10.9.9.1", 0) != nullptr, c.rc == 0);
  }

  FCClusterConf conf(&ResolveOutOfMemory);
  int err = 0;
  EXPECT_EQ(conf.AddClusterLine("c2 cldb1;oom", &err), nullptr);
  EXPECT_EQ(err, ErrNoMemory);
  EXPECT_EQ(conf.AddClusterLine("noaddr nosuchhost", &err), nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(conf.AddClusterFromUri("vornfs://oom"), ErrNoMemory);
  EXPECT_EQ(conf.AddClusterFromUri("vornfs://nosuchhost"), 0);
  EXPECT_EQ(conf.AddClusterHostPort("oom", 7222, &err), nullptr);
  EXPECT_EQ(err, ErrNoMemory);
  EXPECT_EQ(conf.FindOrAddHostPort("oom", 7222, &err), nullptr);
  EXPECT_EQ(err, ErrNoMemory);
  EXPECT_EQ(conf.size(), 0u);
}

// "dnsdown" is a name the resolver cannot look up while g_DnsDown holds.
bool g_DnsDown = true;
int ResolveWhileDnsIsDown(const char* host, uint32_t* ip) {
  if (strcasecmp(host, "dnsdown") == 0) {
    if (g_DnsDown) return ErrAgain;
    *ip = Ip(10, 9, 9, 7);
    return 0;
  }
  return FakeResolve(host, ip);
}

// A resolver that could not answer leaves the cluster not known, not
// unconfigured: the load (or the add) fails with EAGAIN, leaves nothing of
// the entry, and a later load, the resolver back, has the cluster.
TEST(FCClusterConfTest, AHostNotLookedUpYetFailsTheLoadUntilItResolves) {
  TempDir dir;
  WriteFile(dir.File("list"), "c1 10.1.1.1\nc2 dnsdown:5181\n");
  struct Case {
    const char* defaultName;
    const char* list;
  } cases[] = {
      {"", "list"},
      {"vornfs://dnsdown:5181", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaultName);
    g_DnsDown = true;
    {
      FCClusterConf conf(&ResolveWhileDnsIsDown);
      EXPECT_EQ(conf.Load(c.defaultName, dir.File(c.list)), ErrAgain);
      EXPECT_EQ(conf.FindByHostPort("dnsdown", 5181), nullptr);
    }
    g_DnsDown = false;
    FCClusterConf conf(&ResolveWhileDnsIsDown);
    EXPECT_EQ(conf.Load(c.defaultName, dir.File(c.list)), 0);
    EXPECT_NE(conf.FindByHostPort("dnsdown", 5181), nullptr);
  }
  g_DnsDown = true;
  FCClusterConf conf(&ResolveWhileDnsIsDown);
  int err = 0;
  EXPECT_EQ(conf.AddClusterLine("c2 cldb1;dnsdown", &err), nullptr);
  EXPECT_EQ(err, ErrAgain);
  EXPECT_EQ(conf.AddClusterFromUri("vornfs://dnsdown"), ErrAgain);
  EXPECT_EQ(conf.FindOrAddHostPort("dnsdown", 7222, &err), nullptr);
  EXPECT_EQ(err, ErrAgain);
  EXPECT_EQ(conf.size(), 0u);
  g_DnsDown = false;
  EXPECT_NE(conf.FindOrAddHostPort("dnsdown", 7222, &err), nullptr);
  EXPECT_EQ(err, 0);
}

TEST(FCClusterConfTest, LookUps) {
  TempDir dir;
  WriteFile(dir.File("list"), kList);
  FCClusterConf conf(&FakeResolve);
  conf.Load("", dir.File("list"));
  ClusterEntry* c1 = conf.FindByName("C1");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1, conf.at(0));
  ASSERT_EQ(c1->cldbs.size(), 1u);
  EXPECT_EQ(c1->cldbs[0].addressCount, 2);
  EXPECT_EQ(conf.FindByName("nosuch"), nullptr);
  EXPECT_EQ(conf.FindByName(nullptr), nullptr);

  struct Case {
    const char* host;
    uint16_t port;
    const char* cluster;  // null: none
  } cases[] = {
      {"10.1.1.2", 0, "c1"},  // the second address of c1's CLDB
      {"10.1.1.2", 7222, "c1"},   {"10.1.1.2", 5181, nullptr},
      {"NODEB", 5181, "c2"},  // host names ignore case
      {"nodeb", 0, "c2"},         {"10.1.1.6", 5181, "c2"},
      {"10.1.1.3", 0, "c1"},  // the duplicate line's entry
      {"10.1.001.2", 0, nullptr}, {"127.0.0.1", 7222, "127.0.0.1:7222"},
      {"10.7.7.7", 0, nullptr},  // only in the comment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    ClusterEntry* e = conf.FindByHostPort(c.host, c.port);
    if (c.cluster == nullptr) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->name, c.cluster);
    }
  }
  EXPECT_EQ(conf.FindByHostPort("10.1.1.3", 0), conf.at(3));

  // An unknown dotted quad with port 0: named with ":0", CLDB port 7222.
  ClusterEntry* added = conf.AddClusterHostPort("10.2.2.2", 0);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->name, "10.2.2.2:0");
  EXPECT_EQ(conf.FindByHostPort("10.2.2.2", 7222), added);
  EXPECT_EQ(FCClusterConf::GetCldbList(*added),
            std::vector<uint64_t>{(uint64_t{Ip(10, 2, 2, 2)} << 32) | 7222});
  EXPECT_EQ(conf.AddClusterHostPort("", 7222), nullptr);
  EXPECT_EQ(conf.AddClusterHostPort(nullptr, 7222), nullptr);
  EXPECT_EQ(conf.AddClusterHostPort("nosuchhost", 7222), nullptr);
  EXPECT_EQ(conf.AddClusterHostPort(std::string(2000, 'h').c_str(), 7222), nullptr);

  // Only the first address of each CLDB reaches the client.
  ClusterEntry* c2 = conf.FindByName("c2");
  EXPECT_EQ(FCClusterConf::GetCldbList(*c2),
            (std::vector<uint64_t>{(uint64_t{Ip(10, 1, 1, 5)} << 32) | 5181,
                                   (uint64_t{Ip(10, 1, 1, 6)} << 32) | 5181}));
  EXPECT_EQ(FCClusterConf::GetCldbList(*c1),
            std::vector<uint64_t>{(uint64_t{Ip(10, 1, 1, 1)} << 32) | 7222});
}

// A host given to connect to is a host name or a dotted quad: never a
// piece of a cluster line that could add CLDBs, options or a port, and the
// same host and port find the same entry however often they are asked for.
TEST(FCClusterConfTest, HostTextsAreHostsAndFindTheirEntry) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string host;
    bool isHost;
  } cases[] = {
      {"cldb1", true},
      {"CLDB1.", true},
      {"node-a.example_x", true},
      {"10.1.1.1", true},
      {label63 + ".x", true},
      {name253, true},
      {name253 + ".", true},
      {"localhost:5181", false},
      {"localhost,10.1.1.9", false},
      {"h secure=true 10.1.1.3", false},
      {"a;b", false},
      {"[::1]", false},
      {"[:", false},
      {"::1", false},
      {"", false},
      {" a", false},
      {"a\nb", false},
      {"a..b", false},
      {".a", false},
      {label63 + "a.x", false},
      {name253 + "x", false},
      {"10.1", false},        // read as an address by the resolver
      {"0x7f000001", false},  // the same
      {"10.1.1.256", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsHostText(c.host.c_str()), c.isHost);
  }
  EXPECT_FALSE(IsHostText(nullptr));

  FCClusterConf conf(&FakeResolve);
  for (const Case& c : cases) {
    if (c.isHost) continue;
    SCOPED_TRACE(c.host);
    int err = 0;
    EXPECT_EQ(conf.FindOrAddHostPort(c.host.c_str(), 7222, &err), nullptr);
    EXPECT_EQ(err, ErrInvalid);
    EXPECT_EQ(conf.AddClusterHostPort(c.host.c_str(), 7222, &err), nullptr);
    EXPECT_EQ(err, ErrInvalid);
  }
  EXPECT_EQ(conf.size(), 0u);
  // Nothing of a refused host reached the per-cluster options.
  EXPECT_FALSE(Security::GetInstance()->IsSecurityEnabled("h"));

  int err = -1;
  ClusterEntry* byName = conf.FindOrAddHostPort("cldb1", 5181, &err);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(byName->name, "cldb1:5181");
  ASSERT_EQ(byName->cldbs.size(), 1u);
  EXPECT_EQ(byName->cldbs[0].port, 5181);
  EXPECT_EQ(byName->cldbs[0].addresses[0], Ip(10, 9, 9, 1));
  ClusterEntry* byIp = conf.FindOrAddHostPort("10.2.2.2", 0, &err);
  ASSERT_NE(byIp, nullptr);
  EXPECT_EQ(byIp->cldbs[0].port, 7222);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(conf.FindOrAddHostPort("cldb1", 5181), byName);
    EXPECT_EQ(conf.FindOrAddHostPort("CLDB1", 5181), byName);
    EXPECT_EQ(conf.FindOrAddHostPort("cldb1", 0), byName);
    EXPECT_EQ(conf.FindOrAddHostPort("10.2.2.2", 0), byIp);
    EXPECT_EQ(conf.FindOrAddHostPort("10.2.2.2", 7222), byIp);
  }
  EXPECT_EQ(conf.size(), 2u);
  EXPECT_EQ(conf.FindOrAddHostPort("nosuchhost", 7222, &err), nullptr);
  EXPECT_EQ(err, ErrHostUnreachable);
  EXPECT_EQ(conf.FindOrAddHostPort("0.0.0.0", 7222, &err), nullptr);
  EXPECT_EQ(err, ErrHostUnreachable);
  EXPECT_EQ(conf.size(), 2u);
}

TEST(FCClusterConfTest, UriForms) {
  struct Case {
    const char* uri;
    int rc;
    const char* host;
    int port;
  } cases[] = {
      {"vornfs://h1:5181/a", 0, "h1", 5181}, {"vornfs://h1", 0, "h1", 7222},
      {"VORNFS://h1:0", 0, "h1", 7222},      {"vornfsx://h1:9", 0, "h1", 9},
      {"vornfs:///a/b", 0, "", 7222},        {"vornfs:/a", 0, "", 7222},
      {"hdfs://h1/a", 22, "", 7222},         {"/a/b", 22, "", 7222},
      {"vorn://h1", 22, "", 7222},           {"vornfs://h1:x y", 22, "", 7222},
      {"vornfs://h1:65535/", 0, "h1", 65535},
      {"vornfs://h1:65536/", 22, "", 7222},  // cut to 16 bits it would name port 0
      {"vornfs://a,b;c/x", 0, "a,b;c", 7222},  // a URI's host; connecting refuses it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string host = "junk";
    int port = 0;
    EXPECT_EQ(ParseVornUri(c.uri, &host, &port), c.rc);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(FCClusterConfTest, CoreSiteProperties) {
  TempDir dir;
  WriteFile(dir.File("core-site.xml"),
            "<?xml version=\"1.0\"?>\n<configuration>\n"
            "  <property><name>fs.default.name</name><value>vornfs://a:1</value></property>\n"
            "  <anything><name>FS.DEFAULT.NAME</name><value>vornfs://b:2</value></anything>\n"
            "  <property><value>v</value></property>\n"
            "  <property><name></name><value>v</value></property>\n"
            "  <property><name>k</name></property>\n"
            "  <!-- a comment -->\n"
            "</configuration>\n");
  std::vector<CoreSiteProperty> props;
  ASSERT_TRUE(ReadCoreSiteProperties(dir.File("core-site.xml"), &props));
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props[1].name, "FS.DEFAULT.NAME");
  EXPECT_EQ(props[2].name, "k");
  EXPECT_EQ(props[2].value, "");
  EXPECT_EQ(CoreSiteValue(props, "fs.default.name"), "vornfs://a:1");

  // Not XML, or missing: no properties, and no error (nothing configured);
  // there but unreadable: the errno of why.
  WriteFile(dir.File("bad.xml"), "<configuration><property>");
  int err = -1;
  EXPECT_FALSE(ReadCoreSiteProperties(dir.File("bad.xml"), &props, &err));
  EXPECT_TRUE(props.empty());
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(ReadCoreSiteProperties(dir.File("missing.xml"), &props, &err));
  EXPECT_EQ(err, 0);
  ASSERT_EQ(mkdir(dir.File("dir.xml").c_str(), 0700), 0);
  EXPECT_FALSE(ReadCoreSiteProperties(dir.File("dir.xml"), &props, &err));
  EXPECT_EQ(err, EISDIR);
  // Line ends of either kind read alike.
  WriteFile(dir.File("crlf.xml"),
            "<configuration>\r\n<property><name>k</name><value>v</value></property>\r\n"
            "</configuration>\r\n");
  ASSERT_TRUE(ReadCoreSiteProperties(dir.File("crlf.xml"), &props, &err));
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].value, "v");
}

TEST(ClusterConfReaderTest, ReadsLinesInOrder) {
  TempDir dir;
  WriteFile(dir.File("list"), kList);
  ClusterConfReader reader(dir.File("list").c_str(), &FakeResolve);
  std::vector<std::string> names;
  while (const ClusterLine* c = reader.NextCluster()) names.push_back(c->name);
  // The indented "#" line is a cluster named "#" for this reader, which
  // skips blanks only as separators.
  EXPECT_EQ(names, (std::vector<std::string>{"#", "c1", "c2", "c3", "c1"}));
  EXPECT_EQ(reader.NextCluster(), nullptr);
  ASSERT_NE(reader.GetDefaultCluster(), nullptr);
  EXPECT_STREQ(reader.GetDefaultCluster(), "#");

  ClusterConfReader none(dir.File("missing").c_str());
  EXPECT_EQ(none.NextCluster(), nullptr);
  EXPECT_EQ(none.GetDefaultCluster(), nullptr);
}

TEST(ClusterConfReaderTest, ALineLostToMemoryEndsTheReadWithEnomem) {
  TempDir dir;
  WriteFile(dir.File("list"), "c1 10.1.1.1\nc2 cldb1;oom\nc3 10.1.1.3\n");
  ClusterConfReader reader(dir.File("list").c_str(), &ResolveOutOfMemory);
  const ClusterLine* c = reader.NextCluster();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->name, "c1");
  EXPECT_EQ(reader.error(), 0);
  EXPECT_EQ(reader.NextCluster(), nullptr);
  EXPECT_EQ(reader.error(), ErrNoMemory);
}

// The security layer's seam reads the installation's file; host names
// count without a look-up there.
TEST(ClusterConfReaderTest, DefaultClusterOfTheInstallation) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("conf").c_str(), 0700), 0);
  const char* old = getenv("VORN_HOME");
  std::string saved = old != nullptr ? old : "";
  setenv("VORN_HOME", dir.path().c_str(), 1);
  char buf[64];
  EXPECT_EQ(ReadDefaultClusterName(buf, sizeof(buf)), 2);
  WriteFile(
      dir.File("conf/vorn-clusters.conf"),
      "#x 10.1.1.1\nonlyopts secure=false\nfirst some.unresolvable.name:7222\nsecond 10.0.0.1\n");
  EXPECT_EQ(ReadDefaultClusterName(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "first");
  EXPECT_EQ(ReadDefaultClusterName(buf, 5), 28);
  EXPECT_EQ(ReadDefaultClusterName(buf, 6), 0);
  if (old != nullptr) {
    setenv("VORN_HOME", saved.c_str(), 1);
  } else {
    unsetenv("VORN_HOME");
  }
}

// A cluster list that is there but cannot be read is no missing one: the
// readers give the errno of why (what they read may lack the lines that
// say a cluster is secure), and read it once it can be read.
TEST(ClusterConfReaderTest, AListThatCannotBeReadIsNoMissingOne) {
  testutil::InFreshProcess([] {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("conf").c_str(), 0700), 0);
    setenv("VORN_HOME", dir.path().c_str(), 1);
    const std::string list = dir.File("conf/vorn-clusters.conf");
    char buf[64];
    std::string name = "x";
    EXPECT_EQ(ReadDefaultClusterName(buf, sizeof(buf)), ErrNoEntry);
    EXPECT_EQ(ReadClusterListOptions(&name), 0);
    EXPECT_EQ(name, "");
    struct Case {
      const char* what;
      std::function<void()> make;
      int err;
    } cases[] = {
        {"a link to itself", [&] { ASSERT_EQ(symlink("vorn-clusters.conf", list.c_str()), 0); },
         ELOOP},
        {"a directory", [&] { ASSERT_EQ(mkdir(list.c_str(), 0700), 0); }, EISDIR},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.make();
      EXPECT_EQ(ReadDefaultClusterName(buf, sizeof(buf)), c.err);
      EXPECT_EQ(ReadClusterListOptions(&name), c.err);
      ASSERT_EQ(remove(list.c_str()), 0);
    }
    WriteFile(list, "c1 some.host:7222\nc2 secure=true 10.1.1.2\n");
    {
      testutil::NoFreeDescriptor none;
      ASSERT_TRUE(none.ok());
      EXPECT_EQ(ReadDefaultClusterName(buf, sizeof(buf)), EMFILE);
      EXPECT_EQ(ReadClusterListOptions(&name), EMFILE);
    }
    EXPECT_EQ(ReadClusterListOptions(&name), 0);
    EXPECT_EQ(name, "c1");
    // Every line's options, not only the first's.
    EXPECT_TRUE(Security::GetInstance()->IsSecurityEnabled("c2"));
  });
}

// An option asked for before anything read the cluster list (a client
// opened with its CLDBs given) reads the list first: it answers what the
// list says, and nothing is printed about options read too early. Without
// a list the options are the defaults, also without a word.
TEST(ClusterConfReaderTest, AnOptionAskedForBeforeTheListWasReadReadsItFirst) {
  for (const bool withList : {true, false}) {
    SCOPED_TRACE(withList ? "a list" : "no list");
    testutil::InFreshProcess([withList] {
      TempDir dir;
      ASSERT_EQ(mkdir(dir.File("conf").c_str(), 0700), 0);
      setenv("VORN_HOME", dir.path().c_str(), 1);
      if (withList) {
        WriteFile(dir.File("conf/vorn-clusters.conf"), "c1 10.1.1.1\nc2 secure=true 10.1.1.2\n");
      }
      ASSERT_FALSE(Security::GetInstance()->IsParsingDone());
      testing::internal::CaptureStderr();
      const bool secure = Security::GetInstance()->IsSecurityEnabled("c2");
      const bool plain = Security::GetInstance()->IsSecurityEnabled("c1");
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_EQ(secure, withList);
      EXPECT_FALSE(plain);
      EXPECT_EQ(printed, "");
      EXPECT_TRUE(Security::GetInstance()->IsParsingDone());
    });
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
