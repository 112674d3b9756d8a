#include "fs/client/fileclient/cc/core/clusterline.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <cstring>
#include <new>

#include "baseutils/src/cc/security.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace {

constexpr uint32_t Ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

// Names the tests may resolve; "dnsdown" is one the resolver cannot look
// up just now; every other name fails as an unknown host.
int FakeResolve(const char* host, uint32_t* ip) {
  if (std::strcmp(host, "cldb1") == 0) {
    *ip = Ip(10, 9, 9, 1);
    return 0;
  }
  if (std::strcmp(host, "cldb2") == 0) {
    *ip = Ip(10, 9, 9, 2);
    return 0;
  }
  if (std::strcmp(host, "dnsdown") == 0) return ErrAgain;
  return ErrHostUnreachable;
}

TEST(ClusterLineTest, DottedQuadOnlyWhenItIsOne) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
  } cases[] = {
      {"10.1.1.1", true, Ip(10, 1, 1, 1)},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xffffffffu},
      {"10.1.1.256", false, 0},  // a part out of range is a host name
      {"10.1.1.-1", false, 0},
      {"10.1.1", false, 0},
      {"10.1.1.1x", false, 0},  // trailing text
      {"10.1.1.1.1", false, 0},
      {" 10.1.1.1", false, 0},
      {"cldb1", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t ip = 12345;
    EXPECT_EQ(ParseIpv4(c.text, &ip), c.ok);
    if (c.ok) {
      EXPECT_EQ(ip, c.ip);
    }
  }
}

// One CLDB token: which addresses it yields, its port and its host name.
TEST(ClusterLineTest, CldbTokens) {
  struct Case {
    const char* token;
    std::vector<uint32_t> addrs;
    int port;
    const char* hostName;
  } cases[] = {
      {"10.1.1.1:7222;10.1.1.2", {Ip(10, 1, 1, 1), Ip(10, 1, 1, 2)}, 7222, ""},
      {"nodeA,10.1.1.5:5181", {Ip(10, 1, 1, 5)}, 5181, "nodeA"},
      {"10.1.1.1:5000;10.1.1.2:6000", {Ip(10, 1, 1, 1), Ip(10, 1, 1, 2)}, 6000, ""},
      {"cldb1:5181", {Ip(10, 9, 9, 1)}, 5181, "cldb1"},
      {"nosuchhost:5181", {}, 5181, "nosuchhost"},
      {"10.1.1.1:0", {Ip(10, 1, 1, 1)}, 7222, ""},  // not above 0: default
      {"10.1.1.1:-3", {Ip(10, 1, 1, 1)}, 7222, ""},
      {"10.1.1.1:abc", {Ip(10, 1, 1, 1)}, 7222, ""},
      {"10.1.1.1:70000", {}, 7222, ""},  // does not fit 16 bits
      {"10.1.1.1:65535", {Ip(10, 1, 1, 1)}, 65535, ""},
      {"10.1.1.999", {}, 7222, "10.1.1.999"},  // a host name that fails
      {";;10.1.1.1;;", {Ip(10, 1, 1, 1)}, 7222, ""},
      {"label,", {}, 7222, ""},
      {"1.0.0.1;1.0.0.2;1.0.0.3;nosuch;1.0.0.4;1.0.0.5;1.0.0.6",
       {Ip(1, 0, 0, 1), Ip(1, 0, 0, 2), Ip(1, 0, 0, 3), Ip(1, 0, 0, 4), Ip(1, 0, 0, 5)},
       7222,
       "nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    CldbEntry e;
    ParseCldbToken(c.token, &FakeResolve, &e);
    ASSERT_EQ(e.addressCount, static_cast<int>(c.addrs.size()));
    for (size_t i = 0; i < c.addrs.size(); i++) EXPECT_EQ(e.addresses[i], c.addrs[i]);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.hostName, c.hostName);
  }
}

