// Secure bindings between two processes on 127.0.0.1: this test process
// (the client, its RPC layer started once) and the secure peer. Tickets are
// made by the security layer with the peer's server key; a proxy between
// the two records what travels.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcsecure_testutil.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/secureserver.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"

namespace vorn {
namespace fs {
namespace {

using namespace sectest;

constexpr uint32_t kControlProgram = 7778;
constexpr uint16_t kCallBack = 1;

class SecureTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(StartTestLayer(), 0);
    serverKey_ = MakeKey(10);
    keyFile_ = files_.KeyFile("serverkey", serverKey_);
  }

  // A secure peer holding the server key.
  uint16_t StartPeer(SecurePeer* p, bool frozen = false) {
    std::vector<std::string> args = {"--cluster", "peer", "--key", "1", keyFile_};
    if (frozen) args.push_back("--freeze-clock");
    return p->Start(args);
  }

  // A binding through a new proxy to port, for a new secure cluster name
  // whose ticket is tk. (Bindings live as long as the process: each one
  // gets an endpoint of its own.)
  RpcBinding* Bind(uint16_t port, const TicketAndKey& tk, Proxy** proxy = nullptr) {
    static int n = 0;
    std::string name = "secure" + std::to_string(++n);
    SecureCluster(name.c_str());
    EXPECT_EQ(Security::GetInstance()->SetTicketAndKey(1, name.c_str(), tk), 0);
    proxies_.emplace_back(new Proxy(port));
    if (proxy != nullptr) *proxy = proxies_.back().get();
    return CreateBindingFor(kLoopback, proxies_.back()->port(), name.c_str(), 1);
  }

  TicketAndKey GoodTicket(uint32_t uid = MyUid(), bool blacklistable = false) {
    return MakeTicket(serverKey_, uid, {port::GetGid()}, NowSeconds() + 3600, blacklistable);
  }

  int HeldInThisProcess() {
    size_t n = 0;
    OnRpcThread([&] { n = TestLayerProgram()->HeldCount(); });
    return static_cast<int>(n);
  }

  void TearDown() override {
    OnRpcThread([] { TestLayerProgram()->AnswerHeld(); });
  }

  SecureFiles files_;
  Key serverKey_;
  std::string keyFile_;
  std::vector<std::unique_ptr<Proxy>> proxies_;
};

TEST_F(SecureTransportTest, HandshakeThenEncryptedHeadersAndBodiesWithClearBulkData) {
  SecurePeer peer;
  ASSERT_NE(StartPeer(&peer), 0);
  TicketAndKey tk = GoodTicket();
  Proxy* proxy = nullptr;
  RpcBinding* b = Bind(peer.port(), tk, &proxy);
  ASSERT_EQ(EchoCall(b, 5000, 7000, "first call"), 0);
  ASSERT_EQ(EchoCall(b, 0, 0, "second call"), 0);
  Key session;
  ASSERT_TRUE(SessionKeyOf(b, &session));
  EXPECT_EQ(session.key().size(), 32u);

  std::vector<SecureFrame> up, down;
  ASSERT_TRUE(SplitSecureFrames(proxy->ToServer(), &up));
  ASSERT_TRUE(SplitSecureFrames(proxy->ToClient(), &down));
  ASSERT_EQ(up.size(), 3u);
  ASSERT_EQ(down.size(), 3u);
  for (const SecureFrame& f : up) EXPECT_TRUE(f.encrypted);
  for (const SecureFrame& f : down) EXPECT_TRUE(f.encrypted);

  // The handshake: the ticket, header and body under the ticket's user key.
  EXPECT_EQ(up[0].ticket, tk.encrypted_ticket());
  RpcHeader h;
  ASSERT_TRUE(OpenMessage(tk.user_key(), up[0].header, &h));
  EXPECT_EQ(h.prog_proc(), (4001u << 16) | 1);
  EXPECT_TRUE(h.is_request());
  EXPECT_FALSE(h.has_session_key());
  AuthenticationReq areq;
  ASSERT_TRUE(OpenMessage(tk.user_key(), up[0].body, &areq));
  ASSERT_TRUE(areq.has_challenge());
  EXPECT_TRUE(down[0].ticket.empty());
  AuthenticationResp aresp;
  ASSERT_TRUE(OpenMessage(tk.user_key(), down[0].body, &aresp));
  EXPECT_EQ(aresp.status(), 0);
  EXPECT_EQ(aresp.challenge_response(), areq.challenge() + kHandshakeAddend);
  EXPECT_EQ(aresp.session_key().key(), session.key());

  // Then the session key, no ticket; the bulk data in the clear.
  EXPECT_TRUE(up[1].ticket.empty());
  EXPECT_FALSE(OpenMessage(tk.user_key(), up[1].header, &h));
  ASSERT_TRUE(OpenMessage(session, up[1].header, &h));
  EXPECT_EQ(h.prog_proc(), (testing::kTestProgram << 16) | testing::kEcho);
  RpcHeader body;
  ASSERT_TRUE(OpenMessage(session, up[1].body, &body));
  EXPECT_EQ(body.aux_text(), "first call");
  std::vector<char> want(5000);
  testing::FillPattern(want.data(), want.size(), 11);
  EXPECT_EQ(up[1].bulk, std::string(want.data(), want.size()));
  want.resize(7000);
  testing::FillPattern(want.data(), want.size(), 5);
  ASSERT_TRUE(OpenMessage(session, down[1].header, &h));
  EXPECT_FALSE(h.is_request());
  EXPECT_EQ(down[1].bulk, std::string(want.data(), want.size()));
  ASSERT_TRUE(OpenMessage(session, up[2].body, &body));
  EXPECT_EQ(body.aux_text(), "second call");
  // An independent AES-GCM reads the same header and body.
  if (testutil::HavePythonCrypto()) {
    std::string in = testutil::Hex(session.key()) + "\n" + testutil::Hex(up[1].header) + "\n" +
                     testutil::Hex(up[1].body) + "\n";
    const char* script = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
lines = sys.stdin.read().split()
key = bytes.fromhex(lines[0])
for blob in lines[1:]:
    b = bytes.fromhex(blob)
    print(AESGCM(key).decrypt(b[:16], b[16:], None).hex())
)PY";
    int status = 0;
    std::string out = testutil::RunPython(files_.dir(), script, in, &status);
    ASSERT_EQ(status, 0) << out;
    std::string plainHeader, plainBody;
    ASSERT_TRUE(Open(session, up[1].header, &plainHeader));
    ASSERT_TRUE(Open(session, up[1].body, &plainBody));
    EXPECT_EQ(out, testutil::Hex(plainHeader) + "\n" + testutil::Hex(plainBody) + "\n");
  }
  // Header and body never travel as plaintext.
  EXPECT_EQ(proxy->ToServer().find("first call"), std::string::npos);
  EXPECT_EQ(proxy->ToServer().find("second call"), std::string::npos);
}

