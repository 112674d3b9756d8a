// Tickets: the blob, generation, renewal, decryption and the checks against
// the clock and the user blacklist.
#include <sys/time.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/uid_blacklist.h"
#include "fs/common/errors.h"
#include "fs/common/port/time.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

namespace {

// Tickets are small: serialisation and decryption work in a buffer of
// this size on the stack and go to the heap only for larger ones.
constexpr size_t kTicketStackBuf = 8192;

// A stack buffer that falls back to the heap, wiped when it goes: it holds
// tickets in the clear.
class ScratchBuf {
 public:
  // Sizes up to and including 8192 use the stack; 8193 goes to the heap. A failed allocation does
  // not throw but leaves data() null, so users must test it before writing and report
  // kSecNoMemory.
  explicit ScratchBuf(size_t n) : size_(n) {
    if (n > sizeof(stack_)) heap_.reset(new (std::nothrow) uint8_t[n]);
    data_ = n > sizeof(stack_) ? heap_.get() : stack_;
  }
  // A copied data_ would still point into the stack_ of the object it came from.
  ScratchBuf(const ScratchBuf&) = delete;
  ScratchBuf& operator=(const ScratchBuf&) = delete;
  ~ScratchBuf() {
    if (data_ != nullptr) std::memset(data_, 0, size_);
  }
  uint8_t* data() { return data_; }

 private:
  uint8_t stack_[kTicketStackBuf];
  std::unique_ptr<uint8_t[]> heap_;
  size_t size_;
  uint8_t* data_;
};

// Seconds of the current time of day (creation times, the renewal test).
uint64_t NowSeconds() {
  struct timeval tv;
  port::GetTimeOfDay(&tv);
  return static_cast<uint64_t>(tv.tv_sec);
}

// Seconds of NowMs (the expiry tests).
uint64_t NowMsSeconds() { return static_cast<uint64_t>(port::NowMs() / 1000); }

}  // namespace

