// Secure frames written and read by hand, from the format: a raw client
// against the secure peer's receive checks and secure-server program, and a
// raw server answering this process's handshakes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcsecure_testutil.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/secureserver.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"

namespace vorn {
namespace fs {
namespace {

using namespace sectest;

// Program 4001 in the high 16 bits and procedure 1 in the low 16, the packing of a header's
// prog_proc: the same pair AuthFrame passes to RequestHeader as 4001 and 1.
constexpr uint32_t kAuthProgProc = (4001u << 16) | 1;

// Each test gets its own peer, a server key that the peer reads from a file, and a ticket made
// here from the same key. Holding both the ticket's user key and the session key, a test can seal
// a frame that is right in all but one respect.
class RawSecureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(StartTestLayer(), 0);
    serverKey_ = MakeKey(20);
    std::string kf = files_.KeyFile("serverkey", serverKey_);
    // The key file has to exist before the peer starts, since its path is one of the arguments. A
    // port of 0 means the start failed.
    port_ = peer_.Start({"--cluster", "peer", "--key", "1", kf});
    ASSERT_NE(port_, 0);
    // The ticket names this user and one group and expires an hour ahead. The group matters:
    // RefusedTicketsAreRejectedAndTheConnectionStaysOpen gets a rejection for the same ticket with
    // an empty list.
    ticket_ = MakeTicket(serverKey_, MyUid(), {port::GetGid()}, NowSeconds() + 3600);
  }

  // An authentication request carrying tk, sealed with its user key.
  std::string AuthFrame(const TicketAndKey& tk, const std::string& body, uint64_t seq = 1,
                        const Key* headerKey = nullptr) {
    SecureFrame f;
    f.encrypted = true;
    f.ticket = tk.encrypted_ticket();
    // headerKey replaces the key of the header only. The body is sealed with the ticket's user key
    // either way, so a wrong header key is the frame's single defect.
    const Key& k = headerKey != nullptr ? *headerKey : tk.user_key();
    f.header = Seal(k, Serialize(RequestHeader(4001, 1, seq, 1, 1)));
    f.body = Seal(tk.user_key(), body);
    return EncodeSecureFrame(f);
  }

  static std::string Challenge(uint64_t c) {
    AuthenticationReq r;
    r.set_challenge(c);
    return Serialize(r);
  }

  // Authenticates a raw connection; returns the session key it got.
  bool Handshake(int s, Key* session) {
    // The challenge is 2^64 - 16, so adding kHandshakeAddend in 64 bits passes zero and gives a
    // smaller number; the EXPECT_LT below holds the answer to that. The frame uses AuthFrame's
    // defaults, which spend sequence number 1 and fix connection id 1, so callers go on with
    // sequence number 2 and the same id.
    uint64_t challenge = 0xFFFFFFFFFFFFFFF0ull;  // the answer wraps around
    if (!RawWriteAll(s, AuthFrame(ticket_, Challenge(challenge)))) return false;
    SecureFrame f;
    if (!ReadSecureFrame(s, &f)) return false;
    AuthenticationResp resp;
    EXPECT_TRUE(f.encrypted);
    EXPECT_TRUE(OpenMessage(ticket_.user_key(), f.body, &resp));
    EXPECT_EQ(resp.status(), 0);
    EXPECT_EQ(resp.challenge_response(), challenge + kHandshakeAddend);
    EXPECT_LT(resp.challenge_response(), challenge);
    *session = resp.session_key();
    // The result speaks only for the length of the key. A failed EXPECT above marks the test as
    // failed but does not make this return false.
    return session->key().size() == 32;
  }

  // A request of the test program sealed with key, with clear bulk data.
  static std::string SessionRequest(const Key& k, RpcHeader h, const std::string& text,
                                    const std::string& bulk = "") {
    // The ticket stays empty: after the handshake the session key alone identifies the sender. h
    // is used as given, so callers can pass headers with a missing id or an old sequence number.
    SecureFrame f;
    f.encrypted = true;
    f.header = Seal(k, Serialize(h));
    f.body = Seal(k, Serialize(testing::TestMessage(0, text)));
    f.bulk = bulk;
    return EncodeSecureFrame(f);
  }