TEST(ClusterLineTest, Lines) {
  std::string thirteen = "c13";
  for (int i = 1; i <= 13; i++) thirteen += " 10.0.0." + std::to_string(i);
  struct Case {
    std::string line;
    bool cluster;
    const char* name;
    size_t cldbs;
  } cases[] = {
      {"c1 10.1.1.1:7222;10.1.1.2 secure=true", true, "c1", 1},
      {"c2 nodeA,10.1.1.5:5181 nodeB,10.1.1.6:5181", true, "c2", 2},
      {"c3 secure=true", false, "c3", 0},  // options only
      {"c4", false, "c4", 0},
      {"c5 nosuchhost 10.1.1.7", true, "c5", 1},  // the unusable CLDB is dropped
      {"c6 nosuchhost", false, "c6", 0},
      {"c7   10.1.1.8    10.1.1.9  ", true, "c7", 2},
      {"c8\t10.1.1.8", false, "c8\t10.1.1.8", 0},  // a tab is no separator
      {thirteen, true, "c13", 12},
      {"c9 10.1.1.1 secure=maybe", false, "c9", 0},  // a refused option
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ClusterLine out;
    EXPECT_EQ(ParseClusterLine(c.line.c_str(), &FakeResolve, &out), c.cluster);
    EXPECT_EQ(out.name, c.name);
    EXPECT_EQ(out.cldbs.size(), c.cldbs);
  }
  EXPECT_TRUE(Security::GetInstance()->IsSecurityEnabled("c1"));
  EXPECT_FALSE(Security::GetInstance()->IsSecurityEnabled("c2"));
  // An option may not change: the same value again is accepted, another
  // rejects the line.
  ClusterLine out;
  EXPECT_TRUE(ParseClusterLine("c1 10.1.1.1 secure=true", &FakeResolve, &out));
  EXPECT_FALSE(ParseClusterLine("c1 10.1.1.1 secure=false", &FakeResolve, &out));
}

TEST(ClusterLineTest, SystemResolverFindsLocalhost) {
  uint32_t ip = 0;
  ASSERT_EQ(ResolveHostIpv4("localhost", &ip), 0);
  EXPECT_EQ(ip >> 24, 127u);
}

// Only an answer about the name says it does not resolve; a resolver that
// could not answer says nothing about it, and its line is no cluster for now
// without being one that names none.
TEST(ClusterLineTest, AResolverThatCannotAnswerIsNoUnknownHost) {
  struct Gai {
    int code, rc;
  } gai[] = {
      {EAI_NONAME, ErrHostUnreachable}, {EAI_FAIL, ErrHostUnreachable},
      {EAI_NODATA, ErrHostUnreachable}, {EAI_AGAIN, ErrAgain},
      {EAI_SYSTEM, ErrAgain},
  };
  for (const Gai& g : gai) EXPECT_EQ(HostLookupFailure(g.code), g.rc) << gai_strerror(g.code);
  EXPECT_THROW(HostLookupFailure(EAI_MEMORY), std::bad_alloc);

  struct Case {
    const char* line;
    bool cluster;
    int lineError;
  } cases[] = {
      {"c1 dnsdown", false, ErrAgain},
      {"c1 10.1.1.1 dnsdown:5181", false, ErrAgain},
      {"c1 10.1.1.1;dnsdown", false, ErrAgain},
      {"c1 10.1.1.1 nosuchhost", true, 0},
      {"c1 nosuchhost", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ClusterLine out;
    int lineError = 0;
    EXPECT_EQ(ParseClusterLine(c.line, &FakeResolve, &out, &lineError), c.cluster);
    EXPECT_EQ(lineError, c.lineError);
    EXPECT_EQ(out.cldbs.empty(), !c.cluster);
  }
  CldbEntry e;
  EXPECT_EQ(HostPortCldb("dnsdown", 5181, &FakeResolve, &e), ErrAgain);
  EXPECT_EQ(HostPortCldb("nosuchhost", 5181, &FakeResolve, &e), ErrHostUnreachable);
}

TEST(ClusterLineTest, LinesOfTheFile) {
  std::string longLine = "big " + std::string(5000, 'x') + " 10.1.1.1";
  std::string exact(kClusterLineBufSize - 1, 'y');
  std::string text = "a 10.1.1.1\r\n\n" + longLine + "\n" + exact + "\nlast";
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  rewind(f);
  std::string line;
  bool tooLong = false;
  std::vector<std::pair<std::string, bool>> got;
  while (ReadListLine(f, &line, &tooLong)) got.emplace_back(line, tooLong);
  fclose(f);
  std::vector<std::pair<std::string, bool>> want = {
      {"a 10.1.1.1", false}, {"", false}, {"", true}, {exact, false}, {"last", false}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