// Every form of generation and the renewal end here. The identity, the times and a fresh user key
// go into a Ticket, which is serialised and encrypted under serverKey. The blob is one length
// byte, the descriptor in the clear, then the ciphertext; the descriptor stays readable because
// the decrypting side needs the key type to find the key. The out message repeats the user key and
// identity for the ticket's holder. It is written only after the last step that can fail, so an
// error leaves it as it was.
int Security::GenerateTicketAndKeyInternal(int keyType, const uint8_t* serverKey, int serverKeyLen,
                                           const char* userName, int userNameLen, uint32_t uid,
                                           const uint32_t* gids, int gidCount, uint64_t expiryTime,
                                           uint64_t creationTime, uint64_t maxRenewalDuration,
                                           bool blacklistable, TicketAndKey* out) {
  // Key types, counts and expiries can come from Java; refuse what the
  // descriptor or the ticket cannot carry instead of stopping the process.
  if (keyType < 0 || keyType > kMaxWireKeyType) return kSecInvalid;
  if (gidCount < 0 || (gidCount > 0 && gids == nullptr)) return kSecInvalid;
  if (userName != nullptr && userNameLen < 0) return kSecInvalid;
  if (serverKey == nullptr || serverKeyLen != kKeySizeInBytes) return kSecInvalid;

  Ticket t;
  CredentialsMsg* creds = t.mutable_user_creds();
  // A null name leaves the field unset, while a non-null name of length 0 sets it to an empty
  // string.
  if (userName != nullptr) creds->set_user_name(userName, static_cast<size_t>(userNameLen));
  creds->set_uid(uid);
  for (int i = 0; i < gidCount; i++) creds->add_gids(gids[i]);

  // The ticket may not outlive its renewal window, counted from creation. Created at 1000 with a
  // duration of 500, a requested expiry of 2000 becomes 1500, while 1200 stays. A duration of 0
  // means no such limit.
  if (maxRenewalDuration != 0 && creationTime + maxRenewalDuration < expiryTime) {
    expiryTime = creationTime + maxRenewalDuration;
  }
  if (expiryTime == 0) return kSecInvalid;
  t.set_expiry_time(expiryTime);
  t.set_creation_time(creationTime);
  t.set_max_renewal_duration(maxRenewalDuration);
  t.set_blacklistable(blacklistable);
  // Each call draws a new user key, so a renewed ticket does not share the key of the one it
  // replaces.
  GenerateRandomKey(t.mutable_user_key());

  size_t ticketSize = t.ByteSizeLong();
  // Checked while the size is still a size_t; the casts to int below rely on it.
  if (ticketSize > static_cast<size_t>(kMaxPlainTextBytes)) return kSecInvalid;
  ScratchBuf plain(ticketSize);
  if (plain.data() == nullptr) return kSecNoMemory;
  if (!t.SerializeToArray(plain.data(), static_cast<int>(ticketSize))) {
    assert(0);
    return ErrFault;
  }

  TicketDescriptor d;
  d.set_key_type(static_cast<ServerKeyType>(keyType));
  size_t descSize = d.ByteSizeLong();
  int encSize = GetEncryptedSize(static_cast<int>(ticketSize));
  // With a descriptor of 2 bytes, byte 0 holds 2, the descriptor fills bytes 1 and 2, and the
  // ciphertext starts at byte 3. GetTicketKeyType and DecryptTicket read this layout back, so all
  // three must change together.
  size_t blobSize = 1 + descSize + static_cast<size_t>(encSize);
  ScratchBuf blob(blobSize);
  if (blob.data() == nullptr) return kSecNoMemory;
  blob.data()[0] = static_cast<uint8_t>(descSize);
  if (!d.SerializeToArray(blob.data() + 1, static_cast<int>(descSize))) {
    assert(0);
    return ErrFault;
  }
  int encLen = 0;
  int rc = EncryptWithKeyBytes(serverKey, serverKeyLen, plain.data(), static_cast<int>(ticketSize),
                               blob.data() + 1 + descSize, encSize, &encLen);
  if (rc != 0) return rc;

  out->Clear();
  // Cut to the encLen bytes the encryption reported, since encSize was only the room set aside.
  // The blacklistable flag is not repeated in out; it exists only inside the encrypted ticket.
  out->set_encrypted_ticket(blob.data(), 1 + descSize + static_cast<size_t>(encLen));
  out->mutable_user_key()->CopyFrom(t.user_key());
  out->mutable_user_creds()->CopyFrom(t.user_creds());
  out->set_expiry_time(expiryTime);
  out->set_creation_time(creationTime);
  out->set_max_renewal_duration(maxRenewalDuration);
  return 0;
}

int Security::GenerateTicketAndKey(int keyType, const char* userName, int userNameLen, uint32_t uid,
                                   const uint32_t* gids, int gidCount, uint64_t expiryTime,
                                   uint64_t maxRenewalDuration, bool blacklistable,
                                   TicketAndKey* out) {
  // Uses the key installed for this type; when GetKey fails, its code is returned and nothing is
  // generated.
  Key serverKey;
  int rc = GetKey(keyType, &serverKey);
  if (rc != 0) return rc;
  return GenerateTicketAndKeyWithKey(keyType, serverKey, userName, userNameLen, uid, gids, gidCount,
                                     expiryTime, maxRenewalDuration, blacklistable, out);
}

int Security::GenerateTicketAndKeyWithKey(int keyType, const Key& serverKey, const char* userName,
                                          int userNameLen, uint32_t uid, const uint32_t* gids,
                                          int gidCount, uint64_t expiryTime,
                                          uint64_t maxRenewalDuration, bool blacklistable,
                                          TicketAndKey* out) {
  const std::string& k = serverKey.key();
  if (k.size() != static_cast<size_t>(kKeySizeInBytes)) return kSecInvalid;
  // The creation time is taken from the clock here, whereas RenewTicketAndKey passes the old
  // ticket's.
  return GenerateTicketAndKeyInternal(
      keyType, reinterpret_cast<const uint8_t*>(k.data()), kKeySizeInBytes, userName, userNameLen,
      uid, gids, gidCount, expiryTime, NowSeconds(), maxRenewalDuration, blacklistable, out);
}