  // Declared before peer_ and therefore destroyed after it, so the key file's owner outlives the
  // peer that was started from it.
  SecureFiles files_;
  Key serverKey_;
  SecurePeer peer_;
  uint16_t port_ = 0;
  TicketAndKey ticket_;
};

// Whether the next frame is a plain rejection of reason 3 and the
// connection then stays open.
bool SeesAuthReject(int s) {
  SecureFrame f;
  if (!ReadSecureFrame(s, &f)) return false;
  RpcHeader h;
  // The rejection is in the clear, so the header is parsed directly, without a key. A sealed
  // answer counts as no rejection.
  if (f.encrypted || !h.ParseFromString(f.header)) return false;
  // Program 1, procedure 3, not a request. RawStaysOpen comes last, so the connection is watched
  // only once the frame has proved to be the expected one.
  return h.prog_proc() == ((1u << 16) | 3) && !h.is_request() && RawStaysOpen(s);
}

TEST_F(RawSecureTest, HandshakeThenSessionKeyedCallsAndReplays) {
  int s = RawConnect(port_);
  Key session;
  ASSERT_TRUE(Handshake(s, &session));
  // Sequence number 2 follows the handshake's 1, and the last argument repeats the handshake's
  // connection id; another id would close the connection.
  ASSERT_TRUE(RawWriteAll(
      s, SessionRequest(session, RequestHeader(testing::kTestProgram, testing::kEcho, 2, 2, 1),
                        "raw", "bulk-bytes")));
  SecureFrame f;
  ASSERT_TRUE(ReadSecureFrame(s, &f));
  RpcHeader h;
  ASSERT_TRUE(OpenMessage(session, f.header, &h));
  EXPECT_EQ(h.seq(), 2u);
  EXPECT_EQ(h.conn_id(), 1u);
  RpcHeader reply;
  ASSERT_TRUE(OpenMessage(session, f.body, &reply));
  EXPECT_EQ(reply.aux_text(), "raw");
  EXPECT_EQ(reply.seq(), 10u);  // the bulk bytes the program read
  // The same sequence number again is a replay.
  ASSERT_TRUE(RawWriteAll(
      s, SessionRequest(session, RequestHeader(testing::kTestProgram, testing::kEcho, 2, 3, 1),
                        "again")));
  // The second request has a new call id, 3, and a valid seal, so the repeated sequence number 2
  // is the only ground for closing.
  EXPECT_TRUE(RawSeesClose(s));
  close(s);
}

// The replay check must advance once for each message, in stream order, however the bytes arrive:
// several messages in one read, or one message over many reads.
TEST_F(RawSecureTest, SessionMessagesWrittenTogetherOrInPiecesAreCheckedInOrder) {
  // Bulk sizes of the requests.
  const size_t kBulk[] = {0, 10, 3000, 70000, 1};
  constexpr uint32_t kCount = sizeof(kBulk) / sizeof(kBulk[0]);
  const size_t kPieces[] = {0, 7, 1000};  // 0: one write
  for (size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    int s = RawConnect(port_);
    Key session;
    ASSERT_TRUE(Handshake(s, &session));
    std::string all;
    for (uint32_t i = 0; i < kCount; i++) {
      // Request i has sequence number and call id 2 + i, so the five use 2 to 6, with texts m0 to
      // m4 and bulk filled with 'a' to 'e'.
      all += SessionRequest(
          session, RequestHeader(testing::kTestProgram, testing::kEcho, 2 + i, 2 + i, 1),
          "m" + std::to_string(i), std::string(kBulk[i], static_cast<char>('a' + i)));
    }
    if (piece == 0) {
      ASSERT_TRUE(RawWriteAll(s, all));
    } else {
      // Pieces ignore frame boundaries, so lengths, sealed parts and bulk data are all cut at
      // arbitrary points. The bulk data alone is 73011 bytes, over 10000 writes at 7 bytes each.
      // substr shortens the last piece.
      for (size_t off = 0; off < all.size(); off += piece) {
        ASSERT_TRUE(RawWriteAll(s, all.substr(off, piece)));
      }
    }
    // Requests with bulk data are answered when the program has read it:
    // the replies are matched by call id.
    std::vector<bool> seen(kCount, false);
    for (uint32_t n = 0; n < kCount; n++) {
      SecureFrame f;
      ASSERT_TRUE(ReadSecureFrame(s, &f));
      RpcHeader h, reply;
      ASSERT_TRUE(OpenMessage(session, f.header, &h));
      ASSERT_TRUE(OpenMessage(session, f.body, &reply));
      // Call id 2 gives index 0 and 6 gives 4. An id below 2 wraps to a huge unsigned value, so
      // the ASSERT_LT stops it before it can index seen.
      uint32_t i = h.callid() - 2;
      ASSERT_LT(i, kCount);
      EXPECT_FALSE(seen[i]);
      // With kCount replies read, each index in range and none seen twice, every request has been
      // answered exactly once.
      seen[i] = true;
      EXPECT_EQ(reply.aux_text(), "m" + std::to_string(i));
      EXPECT_EQ(reply.seq(), kBulk[i]);  // the bulk bytes the program read
    }
    // The replay records followed the buffered requests: the last sequence
    // number again is refused.
    ASSERT_TRUE(RawWriteAll(
        s, SessionRequest(session,
                          RequestHeader(testing::kTestProgram, testing::kEcho, 1 + kCount, 99, 1),
                          "again")));
    // 1 + kCount is 6, the sequence number of the last request. Had the record stopped at an
    // earlier message, 6 would pass as new and the connection would stay open.
    EXPECT_TRUE(RawSeesClose(s));
    close(s);
  }
}

// The rotation in three steps on one connection: the peer offers a key in a reply, switches when a
// request arrives under it, and still takes requests under the key before it.
TEST_F(RawSecureTest, RotationSwitchesOnThePendingKeyAndAcceptsThePreviousOne) {
  int s = RawConnect(port_);
  Key k1;
  ASSERT_TRUE(Handshake(s, &k1));
  // 3300 is also the distance from SetSessionKey to RotationDueTick in InstallOfferRotateRetire.
  // After it, the reply to the next call is expected to carry an offer.
  ASSERT_EQ(peer_.Do("ticks 3300"), "OK");
  // Sends a request under key k (sequence seq); returns the reply's header
  // opened with `replyKey`.
  auto call = [&](const Key& k, uint64_t seq, const Key& replyKey, RpcHeader* h) {
    // The sequence number doubles as the call id. It keeps rising across both keys, 2 to 5 in this
    // test, because a change of key does not restart the connection's count.
    if (!RawWriteAll(s, SessionRequest(k,
                                       RequestHeader(testing::kTestProgram, testing::kEcho, seq,
                                                     static_cast<uint32_t>(seq), 1),
                                       "rotate"))) {
      return false;
    }
    SecureFrame f;
    RpcHeader body;
    // Header and body must both open under replyKey, so a true result also shows which key the
    // peer answered with.
    return ReadSecureFrame(s, &f) && OpenMessage(replyKey, f.header, h) &&
           OpenMessage(replyKey, f.body, &body) && body.aux_text() == "rotate";
  };
  RpcHeader h;
  ASSERT_TRUE(call(k1, 2, k1, &h));
  ASSERT_TRUE(h.has_new_session_key());
  // The version sent with an offer is that of the key being replaced, here 0, not the number the
  // new key will have.
  EXPECT_EQ(h.session_key_version(), 0u);
  Key k2 = h.new_session_key();
  EXPECT_EQ(k2.key().size(), 32u);
  // Offering a key does not switch to it. The peer stays at 0 until a request under k2 shows that
  // the client has the key.
  EXPECT_EQ(peer_.Do("keys"), "KEYS 0");
  // A request under the offered key makes the peer switch.
  ASSERT_TRUE(call(k2, 3, k2, &h));
  EXPECT_FALSE(h.has_new_session_key());
  EXPECT_EQ(peer_.Do("keys"), "KEYS 1");
  // The previous key is still taken, and changes nothing.
  ASSERT_TRUE(call(k1, 4, k2, &h));
  // The request came under k1 but its reply opened with k2: the peer answers with its current key,
  // whichever accepted key the request used. Taking the old key must not rotate back or count as
  // another rotation.
  EXPECT_EQ(peer_.Do("keys"), "KEYS 1");
  ASSERT_TRUE(call(k2, 5, k2, &h));
  close(s);
}

// A refused ticket gets an answer and keeps its connection, unlike the failures in
// MessagesThatFailTheChecksCloseTheConnection, which end it.
TEST_F(RawSecureTest, RefusedTicketsAreRejectedAndTheConnectionStaysOpen) {
  TicketAndKey noGroup = MakeTicket(serverKey_, MyUid(), {}, NowSeconds() + 3600);
  // Only the encrypted ticket is replaced. The user key stays, so header and body are still sealed
  // correctly and the ticket alone is at fault.
  TicketAndKey garbage = ticket_;
  garbage.set_encrypted_ticket(std::string(1, '\x02') + std::string(80, '\x55'));
  Key wrong = MakeKey(3);
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"ticket without a group id", AuthFrame(noGroup, Challenge(1))},
      {"ticket that does not decrypt", AuthFrame(garbage, Challenge(1))},
      {"header under another key", AuthFrame(ticket_, Challenge(1), 1, &wrong)},
      {"request without a challenge", AuthFrame(ticket_, Serialize(AuthenticationReq()))},
      {"request that does not parse", AuthFrame(ticket_, "\xff\xff\xff")},
  };
  // A new connection for each case keeps one rejection from affecting the next.
  for (const Case& c : cases) {
    int s = RawConnect(port_);
    ASSERT_TRUE(RawWriteAll(s, c.frame)) << c.what;
    EXPECT_TRUE(SeesAuthReject(s)) << c.what;
    close(s);
  }
}

