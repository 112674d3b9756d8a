// The process-wide security object: keys, tickets, encryption, the user
// blacklist and the per-cluster security options.
//
// Other code reaches the process's object only through GetInstance(); it is
// created on first use and never destroyed. Tests may build their own.
//
// Threads: every member may be called on any thread. The stores and the
// option records are guarded by g_SecurityMutex, which each member takes
// itself; keys and tickets leave the stores only as copies, so encryption
// runs without the lock. Encryption, random numbers and the text forms use
// per-call and per-thread state only. The user blacklist has a lock of its
// own (see UidBlacklist); its changes are applied on the RPC queue once the
// transport has registered a poster (SetRpcQueuePoster), directly before.
//
// Results are 0 or errno-style codes; the ticket checks add their own (see
// the constants below). Nothing here prints key or ticket bytes.
#ifndef VORN_BASEUTILS_SECURITY_H_
#define VORN_BASEUTILS_SECURITY_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "baseutils/src/cc/clusteroptions.h"
#include "baseutils/src/cc/ticketstore.h"
#include "fs/common/errors.h"
#include "fs/common/port/mutex.h"

namespace CryptoPP {
class RandomNumberGenerator;
}

namespace vorn {
namespace fs {

class Key;
class Ticket;
class TicketAndKey;
class KeyStore;
class UidBlacklist;

// Guards the creation of the security object, its key and ticket stores,
// the default-ticket-file flag and the cluster option records. Recursive;
// held while key and ticket files are read. Never hold it across an RPC or
// a wait on a dispatch queue.
extern port::Mutex g_SecurityMutex;

// Result codes of the security operations.
constexpr int kSecNoEntry = fs::ErrNoEntry;         // no key, no ticket, no file
constexpr int kSecNameTooLong = fs::ErrTooBig;      // a name does not fit its buffer
constexpr int kSecBadFileContent = fs::ErrBadFile;  // a key or ticket file line is unusable
constexpr int kSecNoMemory = fs::ErrNoMemory;       // memory, or an option buffer too small
constexpr int kSecInvalid = fs::ErrInvalid;         // malformed or unauthentic input
constexpr int kSecNoSpace = fs::ErrNoSpace;         // an output buffer too small
constexpr int kSecRenewalLimit = fs::ErrStale;      // renewal past the ticket's limit
constexpr int kSecTicketBlacklisted = fs::ErrKeyRevoked;
constexpr int kSecTicketExpired = fs::ErrTicketExpired;

// Whether a ticket look-up's result is the errno of a ticket file that is
// there but could not be read, rather than "no such ticket" (2) or a bad
// argument (22): the caller fails with it instead of going on without.
inline bool TicketFileUnreadable(int rc) {
  return rc != 0 && rc != kSecNoEntry && rc != kSecInvalid;
}

// Sizes of the encrypted blob: IV, cipher text, tag.
constexpr int kKeySizeInBytes = 32;
constexpr int kEncryptionOverHeadBytes = 32;
constexpr int kIvOverHeadBytes = 16;
constexpr int kTagSizeInBytes = 16;
constexpr int kMaxPlainTextBytes = 256 * 1024 * 1024;

// Key types with a key slot and a ticket list: UserTicketKey (0),
// ServerKey (1), ServerTicketFileKey (2), CrossClusterKey (3). Type 4 is
// valid on the wire but has neither.
constexpr int kNumKeyTypes = 4;
constexpr int kUserTicketKeyType = 0;
constexpr int kServerKeyType = 1;
constexpr int kServerTicketFileKeyType = 2;
constexpr int kCrossClusterKeyType = 3;
constexpr int kMaxWireKeyType = 4;

// The dispatch queue that owns the user blacklist and answers the
// synchronous ticket decryption: the RPC thread's queue.
constexpr int kRpcQueueId = 1;

// How the transport hands work to its queue: fn(arg) must run once, later,
// on the thread of kRpcQueueId. Returns false when it cannot be queued (the
// caller then runs fn itself).
using RpcQueuePoster = bool (*)(void (*fn)(void* arg), void* arg);

class Security {
 public:
  // The process's object, created on first use. Never null.
  static Security* GetInstance();

  // A fresh object with empty stores and unparsed options; takes the temporary directory and
  // the host's account name. Nothing is read from disk.
  Security();
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  ~Security();

  // Registers (or, with nullptr, withdraws) the transport's poster. Called
  // by the RPC layer once its queue runs.
  static void SetRpcQueuePoster(RpcQueuePoster poster);

  // ---- Key and ticket stores --------------------------------------------