TEST_F(SecureTransportTest, RefusedTicketsFailWithInvalidTicket) {
  SecurePeer peer;
  ASSERT_NE(StartPeer(&peer), 0);
  struct Case {
    const char* what;
    TicketAndKey tk;
  } cases[] = {
      {"made with another server key",
       MakeTicket(MakeKey(99), MyUid(), {port::GetGid()}, NowSeconds() + 3600)},
      {"expired", MakeTicket(serverKey_, MyUid(), {port::GetGid()}, NowSeconds() - 10)},
      {"no group id", MakeTicket(serverKey_, MyUid(), {}, NowSeconds() + 3600)},
      {"blacklisted user", GoodTicket(5001, true)},
  };
  // The user's tickets made until now are refused: the one above is older
  // than the entry however long this takes.
  ASSERT_EQ(peer.Do("blacklist 5001 " + std::to_string(port::NowMs())), "OK");
  for (const Case& c : cases) {
    ASSERT_TRUE(c.tk.has_encrypted_ticket()) << c.what;
    RpcBinding* b = Bind(peer.port(), c.tk);
    EXPECT_EQ(EchoCall(b, 100, 100, "refused"), ErrInvalidTicket) << c.what;
  }
  // The peer goes on serving good tickets.
  EXPECT_EQ(EchoCall(Bind(peer.port(), GoodTicket()), 100, 100, "good"), 0);
}