TEST_F(RawSecureTest, TheRejectOfARefusedTicketNeverCarriesAnotherPeersCallIds) {
  // Peer one authenticates with ids of its own; its message's context goes
  // back to the pool once answered.
  const uint64_t seq = 0x5151;
  // These ids differ from the 1s that AuthFrame writes, so finding one in peer two's reject can
  // only mean it came from peer one's call.
  const uint32_t callId = 0x4242;
  const uint32_t connId = 0x99;
  // Built by hand because AuthFrame fixes the call id and the connection id at 1.
  SecureFrame f;
  f.encrypted = true;
  f.ticket = ticket_.encrypted_ticket();
  f.header = Seal(ticket_.user_key(), Serialize(RequestHeader(4001, 1, seq, callId, connId)));
  f.body = Seal(ticket_.user_key(), Challenge(1));
  int one = RawConnect(port_);
  ASSERT_TRUE(RawWriteAll(one, EncodeSecureFrame(f)));
  SecureFrame answer;
  ASSERT_TRUE(ReadSecureFrame(one, &answer));
  RpcHeader h;
  // f has been sent by now, so its header serves as the buffer for the decrypted one. The matching
  // call id confirms that the peer really took in peer one's ids.
  ASSERT_TRUE(Open(ticket_.user_key(), answer.header, &f.header) && h.ParseFromString(f.header));
  ASSERT_EQ(h.callid(), callId);
  // Peer two's ticket is refused before its header is read: the reject it
  // gets must not name peer one's call.
  TicketAndKey garbage = ticket_;
  garbage.set_encrypted_ticket(std::string(1, '\x02') + std::string(80, '\x55'));
  // Several rounds, each on a new connection, give a reused context more than one chance to show
  // old values.
  for (int round = 0; round < 3; round++) {
    int two = RawConnect(port_);
    ASSERT_TRUE(RawWriteAll(two, AuthFrame(garbage, Challenge(1))));
    SecureFrame reject;
    ASSERT_TRUE(ReadSecureFrame(two, &reject));
    RpcHeader r;
    ASSERT_FALSE(reject.encrypted);
    ASSERT_TRUE(r.ParseFromString(reject.header));
    EXPECT_EQ(r.prog_proc(), (1u << 16) | 3);
    // Only the difference from peer one's ids is required; the values the reject does carry are
    // left open.
    EXPECT_NE(r.callid(), callId);
    EXPECT_NE(r.seq(), seq);
    EXPECT_NE(r.conn_id(), connId);
    close(two);
  }
  close(one);
}