  // 0 and a copy of the key of the type; 2 when none is installed; 22 for
  // a type outside 0..3.
  int GetKey(int keyType, Key* out);
  // 0; 22 for a type outside 0..3 or a key that is not 32 bytes long.
  int InstallKey(int keyType, const Key& key);
  // Reads the key of a key file into the slot of the type (see
  // KeyStore::LoadKeyFile).
  int LoadKeyFile(int keyType, const char* path);
  // Loads a ticket-and-key file, keeping tickets already stored.
  int SetTicketAndKeyFile(const char* path);
  // Marks the default ticket file as read (so it never is), then loads the
  // given file, replacing stored tickets of the same type and cluster.
  int SetDefaultTicketAndKeyFile(const char* path);
  // Marks the default ticket file as read, then stores a copy of the
  // ticket for the type and cluster (null: the ticket of no cluster).
  // 0; 22 for a type outside 0..3.
  int SetTicketAndKey(int keyType, const char* cluster, const TicketAndKey& tk);
  // 0 and a copy of the ticket of the type and cluster; 2 when there is
  // none or the default ticket file (read on first use) is missing,
  // refused by its checks or holds no usable line; the errno when that
  // file is there but could not be opened or read (24, 23, 12, 5, ...; the
  // next look-up reads it again); 22 for a type outside 0..3.
  int GetTicketAndKeyForCluster(int keyType, const char* cluster, TicketAndKey* out);
  // The n-th ticket of the type, counted from the newest (0), with its
  // cluster name ("" for the ticket of no cluster) copied into name. 0; 7
  // when the name and its NUL do not fit nameLen; 2 when there is no such
  // entry; the default ticket file's results as above; 22 for a bad type.
  int GetTicketAndKeyByIndex(int keyType, int n, char* name, int nameLen, TicketAndKey* out);
  // Takes a renewed default ticket file: when the stored tickets came from
  // it (not from tickets or files the process installed itself), at least
  // kTicketFileRecheckMs (clock seam) have passed since it was last looked
  // at, and the file changed since it was read, it is read again and its
  // entries replace the stored ones of the same type and cluster. A read
  // that fails keeps the stored tickets whole (a file caught half written
  // is read again at a later check). 0 when there was nothing to take or
  // it was taken; else the read's error. Any thread; takes the lock.
  int RefreshDefaultTicketFile();
  static constexpr int64_t kTicketFileRecheckMs = 10000;
  // The user's default ticket file: $VORN_TICKETFILE_LOCATION, else
  // "<TEMP or /tmp>/vornticket_<account>". 0; 28 when it and its NUL do not
  // fit len bytes. No lock.
  int GetTicketFilePath(char* buf, int len) const;

  // Digests. Hash type 0 is SHA-256 (32 bytes); GetHashSize gives -1 and
  // GetHash 22 for any other type. GetHash: 28 when the output is shorter
  // than the digest (nothing written), else the digest and 0.
  static int GetHashSize(int hashType);
  static int GetHash(int hashType, const uint8_t* data, int len, uint8_t* out, int outLen);

  // ---- Encryption (AES-256-GCM blobs: 16-byte IV, cipher text, tag) -----

  // 0 for 0 (and for negative lengths), else n + 32.
  static int GetEncryptedSize(int plainLen);
  // 0 for lengths up to 32 (no valid blob is that short), else m - 32.
  static int GetDecryptedSize(int blobLen);

  // Random numbers from the calling thread's pool.
  static uint64_t GenerateRandomNumber();
  static void GenerateRandomBlock(uint8_t* buf, int len);
  // Sets key.key to 32 random bytes.
  static void GenerateRandomKey(Key* key);
  // Writes the thread's IV block to dest (16 bytes) and counts the block's
  // first 13 bytes up by one, big-endian. dataLen must not exceed 256 MiB.
  static void NextIv(uint8_t* dest, int dataLen);
  static CryptoPP::RandomNumberGenerator& GetRandomPool();
  // The calling thread's 16-byte IV block (tests may set it).
  static uint8_t* GetIvBuffer();

  // Encryption. The blob of the concatenated input goes to the output list
  // (any layout). Returns 0 and the blob length in *outLen (may be null);
  // 0 and 0 for empty input, output untouched; 28 when the output holds
  // fewer than n + 32 bytes; 22 for a key that is not 32 bytes, a plaintext
  // over 256 MiB or a bad argument. Nothing is written on an error. The
  // caller keeps ownership of all vectors.
  static int EncryptIovWithKeyBytes(const uint8_t* key, int keyLen, const struct iovec* in,
                                    int inCount, const struct iovec* out, int outCount,
                                    int* outLen);
  static int EncryptIov(const Key& key, const struct iovec* in, int inCount,
                        const struct iovec* out, int outCount, int* outLen);
  // Tests: when set, EncryptIov and DecryptIov (the payload forms, with a
  // Key) ask it first and fail with the code it answers, writing nothing;
  // 0 lets them go on. Null: never.
  using IovCryptFaultFn = int (*)();
  static void SetIovCryptFaultForTest(IovCryptFaultFn fn);
  // What a payload's caller reports for a cipher failure rc: no memory
  // stays no memory; anything else is this side's fault (EIO).
  static int PayloadCipherFailure(int rc) { return rc == ErrNoMemory ? ErrNoMemory : ErrIo; }
  static int EncryptWithKeyBytes(const uint8_t* key, int keyLen, const uint8_t* in, int inLen,
                                 uint8_t* out, int outSize, int* outLen);
  static int Encrypt(const Key& key, const uint8_t* in, int inLen, uint8_t* out, int outSize,
                     int* outLen);