int Security::GenerateTicketAndKeyUsingServerKey(int keyType, const uint8_t* serverKey,
                                                 int serverKeyLen, const char* userName,
                                                 int userNameLen, uint32_t uid,
                                                 const uint32_t* gids, int gidCount,
                                                 uint64_t expiryTime, uint64_t maxRenewalDuration,
                                                 bool blacklistable, TicketAndKey* out) {
  return GenerateTicketAndKeyInternal(keyType, serverKey, serverKeyLen, userName, userNameLen, uid,
                                      gids, gidCount, expiryTime, NowSeconds(), maxRenewalDuration,
                                      blacklistable, out);
}

// Issues the ticket again with a new expiry and user key, keeping its identity, creation time,
// renewal duration and blacklistable flag. Because the creation time is kept, repeated renewals
// cannot move the end of the window: created at 1000 with a duration of 500, a renewal at 1400
// that asks for 3000 gets 1500.
int Security::RenewTicketAndKey(int keyType, const TicketAndKey& in, uint64_t newExpiry,
                                TicketAndKey* out) {
  // Only server tickets are renewed; the key type may come from Java.
  if (keyType != kServerKeyType) return kSecInvalid;
  Key serverKey;
  int rc = GetKey(keyType, &serverKey);
  if (rc != 0) return rc;
  Ticket old;
  // Only the encrypted part of the incoming message is used. The identity and times come from the
  // decrypted ticket, not from the clear copies beside it, which the holder could have changed.
  const std::string& blob = in.encrypted_ticket();
  rc = DecryptTicketSync(reinterpret_cast<const uint8_t*>(blob.data()),
                         static_cast<int>(blob.size()), &old);
  if (rc != 0) {
    std::fprintf(stderr, "RenewTicketAndKey failed to decrypt incoming ticket err %u\n",
                 static_cast<unsigned>(rc));
    return rc;
  }
  // A ticket that has expired or is blacklisted has already failed in the decryption above. With a
  // renewal duration of 0 the sum is the creation time itself, so such a ticket can no longer be
  // renewed once that second is over.
  if (NowSeconds() > old.creation_time() + old.max_renewal_duration()) return kSecRenewalLimit;
  const CredentialsMsg& c = old.user_creds();
  const std::string& name = c.user_name();
  const std::string& k = serverKey.key();
  return GenerateTicketAndKeyInternal(
      keyType, reinterpret_cast<const uint8_t*>(k.data()), static_cast<int>(k.size()), name.data(),
      static_cast<int>(name.size()), c.uid(), c.gids().data(), c.gids_size(), newExpiry,
      old.creation_time(), old.max_renewal_duration(), old.blacklistable(), out);
}

// Reads the key type from the clear descriptor without needing a key. The length byte must not
// reach past the blob: with blob[0] at 2, len must be at least 3. Exactly 3 passes, with no
// ciphertext left. keyType is set only on success.
int Security::GetTicketKeyType(const uint8_t* blob, int len, int* keyType) {
  if (blob == nullptr || len <= 0) return kSecInvalid;
  int n = blob[0];
  if (len < 1 + n) return kSecInvalid;
  TicketDescriptor d;
  if (!d.ParseFromArray(blob + 1, n)) return kSecInvalid;
  *keyType = d.key_type();
  return 0;
}

// The blob's descriptor selects the installed key, and the plaintext is then parsed and checked
// against the clock and the blacklist. Blacklist changes run on the RPC queue; DecryptTicketSync
// brings this method there for callers on other threads.
int Security::DecryptTicket(const uint8_t* blob, int len, Ticket* out) {
  int keyType = 0;
  int rc = GetTicketKeyType(blob, len, &keyType);
  if (rc != 0) return rc;
  Key key;
  rc = GetKey(keyType, &key);
  if (rc != 0) return rc;
  // GetTicketKeyType has already made sure that len covers the descriptor, so encLen cannot be
  // negative. A blob of 67 bytes with blob[0] at 2 leaves 64 bytes of ciphertext from byte 3.
  int descEnd = 1 + blob[0];
  int encLen = len - descEnd;
  int plainCap = GetDecryptedSize(encLen);
  ScratchBuf plain(static_cast<size_t>(plainCap));
  if (plain.data() == nullptr) return kSecNoMemory;
  int plainLen = 0;
  rc = Decrypt(key, blob + descEnd, encLen, plain.data(), plainCap, &plainLen);
  if (rc != 0) return rc;
  // Parsed into a local so that out keeps its content when a check refuses the ticket. Expiry is
  // tested first, so a ticket that is both expired and blacklisted reports kSecTicketExpired.
  Ticket t;
  if (!t.ParseFromArray(plain.data(), plainLen)) return kSecInvalid;
  if (IsTicketExpired(t)) return kSecTicketExpired;
  if (IsTicketBlacklisted(t)) return kSecTicketBlacklisted;
  out->Swap(&t);
  return 0;
}