TEST_F(RawSecureTest, MessagesThatFailTheChecksCloseTheConnection) {
  auto plainRequest = [] {
    SecureFrame f;
    f.header = Serialize(RequestHeader(testing::kTestProgram, testing::kEcho, 1, 1, 1));
    f.body = Serialize(testing::TestMessage(0, "plain"));
    return EncodeSecureFrame(f);
  };
  // The ticket is genuine and the seals are right, but the request is for the test program. A
  // ticket admits the authentication call only; other calls need the session key.
  auto ticketWithoutSessionKey = [this] {
    SecureFrame f;
    f.encrypted = true;
    f.ticket = ticket_.encrypted_ticket();
    f.header = Seal(ticket_.user_key(),
                    Serialize(RequestHeader(testing::kTestProgram, testing::kEcho, 1, 1, 1)));
    f.body = Seal(ticket_.user_key(), Serialize(testing::TestMessage(0, "x")));
    return EncodeSecureFrame(f);
  };
  // handshake tells whether the case first obtains a session key. Without it, frame is handed an
  // empty Key, which the first two cases ignore.
  struct Case {
    const char* what;
    bool handshake;
    std::function<std::string(const Key&)> frame;
  } cases[] = {
      {"unencrypted request", false, [&](const Key&) { return plainRequest(); }},
      {"ticket-carrying request without the session key", false,
       [&](const Key&) { return ticketWithoutSessionKey(); }},
      {"no connection id", true,
       [](const Key& k) {
         // Sequence number 2 is in order, so the missing connection id is the only thing wrong.
         RpcHeader h = RequestHeader(testing::kTestProgram, testing::kEcho, 2, 2, 1);
         h.clear_conn_id();
         return SessionRequest(k, h, "x");
       }},
      {"another connection id", true,
       [](const Key& k) {
         // The handshake fixed connection id 1; a later message may not claim 9.
         return SessionRequest(k, RequestHeader(testing::kTestProgram, testing::kEcho, 2, 2, 9),
                               "x");
       }},
      {"sequence number that went back", true,
       [](const Key& k) {
         // The handshake already used sequence number 1, so the first request after it must be
         // higher.
         return SessionRequest(k, RequestHeader(testing::kTestProgram, testing::kEcho, 1, 2, 1),
                               "x");
       }},
      {"handshake under the session key", true,
       [](const Key& k) {
         // Well sealed and in sequence, but a connection that has its session key cannot
         // authenticate again under that key.
         SecureFrame f;
         f.encrypted = true;
         f.header = Seal(k, Serialize(RequestHeader(4001, 1, 2, 2, 1)));
         f.body = Seal(k, Challenge(5));
         return EncodeSecureFrame(f);
       }},
      {"header under an unknown key", true,
       [](const Key&) {
         return SessionRequest(MakeKey(9),
                               RequestHeader(testing::kTestProgram, testing::kEcho, 2, 2, 1), "x");
       }},
  };
  for (const Case& c : cases) {
    int s = RawConnect(port_);
    Key session;
    if (c.handshake) {
      ASSERT_TRUE(Handshake(s, &session)) << c.what;
    }
    ASSERT_TRUE(RawWriteAll(s, c.frame(session))) << c.what;
    EXPECT_TRUE(RawSeesClose(s)) << c.what;
    close(s);
  }
  // The peer still serves.
  int s = RawConnect(port_);
  // After seven closed connections a new handshake must still succeed: a bad message costs its
  // sender the connection, not the peer its service.
  Key session;
  EXPECT_TRUE(Handshake(s, &session));
  close(s);
}