  // Decryption of a blob spread over the input list. Returns 0 and the
  // plaintext length (m - 32) in *outLen; 0 and 0 for an empty blob; 22
  // for a blob of 1 to 32 bytes, a first input vector of 16 bytes or fewer,
  // a key that is not 32 bytes or a tag that does not match; 28 when the
  // output holds fewer than m - 32 bytes. On every error the output holds
  // no plaintext: bytes written before the tag failed are zeroed.
  static int DecryptIovWithKeyBytes(const uint8_t* key, int keyLen, const struct iovec* in,
                                    int inCount, const struct iovec* out, int outCount,
                                    int* outLen);
  static int DecryptIov(const Key& key, const struct iovec* in, int inCount,
                        const struct iovec* out, int outCount, int* outLen);
  static int DecryptWithKeyBytes(const uint8_t* key, int keyLen, const uint8_t* in, int inLen,
                                 uint8_t* out, int outSize, int* outLen);
  static int Decrypt(const Key& key, const uint8_t* in, int inLen, uint8_t* out, int outSize,
                     int* outLen);

  // ---- Tickets -----------------------------------------------------------

  // Makes a ticket for the identity, encrypted with the server key, and
  // fills *out with the blob and clear copies of the ticket's key,
  // credentials and times. A non-zero renewal duration caps the expiry at
  // creation + duration. userName may be null (no name). 0; 22 for a key
  // type outside 0..4, an expiry of 0 after the cap, a negative count or a
  // server key that is not 32 bytes. *out is unchanged on an error.
  static int GenerateTicketAndKeyInternal(int keyType, const uint8_t* serverKey, int serverKeyLen,
                                          const char* userName, int userNameLen, uint32_t uid,
                                          const uint32_t* gids, int gidCount, uint64_t expiryTime,
                                          uint64_t creationTime, uint64_t maxRenewalDuration,
                                          bool blacklistable, TicketAndKey* out);
  // As the generator, created now, with the installed key of the type (its
  // look-up's 2 or 22 on failure).
  int GenerateTicketAndKey(int keyType, const char* userName, int userNameLen, uint32_t uid,
                           const uint32_t* gids, int gidCount, uint64_t expiryTime,
                           uint64_t maxRenewalDuration, bool blacklistable, TicketAndKey* out);
  // As the generator, created now, with the given server key.
  static int GenerateTicketAndKeyWithKey(int keyType, const Key& serverKey, const char* userName,
                                         int userNameLen, uint32_t uid, const uint32_t* gids,
                                         int gidCount, uint64_t expiryTime,
                                         uint64_t maxRenewalDuration, bool blacklistable,
                                         TicketAndKey* out);
  static int GenerateTicketAndKeyUsingServerKey(int keyType, const uint8_t* serverKey,
                                                int serverKeyLen, const char* userName,
                                                int userNameLen, uint32_t uid, const uint32_t* gids,
                                                int gidCount, uint64_t expiryTime,
                                                uint64_t maxRenewalDuration, bool blacklistable,
                                                TicketAndKey* out);
  // A new ticket for the identity of `in` (same creation time, renewal
  // window and blacklist flag, a new user key) expiring at newExpiry, capped
  // by the window. keyType must be ServerKey (else 22). 0; 116 when now is
  // past creation + window; the error of the key look-up, of the
  // decryption (137 expired, 128 blacklisted, 22, 2) or of the generator.
  int RenewTicketAndKey(int keyType, const TicketAndKey& in, uint64_t newExpiry, TicketAndKey* out);
  // The key type named by a ticket blob's descriptor (0 when the descriptor
  // names none). 0; 22 for an empty or short blob or a descriptor that does
  // not parse.
  static int GetTicketKeyType(const uint8_t* blob, int len, int* keyType);
  // Decrypts a ticket blob with the installed key of its type and checks
  // it. 0 and the ticket; 22 malformed or unauthentic; 2 no key installed
  // (22 for a type outside 0..3); 137 expired; 128 blacklisted.
  int DecryptTicket(const uint8_t* blob, int len, Ticket* out);
  // As DecryptTicket, computed on the RPC queue once the transport has
  // registered one, so that it is ordered with the blacklist changes queued
  // there; on the RPC thread itself, or before, computed here.
  int DecryptTicketSync(const uint8_t* blob, int len, Ticket* out);
  // Whether the ticket's expiry lies before now (whole seconds).
  static bool IsTicketExpired(const Ticket& t);
  // Whether the blacklist revokes the ticket: blacklistable, its uid has a
  // blacklist time t != 0 and creation_time * 1000 <= t. Any thread.
  bool IsTicketBlacklisted(const Ticket& t);
  // Whether now lies before the ticket's expiry.
  static bool IsTicketAndKeyUnexpired(const TicketAndKey& tk);