namespace {

// Carries the arguments to the RPC queue and the result back. It lives on the stack of
// DecryptTicketSync, which is possible only because that caller waits until the function has run.
struct DecryptRequest {
  Security* self;
  const uint8_t* blob;
  int len;
  Ticket* out;
  int result;
};

void DecryptTicketOnRpcQueue(void* p) {
  auto* r = static_cast<DecryptRequest*>(p);
  r->result = r->self->DecryptTicket(r->blob, r->len, r->out);
}

struct BlacklistChange {
  UidBlacklist* list;
  const uint32_t* uids;
  const uint64_t* times;  // null: remove
  int count;
  bool replace;
};

// Clearing and adding happen within one queued call, so other work on that queue does not see the
// list empty in between. uids[i] pairs with times[i].
void ApplyBlacklistChange(void* p) {
  auto* c = static_cast<BlacklistChange*>(p);
  if (c->times == nullptr) {
    for (int i = 0; i < c->count; i++) c->list->Remove(c->uids[i]);
    return;
  }
  if (c->replace) c->list->Clear();
  for (int i = 0; i < c->count; i++) c->list->Add(c->uids[i], c->times[i]);
}

}  // namespace

int Security::DecryptTicketSync(const uint8_t* blob, int len, Ticket* out) {
  DecryptRequest r{this, blob, len, out, 0};
  RunOnRpcQueueAndWait(&DecryptTicketOnRpcQueue, &r);
  return r.result;
}

// The expiry second itself still counts as valid: with an expiry of 100, the ticket passes at 100
// and is expired at 101.
bool Security::IsTicketExpired(const Ticket& t) { return t.expiry_time() < NowMsSeconds(); }

// Not the exact opposite of IsTicketExpired: with an expiry of 100 this is already false at 100,
// so a holder gives the ticket up a second before decryption would refuse it.
bool Security::IsTicketAndKeyUnexpired(const TicketAndKey& tk) {
  return NowMsSeconds() < tk.expiry_time();
}

// Tickets not marked blacklistable pass whatever the list says, and a time of 0 means the uid has
// no entry. List times are in milliseconds, creation times in seconds: an entry of 5999 becomes 5,
// so a ticket created at 5 is refused and one created at 6 passes.
bool Security::IsTicketBlacklisted(const Ticket& t) {
  if (!t.has_blacklistable() || !t.blacklistable()) return false;
  uint64_t when = GetBlacklistTime(t.user_creds().uid());
  if (when == 0) return false;
  // creation * 1000 <= when, without overflowing the product.
  return t.creation_time() <= when / 1000;
}

// A count of 0 is accepted even with null arrays; together with replace it empties the list.
void Security::AddToBlacklist(const uint32_t* uids, const uint64_t* times, int count,
                              bool replace) {
  if (count < 0 || (count > 0 && (uids == nullptr || times == nullptr))) return;
  // ApplyBlacklistChange takes null times as a removal, so an empty addition needs some non-null
  // pointer to reach the branch that clears. With a count of 0 the element is not read.
  static const uint64_t kNoTimes[1] = {0};
  BlacklistChange c{blacklist_.get(), uids, times != nullptr ? times : kNoTimes, count, replace};
  RunOnRpcQueueAndWait(&ApplyBlacklistChange, &c);
}

void Security::RemoveFromBlacklist(const uint32_t* uids, int count) {
  if (count <= 0 || uids == nullptr) return;
  // The null times select removal, and replace has no effect in that branch.
  BlacklistChange c{blacklist_.get(), uids, nullptr, count, false};
  RunOnRpcQueueAndWait(&ApplyBlacklistChange, &c);
}

uint64_t Security::GetBlacklistTime(uint32_t uid) { return blacklist_->Get(uid); }

}  // namespace fs
}  // namespace vorn