// --- This process's handshake against a raw server.

class RawServerHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(StartTestLayer(), 0); }

  // A call on a new secure binding to a raw server whose answer to the
  // handshake `answer` makes from the request; returns the call's result.
  // With serveEcho the raw server then answers one echo call.
  int CallWithAnswer(std::function<AuthenticationResp(const AuthenticationReq&)> answer,
                     bool serveEcho = false) {
    // Each call uses a new cluster name, rawserver1, rawserver2 and so on, so no case meets the
    // ticket set for an earlier one.
    static int n = 0;
    std::string name = "rawserver" + std::to_string(++n);
    SecureCluster(name.c_str());
    // The raw server never opens the ticket. It takes the user key straight from tk, which is why
    // the server key made here need not be kept.
    TicketAndKey tk = MakeTicket(MakeKey(30), MyUid(), {port::GetGid()}, NowSeconds() + 3600);
    Security::GetInstance()->SetTicketAndKey(1, name.c_str(), tk);
    uint16_t port = 0;
    // The socket listens before the caller thread starts, so the connection has somewhere to go.
    int ls = RawListen(&port);
    RpcBinding* b = CreateBindingFor(kLoopback, port, name.c_str(), 1);
    int rc = -1;
    // The call blocks until it is answered, so it runs on its own thread while this one plays the
    // server.
    std::thread caller([&] { rc = EchoCall(b, 0, 0, "to the raw server"); });
    int s = RawAccept(ls);
    SecureFrame f;
    EXPECT_TRUE(ReadSecureFrame(s, &f));
    EXPECT_EQ(f.ticket, tk.encrypted_ticket());
    RpcHeader h;
    AuthenticationReq req;
    EXPECT_TRUE(OpenMessage(tk.user_key(), f.header, &h));
    EXPECT_TRUE(OpenMessage(tk.user_key(), f.body, &req));
    EXPECT_EQ(h.prog_proc(), kAuthProgProc);
    AuthenticationResp resp = answer(req);
    SecureFrame r;
    r.encrypted = true;
    r.header = Seal(tk.user_key(), Serialize(ReplyHeaderFor(h)));
    r.body = Seal(tk.user_key(), Serialize(resp));
    EXPECT_TRUE(RawWriteAll(s, EncodeSecureFrame(r)));
    if (serveEcho) {
      // The call itself: under the session key, without a ticket.
      SecureFrame e;
      EXPECT_TRUE(ReadSecureFrame(s, &e));
      EXPECT_TRUE(e.ticket.empty());
      RpcHeader eh;
      RpcHeader body;
      EXPECT_TRUE(OpenMessage(resp.session_key(), e.header, &eh));
      EXPECT_FALSE(eh.has_session_key());
      EXPECT_TRUE(OpenMessage(resp.session_key(), e.body, &body));
      // The test program's reply body reuses RpcHeader's fields: seq is the count of bulk bytes
      // read, here 0, and callid holds the checksum, here of no bytes. The text goes back
      // unchanged.
      RpcHeader out = body;
      out.set_is_request(false);
      out.set_seq(0);
      out.set_callid(testing::Checksum(nullptr, 0));
      SecureFrame er;
      er.encrypted = true;
      er.header = Seal(resp.session_key(), Serialize(ReplyHeaderFor(eh)));
      er.body = Seal(resp.session_key(), Serialize(out));
      EXPECT_TRUE(RawWriteAll(s, EncodeSecureFrame(er)));
    }
    // rc is written by the caller thread and may be read only after this join.
    caller.join();
    close(s);
    close(ls);
    return rc;
  }

  SecureFiles files_;
};