TEST_F(SecureTransportTest, TicketStoredAfterARefusalIsPresentedOnTheNextConnect) {
  SecurePeer peer;
  ASSERT_NE(StartPeer(&peer), 0);
  const char* name = "replaced-ticket";
  SecureCluster(name);
  TicketAndKey bad = MakeTicket(MakeKey(99), MyUid(), {port::GetGid()}, NowSeconds() + 3600);
  ASSERT_EQ(Security::GetInstance()->SetTicketAndKey(1, name, bad), 0);
  proxies_.emplace_back(new Proxy(peer.port()));
  RpcBinding* b = CreateBindingFor(kLoopback, proxies_.back()->port(), name, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(EchoCall(b, 10, 10, "refused"), ErrInvalidTicket);
  // The user obtains a new ticket; the same binding uses it from then on.
  ASSERT_EQ(Security::GetInstance()->SetTicketAndKey(1, name, GoodTicket()), 0);
  EXPECT_EQ(EchoCall(b, 10, 10, "accepted"), 0);
}

TEST_F(SecureTransportTest, TicketRenewedIntoTheDefaultTicketFileIsTakenOnAConnectAfterARefusal) {
  SecurePeer server;
  ASSERT_NE(StartPeer(&server), 0);
  // The client is a process of its own that has read its tickets from its
  // default ticket file, as a long-running service does; its clock moves
  // only when told.
  const std::string ticketFile = files_.dir().File("client-ticket");
  auto writeTicket = [&](const TicketAndKey& tk) {
    testutil::WriteFile(ticketFile, "peer " + KeyFileText(tk) + "\n");
  };
  writeTicket(MakeTicket(serverKey_, MyUid(), {port::GetGid()}, NowSeconds() - 10));
  SecurePeer client;
  ASSERT_NE(client.Start({"--secure-cluster", "peer", "--default-ticket-file", ticketFile,
                          "--freeze-clock"}),
            0);
  const std::string echo = "echo " + std::to_string(server.port()) + " peer";
  EXPECT_EQ(client.Do(echo), "ECHO " + std::to_string(ErrInvalidTicket)) << "expired";
  // The user renews the ticket into the same file.
  writeTicket(GoodTicket());
  EXPECT_EQ(client.Do(echo), "ECHO " + std::to_string(ErrInvalidTicket))
      << "the file is looked at again only once the re-check interval has passed";
  ASSERT_EQ(client.Do("advance " + std::to_string(Security::kTicketFileRecheckMs)), "OK");
  EXPECT_EQ(client.Do(echo), "ECHO 0");
  EXPECT_EQ(client.Do(echo), "ECHO 0");
}

TEST_F(SecureTransportTest, BlacklistingClosesThePeersConnectionsWith106) {
  SecurePeer peer;
  ASSERT_NE(StartPeer(&peer), 0);
  RpcBinding* b = Bind(peer.port(), GoodTicket(5002, true));
  ASSERT_EQ(EchoCall(b, 0, 10, "before"), 0);
  // The peer calls this process back over the binding and waits.
  int held = HeldInThisProcess();
  RpcHeader req = testing::TestMessage(0, "call me back");
  RpcHeader resp;
  ASSERT_EQ(RpcSendAndWait(b, kControlProgram, kCallBack, &req, 0, nullptr, &resp, 0, nullptr,
                           nullptr, nullptr),
            0);
  ASSERT_TRUE(SpinUntil([&] { return HeldInThisProcess() > held; }));
  // Removing a user that is not on the blacklist closes nothing.
  ASSERT_EQ(peer.Do("unblacklist 5002"), "OK");
  ASSERT_EQ(EchoCall(b, 0, 0, "still up"), 0);
  ASSERT_EQ(peer.Do("blacklist 5002 " + std::to_string(port::NowMs() + 1000)), "OK");
  EXPECT_EQ(peer.WaitFor("CALLBACK"), "CALLBACK 106");
  // A new handshake with the blacklisted ticket is refused ...
  ASSERT_TRUE(SpinUntil([&] {
    RpcBinding::State s = RpcBinding::Connected;
    OnRpcThread([&] { s = b->state(); });
    return s != RpcBinding::Connected;
  }));
  EXPECT_EQ(EchoCall(b, 0, 0, "after"), ErrInvalidTicket);
  // ... until the user leaves the blacklist.
  ASSERT_EQ(peer.Do("unblacklist 5002"), "OK");
  EXPECT_EQ(EchoCall(b, 0, 0, "again"), 0);
}

TEST_F(SecureTransportTest, ReplayedRequestClosesTheConnection) {
  SecurePeer peer;
  ASSERT_NE(StartPeer(&peer), 0);
  Proxy* proxy = nullptr;
  RpcBinding* b = Bind(peer.port(), GoodTicket(), &proxy);
  ASSERT_EQ(EchoCall(b, 10, 10, "one"), 0);
  ASSERT_EQ(EchoCall(b, 10, 10, "two"), 0);
  std::string sent = proxy->ToServer();
  std::vector<SecureFrame> up;
  ASSERT_TRUE(SplitSecureFrames(sent, &up));
  ASSERT_EQ(up.size(), 3u);
  // The last request again, byte for byte.
  proxy->Inject(sent.substr(sent.size() - up[2].wireLen));
  ASSERT_TRUE(SpinUntil([&] { return proxy->serverClosed() == 1; }));
  ASSERT_TRUE(SpinUntil([&] {
    RpcBinding::State s = RpcBinding::Connected;
    OnRpcThread([&] { s = b->state(); });
    return s != RpcBinding::Connected;
  }));
  // The binding starts over with a new connection and handshake.
  EXPECT_EQ(EchoCall(b, 10, 10, "three"), 0);
  EXPECT_EQ(proxy->accepted(), 2);
}

TEST_F(SecureTransportTest, SessionKeysRotateAfter3300TicksAndRetiredKeysAreFreed) {
  SecurePeer peer;
  ASSERT_NE(StartPeer(&peer, true), 0);
  RpcBinding* b = Bind(peer.port(), GoodTicket());
  ASSERT_EQ(EchoCall(b, 0, 0, "keyed"), 0);
  Key k0;
  ASSERT_TRUE(SessionKeyOf(b, &k0));
  ASSERT_EQ(peer.Do("ticks 3299"), "OK");
  ASSERT_EQ(EchoCall(b, 0, 0, "not yet"), 0);
  EXPECT_EQ(VersionOf(b), 0u);
  ASSERT_EQ(peer.Do("ticks 1"), "OK");
  // The reply offers a new key and this side switches at once ...
  ASSERT_EQ(EchoCall(b, 100, 100, "offer"), 0);
  EXPECT_EQ(VersionOf(b), 1u);
  Key k1;
  ASSERT_TRUE(SessionKeyOf(b, &k1));
  EXPECT_NE(k1.key(), k0.key());
  EXPECT_EQ(peer.Do("keys"), "KEYS 0");
  // ... the peer when a request comes under the new key.
  ASSERT_EQ(EchoCall(b, 100, 100, "switched"), 0);
  EXPECT_EQ(peer.Do("keys"), "KEYS 1");
  ASSERT_EQ(EchoCall(b, 100, 100, "steady"), 0);
  EXPECT_EQ(VersionOf(b), 1u);

  // Closing the connection retires the keys of both sides.
  int retiredHere = 0;
  OnRpcThread([&] {
    retiredHere = RetiredSessionKeyCount();
    b->CloseAllConnections(ErrConnectionClosed);
  });
  int now = 0;
  OnRpcThread([&] { now = RetiredSessionKeyCount(); });
  EXPECT_EQ(now, retiredHere + 1);
  Key none;
  EXPECT_FALSE(SessionKeyOf(b, &none));
  ASSERT_TRUE(SpinUntil([&] { return peer.Do("retired") == "RETIRED 1"; }));
  ASSERT_EQ(peer.Do("ticks 900"), "OK");
  EXPECT_EQ(peer.Do("retired"), "RETIRED 1");
  ASSERT_EQ(peer.Do("ticks 1"), "OK");
  EXPECT_EQ(peer.Do("retired"), "RETIRED 0");
  ASSERT_EQ(RpcAdvanceTicks(902), 0);
  OnRpcThread([&] { now = RetiredSessionKeyCount(); });
  EXPECT_LE(now, retiredHere);
  // The next call authenticates afresh, at version 0.
  ASSERT_EQ(EchoCall(b, 0, 0, "new keys"), 0);
  EXPECT_EQ(VersionOf(b), 0u);
}

TEST_F(SecureTransportTest, TicketExpiredAtRotationClosesTheBindingWith137) {
  SecurePeer peer;
  ASSERT_NE(StartPeer(&peer, true), 0);
  TicketAndKey tk = MakeTicket(serverKey_, MyUid(), {port::GetGid()}, NowSeconds() + 100);
  RpcBinding* b = Bind(peer.port(), tk);
  ASSERT_EQ(EchoCall(b, 0, 0, "valid"), 0);
  int held = HeldInThisProcess();
  RpcHeader req = testing::TestMessage(0, "call me back");
  RpcHeader resp;
  ASSERT_EQ(RpcSendAndWait(b, kControlProgram, kCallBack, &req, 0, nullptr, &resp, 0, nullptr,
                           nullptr, nullptr),
            0);
  ASSERT_TRUE(SpinUntil([&] { return HeldInThisProcess() > held; }));
  ASSERT_EQ(peer.Do("advance 200000"), "OK");
  ASSERT_EQ(peer.Do("ticks 3300"), "OK");
  // The reply that would offer a new key finds the ticket expired: it is
  // not sent and the peer closes the binding.
  EXPECT_NE(EchoCall(b, 0, 0, "expired"), 0);
  EXPECT_EQ(peer.WaitFor("CALLBACK"), "CALLBACK 137");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