  // Blacklist changes; times in milliseconds since 1970. With replace set
  // the blacklist is emptied first. Applied on the RPC queue (the call
  // returns once they are) when the transport runs one, else at once. Like
  // DecryptTicketSync, never call them holding g_SecurityMutex: the RPC
  // thread may need it before it gets to the change.
  void AddToBlacklist(const uint32_t* uids, const uint64_t* times, int count, bool replace);
  void RemoveFromBlacklist(const uint32_t* uids, int count);
  // The uid's blacklist time, 0 when it has none. Any thread.
  uint64_t GetBlacklistTime(uint32_t uid);

  // ---- Key-file text: Base64 of a blob made with the key-file key -------

  // Length of the text of n bytes: ((n + 32 + 2) / 3) * 4; 0 for 0.
  static int GetEncodedSize(int plainLen);
  // Upper bound of the plaintext of a text of len characters (0 when the
  // text cannot hold a blob).
  static int GetDecodedSize(const char* text, int len);
  // 0 and the text in out (no NUL) with its length in *outLen; 28 when out
  // is shorter than GetEncodedSize; the key-file key's error when it is not
  // available; an error of the encryption.
  static int EncodeDataForWritingToKeyFile(const uint8_t* data, int len, char* out, int outSize,
                                           int* outLen);
  // 0 and the bytes; 22 when the text cannot hold a blob or does not
  // decrypt; 28 when out is shorter than GetDecodedSize; the key-file key's
  // error when it is not available.
  static int DecodeDataFromKeyFile(const char* text, int len, uint8_t* out, int outSize,
                                   int* outLen);
  // Sets key.key to the key-file key. 0, or the setting's error (see
  // keyfilekey.h), with a message on standard error.
  static int GetKeyFileKey(Key* key);

  // ---- Cluster options (forwarded to ClusterOptions) --------------------

  int SetClusterOption(const char* cluster, const char* name, const char* value);
  int GetClusterOption(const char* cluster, const char* name, char* buf, int len);
  bool IsSecurityEnabled(const char* cluster);
  bool IsKerberosEnabled(const char* cluster);
  bool IsReplayDetectionDisabled(const char* cluster);
  int GetCldbHttpsPort(const char* cluster);
  int GetCldbPrincipal(const char* cluster, char* buf, int len);
  void SetParsingDone();
  bool IsParsingDone() const;

  ClusterOptions* Options() { return &options_; }
  // Whether the default ticket file has been read (or made irrelevant).
  bool DefaultTicketFileDone() const { return defaultTicketFileDone_; }

 private:
  // Loads the default ticket file once it passes its checks, setting the
  // flag on success. Requires g_SecurityMutex.
  int LoadDefaultTicketFileIfNeeded(int pathBufLen);
  // The flag is set and the file is no longer the tickets' source.
  void DefaultTicketFileSuperseded();

  ClusterOptions options_;
  std::string tempDir_;  // TempDirectory() at creation
  char userName_[256];   // the account that runs the process, or ""
  std::unique_ptr<KeyStore> keyStore_;
  std::unique_ptr<TicketAndKeyStore> ticketStore_;
  bool defaultTicketFileDone_ = false;
  // Set when the stored tickets came from the default ticket file: then a
  // renewal of that file is taken (RefreshDefaultTicketFile). The stamp is
  // that of the file last read or last found missing or refused; the time
  // (ms) that of the last look at it.
  bool defaultTicketFileIsSource_ = false;
  TicketFileStamp defaultTicketStamp_;
  int64_t defaultTicketCheckedMs_ = 0;
  std::unique_ptr<UidBlacklist> blacklist_;
};

// Runs fn(arg) on the RPC queue and returns once it has run: at once when
// the caller is on that queue or no poster is registered (or it refuses).
// The caller must not hold g_SecurityMutex.
void RunOnRpcQueueAndWait(void (*fn)(void* arg), void* arg);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_SECURITY_H_