TEST_F(RawServerHandshakeTest, AnswersOfTheHandshake) {
  auto good = [](const AuthenticationReq& q) {
    AuthenticationResp r;
    r.set_status(0);
    r.set_challenge_response(q.challenge() + kHandshakeAddend);
    *r.mutable_session_key() = MakeKey(40);
    return r;
  };
  // The unchanged answer must work, echo call included. This shows that each failure below comes
  // from its one change.
  EXPECT_EQ(CallWithAnswer(good, true), 0);
  struct Case {
    const char* what;
    std::function<void(AuthenticationResp*)> change;
    int want;
  } cases[] = {
      {"wrong challenge response",
       [](AuthenticationResp* r) { r->set_challenge_response(r->challenge_response() + 1); }, 13},
      {"no session key", [](AuthenticationResp* r) { r->clear_session_key(); }, 22},
      {"no challenge response", [](AuthenticationResp* r) { r->clear_challenge_response(); }, 22},
      {"no status", [](AuthenticationResp* r) { r->clear_status(); }, 22},
      {"a status of its own", [](AuthenticationResp* r) { r->set_status(5); }, 5},
      {"a key too short to encrypt",
       [](AuthenticationResp* r) { r->mutable_session_key()->set_key("short"); }, 22},
  };
  // Each case spoils a complete good answer in one field. serveEcho stays false, because a call
  // whose handshake fails sends no echo request to wait for.
  for (const Case& c : cases) {
    EXPECT_EQ(CallWithAnswer([&](const AuthenticationReq& q) {
                AuthenticationResp r = good(q);
                c.change(&r);
                return r;
              }),
              c.want)
        << c.what;
  }
}

// --- Session keys and replay checks of single records, on the RPC thread.

TEST(SessionKeyTest, KeyComparison) {
  // Bytes compare as unsigned: 0xff sorts after 0x02, where a signed char would put it before.
  Key a, b;
  a.set_key(std::string("\x01\x02", 2));
  b.set_key(std::string("\x01\xff", 2));
  EXPECT_LT(KeyCompare(a, b), 0);
  EXPECT_GT(KeyCompare(b, a), 0);
  EXPECT_EQ(KeyCompare(a, a), 0);
  // a is now a prefix of b, and the shorter key comes first.
  b.set_key(std::string("\x01\x02\x03", 3));
  EXPECT_EQ(KeyCompare(a, b), -1);
}

TEST(SessionKeyTest, InstallOfferRotateRetire) {
  ASSERT_GT(StartTestLayer(), 0);
  // Static, so a repeated run in the same process moves on to another port and does not ask for
  // the binding of the run before.
  static uint16_t port = 6100;
  port++;
  uint32_t ip = 0x0A4D0001;
  RpcBinding* b = CreateBindingForIps(1, &ip, port, nullptr, 1, false);
  Key k1 = MakeKey(1), k2 = MakeKey(2), k3 = MakeKey(3), k4 = MakeKey(4);
  // A failed ASSERT in here leaves only the lambda, not the test function.
  OnRpcThread([&] {
    uint64_t tick = RpcTickCount();
    b->SetSessionKey(k1);
    ASSERT_NE(b->GetSessionKey(), nullptr);
    EXPECT_EQ(b->GetSessionKey()->key(), k1.key());
    EXPECT_EQ(b->RotationDueTick(), tick + 3300);
    EXPECT_EQ(b->GetAlternateSessionKey(), nullptr);
    EXPECT_FALSE(b->RotationDue());  // not due, and not connected
    b->SetSessionKey(k1);
    // The 0 is the version of the key the offer is to replace. It must match the binding's current
    // version for the offer to be taken.
    EXPECT_TRUE(b->OfferSessionKey(k2, 0));
    EXPECT_FALSE(b->OfferSessionKey(k2, 0));  // the same key again
    EXPECT_TRUE(b->OfferSessionKey(k3, 0));   // another key replaces it
    EXPECT_EQ(b->GetAlternateSessionKey()->key(), k3.key());
    b->RotateSessionKey();
    EXPECT_EQ(b->GetSessionKey()->key(), k3.key());
    // The alternate slot has two uses: before a rotation it holds the offered key, after it the
    // previous one, so messages under k1 can still be opened.
    EXPECT_EQ(b->GetAlternateSessionKey()->key(), k1.key());
    EXPECT_EQ(b->SessionKeyVersion(), 1u);
    // The alternate is now the previous key k1, not an offer. Swapping again would bring the old
    // key back.
    b->RotateSessionKey();  // nothing pending: nothing changes
    EXPECT_EQ(b->SessionKeyVersion(), 1u);
    EXPECT_FALSE(b->OfferSessionKey(k4, 0));  // an older version
    EXPECT_TRUE(b->OfferSessionKey(k4, 1));
    int retired = RetiredSessionKeyCount();
    b->RetireSessionKeys();
    EXPECT_EQ(b->GetSessionKey(), nullptr);
    EXPECT_EQ(b->GetAlternateSessionKey(), nullptr);
    EXPECT_EQ(b->SessionKeyVersion(), 0u);
    // The binding held two keys, k3 and the offered k4, yet the count rises by one: it counts
    // retirements, not keys.
    EXPECT_EQ(RetiredSessionKeyCount(), retired + 1);
    b->RetireSessionKeys();  // no keys: nothing retired
    EXPECT_EQ(RetiredSessionKeyCount(), retired + 1);
  });
}

TEST(SessionKeyTest, OffersInRepliesFollowTheVersion) {
  ASSERT_GT(StartTestLayer(), 0);
  static uint16_t port = 6150;
  port++;
  uint32_t ip = 0x0A4D0002;
  RpcBinding* b = CreateBindingForIps(1, &ip, port, nullptr, 1, false);
  RpcSecurityHooks* sec = RpcSecurity();
  OnRpcThread([&] {
    b->SetSessionKey(MakeKey(1));
    b->OfferSessionKey(MakeKey(2), 0);
    b->RotateSessionKey();
    b->OfferSessionKey(MakeKey(3), 1);
    b->RotateSessionKey();
    // Two offers, each followed by a rotation, bring the version from 0 to 2, so that version 1
    // below is an old one.
    ASSERT_EQ(b->SessionKeyVersion(), 2u);
    RpcHeader h;
    *h.mutable_new_session_key() = MakeKey(4);
    h.set_session_key_version(1);
    sec->TakeSessionKeyOffer(b, h);  // older than the binding's: ignored
    EXPECT_EQ(b->GetSessionKey()->key(), MakeKey(3).key());
    // The version is made current at the same time, so the key's length is the only reason left to
    // ignore the offer.
    h.mutable_new_session_key()->set_key("too short");
    h.set_session_key_version(2);
    sec->TakeSessionKeyOffer(b, h);  // a key that cannot encrypt: ignored
    EXPECT_EQ(b->SessionKeyVersion(), 2u);
    *h.mutable_new_session_key() = MakeKey(4);
    // Unlike OfferSessionKey, which leaves the key pending, an offer taken from a reply is rotated
    // in at once, and the version goes from 2 to 3.
    sec->TakeSessionKeyOffer(b, h);  // current at once
    EXPECT_EQ(b->GetSessionKey()->key(), MakeKey(4).key());
    EXPECT_EQ(b->SessionKeyVersion(), 3u);
    b->RetireSessionKeys();
  });
}

TEST(ReplayTest, ConnectionIdsAndSequenceNumbers) {
  ASSERT_GT(StartTestLayer(), 0);
  static uint16_t port = 6200;
  port++;
  uint32_t ips[2] = {0x0A4E0001, 0x0A4E0002};
  RpcBinding* b = CreateBindingForIps(2, ips, port, nullptr, 1, false);
  RpcSecurityHooks* sec = RpcSecurity();
  OnRpcThread([&] {
    // Asks about one message with the given ids. IsReplay also records what it accepts, so the
    // order of the calls below matters: each one builds on the state left by those before.
    auto replay = [&](RpcConnection* c, bool hasConnId, uint32_t connId, uint64_t seq) {
      RpcCallContext* ctx = RpcCallContext::Alloc();
      // Contexts come from a pool. Clearing the header makes sure that hasConnId false really
      // means a header without an id.
      ctx->header.Clear();
      ctx->encrypted = true;
      ctx->isRequest = true;
      ctx->conn = c;
      if (hasConnId) ctx->header.set_conn_id(connId);
      ctx->header.set_seq(seq);
      bool r = sec->IsReplay(ctx);
      RpcCallContext::Free(ctx);
      return r;
    };
    RpcConnection* c0 = &b->peer_[0];
    RpcConnection* c1 = &b->peer_[1];
    EXPECT_TRUE(replay(c0, false, 0, 1));  // no connection id
    // The first accepted message ties c0 to id 7 and sets its highest sequence number to 5; from
    // then on only higher numbers pass.
    EXPECT_FALSE(replay(c0, true, 7, 5));
    EXPECT_FALSE(replay(c0, true, 7, 6));
    EXPECT_TRUE(replay(c0, true, 7, 6));
    EXPECT_TRUE(replay(c0, true, 8, 7));  // another id on the same connection
    EXPECT_TRUE(replay(c1, true, 7, 1));  // the id of the other connection
    // The refused id 7 left no mark on c1, so it can still take 9 as its own id.
    EXPECT_FALSE(replay(c1, true, 9, uint64_t{1} << 63));
    EXPECT_TRUE(replay(c1, true, 9, 1));  // unsigned: 1 comes before 2^63
    // A request that is not encrypted is not examined.
    RpcCallContext* ctx = RpcCallContext::Alloc();
    ctx->isRequest = true;
    ctx->conn = c0;
    // This context has no connection id either, which made the first encrypted message a replay;
    // without encryption it passes.
    EXPECT_FALSE(sec->IsReplay(ctx));
    RpcCallContext::Free(ctx);
    // Returns both connections to the state of having seen no message, so the ids and the 2^63
    // recorded here do not outlast the test.
    for (RpcConnection* c : {c0, c1}) {
      c->peerConnIdRecorded_ = false;
      c->peerConnId_ = 0;
      c->highestSeqRecd_ = 0;
    }
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
