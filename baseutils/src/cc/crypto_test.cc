/*
 * Exercises Security's blob functions from outside and the GCM engine beneath them, then the
 * random source and the SHA-256 digest. A blob is a 16-byte IV, the cipher text and a 16-byte tag,
 * so it is 32 bytes longer than its plaintext. Many tests go through EncryptStr and DecryptStr,
 * which size the output exactly and check the reported length. The IV buffer belongs to the thread
 * and the random source to the process, so both carry over from one test to the next; a test that
 * needs a known state sets it up itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "baseutils/src/cc/gcm.h"
#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/security_test_util.h"
#include "baseutils/src/cc/thread_random.h"
#include "fs/common/port/thread.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {
namespace {

using testutil::Bytes;
using testutil::Hex;
using testutil::TestKey;
using testutil::Unhex;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The pattern starts 7, 138, 13 and, 131 being odd, repeats only after 256 bytes, so a shifted or
// swapped stretch does not compare equal by chance.
std::string Plain(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// Gives the call exactly the room GetEncryptedSize asks for, so a size that is too small shows up
// as an error code and one that is too large as a wrong length.
int EncryptStr(const std::string& key, const std::string& plain, std::string* blob) {
  blob->assign(static_cast<size_t>(Security::GetEncryptedSize(static_cast<int>(plain.size()))),
               '\0');
  // Starts at -1 so that a success that never sets the length fails the check below.
  int n = -1;
  int rc = Security::EncryptWithKeyBytes(
      U8(key), static_cast<int>(key.size()), U8(plain), static_cast<int>(plain.size()),
      reinterpret_cast<uint8_t*>(&(*blob)[0]), static_cast<int>(blob->size()), &n);
  if (rc == 0) {
    EXPECT_EQ(n, static_cast<int>(blob->size()));
  }
  return rc;
}

int DecryptStr(const std::string& key, const std::string& blob, std::string* plain) {
  // The filler is not zero, so zeros found after a refused decryption were written by that call.
  plain->assign(static_cast<size_t>(Security::GetDecryptedSize(static_cast<int>(blob.size()))),
                '\x5a');
  int n = -1;
  int rc = Security::DecryptWithKeyBytes(
      U8(key), static_cast<int>(key.size()), U8(blob), static_cast<int>(blob.size()),
      reinterpret_cast<uint8_t*>(&(*plain)[0]), static_cast<int>(plain->size()), &n);
  if (rc == 0) {
    EXPECT_EQ(n, static_cast<int>(plain->size()));
  }
  return rc;
}

TEST(CryptoTest, SizesFollowTheBlobLayout) {
  // Zero and negative lengths give 0 both ways, not the bare overhead of 32. A 32-byte blob leaves
  // no plaintext; 33 is the shortest that yields a byte.
  struct {
    int in, encrypted, decrypted;
  } cases[] = {{0, 0, 0}, {1, 33, 0}, {-5, 0, 0}, {32, 64, 0}, {33, 65, 1}, {100, 132, 68}};
  for (const auto& c : cases) {
    EXPECT_EQ(Security::GetEncryptedSize(c.in), c.encrypted) << c.in;
    EXPECT_EQ(Security::GetDecryptedSize(c.in), c.decrypted) << c.in;
  }
}

TEST(CryptoTest, EmptyPlaintextGivesEmptyBlobAndTouchesNothing) {
  std::string key = TestKey(1);
  uint8_t out[64];
  std::memset(out, 0xAA, sizeof(out));
  int n = -1;
  EXPECT_EQ(Security::EncryptWithKeyBytes(U8(key), 32, nullptr, 0, out, sizeof(out), &n), 0);
  EXPECT_EQ(n, 0);
  // Reset so that the 0 checked next comes from the decryption and not from the encryption before
  // it.
  n = -1;
  EXPECT_EQ(Security::DecryptWithKeyBytes(U8(key), 32, nullptr, 0, out, sizeof(out), &n), 0);
  EXPECT_EQ(n, 0);
  for (uint8_t b : out) ASSERT_EQ(b, 0xAA);
}

TEST(CryptoTest, RoundTripAndWrongKeyRefusedWithZeroedOutput) {
  std::string key = TestKey(1);
  // The lengths sit on and around the 16-byte AES block, and 70000 goes past what 16 bits can
  // count.
  for (size_t len : {1u, 15u, 16u, 17u, 1000u, 70000u}) {
    std::string plain = Plain(len), blob, back;
    ASSERT_EQ(EncryptStr(key, plain, &blob), 0);
    ASSERT_EQ(blob.size(), len + 32);
    ASSERT_EQ(DecryptStr(key, blob, &back), 0);
    EXPECT_EQ(back, plain);
    // DecryptStr refills back with its filler first, so the zeros expected next cannot be left
    // over from an earlier step. 22 is EINVAL on Linux.
    EXPECT_EQ(DecryptStr(TestKey(2), blob, &back), 22) << len;
    EXPECT_EQ(back, std::string(len, '\0')) << "unauthenticated plaintext left in the output";
  }
}

TEST(CryptoTest, AnyFlippedBitIsRefused) {
  std::string key = TestKey(3), plain = Plain(40), blob, back;
  ASSERT_EQ(EncryptStr(key, plain, &blob), 0);
  // The blob has 40 + 32 = 72 bytes, so 576 bits are tried, through IV, cipher text and tag alike.
  // Bit 130, for example, is bit 2 of byte 16, the first cipher text byte.
  for (size_t bit = 0; bit < blob.size() * 8; bit++) {
    std::string bad = blob;
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    ASSERT_EQ(DecryptStr(key, bad, &back), 22) << "bit " << bit;
    ASSERT_EQ(back, std::string(plain.size(), '\0')) << "bit " << bit;
  }
}

TEST(CryptoTest, IvsCountUpInTheFirstThirteenBytes) {
  std::string key = TestKey(4), plain = Plain(10), a, b;
  ASSERT_EQ(EncryptStr(key, plain, &a), 0);
  ASSERT_EQ(EncryptStr(key, plain, &b), 0);
  EXPECT_NE(a, b);
  // Only the first 13 bytes count; the last three stay the same from one blob to the next on this
  // thread.
  EXPECT_EQ(a.substr(13, 3), b.substr(13, 3));
  // b's first 13 bytes are a's plus one, big-endian.
  std::string expect = a.substr(0, 13);
  // Adds one at byte 12 and moves left only while a byte wraps to 0, so an ending of 07 ff becomes
  // 08 00.
  for (int i = 12; i >= 0; i--) {
    expect[i] = static_cast<char>(static_cast<uint8_t>(expect[i]) + 1);
    if (expect[i] != 0) break;
  }
  EXPECT_EQ(Hex(b.substr(0, 13)), Hex(expect));

  // Each case sets the bytes named by idx and leaves the rest of the counter at 0: a carry into
  // the neighbour, a plain step, and a full counter that wraps to zero.
  struct {
    std::vector<int> idx;
    std::vector<uint8_t> before, after;
  } carries[] = {
      {{11, 12}, {7, 255}, {8, 0}},
      {{12}, {3}, {4}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : carries) {
    // This is the live buffer of the calling thread, so writing here decides which IV is handed
    // out next.
    uint8_t* iv = Security::GetIvBuffer();
    std::memset(iv, 0, 13);
    // Marks in the three bytes behind the counter must survive every step, even the full wrap.
    iv[13] = 0xA1;
    iv[14] = 0xB2;
    iv[15] = 0xC3;
    for (size_t i = 0; i < c.idx.size(); i++) iv[c.idx[i]] = c.before[i];
    uint8_t used[16];
    Security::NextIv(used, 10);
    // The IV handed out is the value before the step: in the first case used[12] is 255 while the
    // buffer already holds 0 there.
    EXPECT_EQ(used[c.idx.back()], c.before.back());
    for (size_t i = 0; i < c.idx.size(); i++) EXPECT_EQ(iv[c.idx[i]], c.after[i]) << c.idx[i];
    EXPECT_EQ(iv[13], 0xA1);
    EXPECT_EQ(iv[14], 0xB2);
    EXPECT_EQ(iv[15], 0xC3);
  }
}

TEST(CryptoTest, OutputSpaceAndShortBlobs) {
  std::string key = TestKey(5), plain = Plain(100);
  // Exactly the blob of 100 plain bytes: 100 + 32.
  std::vector<uint8_t> out(132, 0xAA);
  int n = -1;
  // One byte short gives 28, ENOSPC on Linux, and the check must come before any output is
  // written.
  EXPECT_EQ(Security::EncryptWithKeyBytes(U8(key), 32, U8(plain), 100, out.data(), 131, &n), 28);
  for (uint8_t b : out) ASSERT_EQ(b, 0xAA) << "written despite 28";
  EXPECT_EQ(Security::EncryptWithKeyBytes(U8(key), 32, U8(plain), 100, out.data(), 132, &n), 0);
  EXPECT_EQ(n, 132);

  std::vector<uint8_t> back(100);
  EXPECT_EQ(Security::DecryptWithKeyBytes(U8(key), 32, out.data(), 132, back.data(), 99, &n), 28);
  // 32 bytes are all overhead and 1 byte is not even an IV; both are refused as malformed,
  // although the output has room.
  EXPECT_EQ(Security::DecryptWithKeyBytes(U8(key), 32, out.data(), 32, back.data(), 100, &n), 22);
  EXPECT_EQ(Security::DecryptWithKeyBytes(U8(key), 32, out.data(), 1, back.data(), 100, &n), 22);
  // The IV and at least one more byte must lie in the first vector.
  struct iovec in[2] = {{out.data(), 16}, {out.data() + 16, 116}};
  struct iovec o = {back.data(), back.size()};
  EXPECT_EQ(Security::DecryptIovWithKeyBytes(U8(key), 32, in, 2, &o, 1, &n), 22);
  // The same 132 bytes pass once the first vector holds 17 of them, the IV and one more.
  in[0].iov_len = 17;
  in[1] = {out.data() + 17, 115};
  EXPECT_EQ(Security::DecryptIovWithKeyBytes(U8(key), 32, in, 2, &o, 1, &n), 0);
  EXPECT_EQ(Bytes(back.data(), 100), plain);
}

TEST(CryptoTest, KeysOfOtherLengthsAreRefused) {
  std::string plain = Plain(20), blob;
  // The blob is made under a proper key, so in the loop the key length is the only thing wrong
  // with the decryption.
  ASSERT_EQ(EncryptStr(TestKey(6), plain, &blob), 0);
  std::vector<uint8_t> out(64);
  // 31 and 33 are the neighbours of the one accepted length, and 16 is a valid AES key size that
  // must be refused all the same.
  for (int len : {0, 16, 31, 33, 64}) {
    std::string key(static_cast<size_t>(len), 'k');
    int n = 0;
    EXPECT_EQ(Security::EncryptWithKeyBytes(U8(key), len, U8(plain), 20, out.data(), 64, &n), 22);
    EXPECT_EQ(Security::DecryptWithKeyBytes(U8(key), len, U8(blob), 52, out.data(), 64, &n), 22);
  }
  // A message without key bytes counts as a key of the wrong length.
  Key empty;
  int n = 0;
  EXPECT_EQ(Security::Encrypt(empty, U8(plain), 20, out.data(), 64, &n), 22);
  Key good;
  good.set_key(TestKey(6));
  // The right key still opens the blob, so the refusals above were not due to damaged data.
  ASSERT_EQ(Security::Decrypt(good, U8(blob), 52, out.data(), 64, &n), 0);
  EXPECT_EQ(Bytes(out.data(), 20), plain);
}

// Splits a byte string into vectors of the given sizes (the last takes the
// rest); the vectors point into *storage.
std::vector<struct iovec> Split(std::string* storage, const std::vector<size_t>& sizes) {
  std::vector<struct iovec> v;
  size_t off = 0;
  for (size_t i = 0; i < sizes.size(); i++) {
    // The last size is only a placeholder: {1, 500, 0} over 1000 bytes gives 1, 500 and 499. The
    // sizes before it must not add up to more than the storage, or this subtraction wraps around.
    size_t n = i + 1 == sizes.size() ? storage->size() - off : sizes[i];
    // The vectors stay valid only while the storage is neither resized nor destroyed.
    v.push_back({&(*storage)[off], n});
    off += n;
  }
  return v;
}

TEST(CryptoTest, VectorFormsEqualBufferFormsAcrossUnevenBoundaries) {
  std::string key = TestKey(7);
  const size_t len = 1000;
  std::string plain = Plain(len);
  // The lists include empty vectors and cuts inside the IV and the tag. Every blobIn starts with
  // at least 17 bytes, since decryption wants the IV and one more byte in the first vector.
  struct Layout {
    std::vector<size_t> in, out, blobIn, plainOut;
  } layouts[] = {
      {{1, 500, 0}, {7, 333, 1, 0}, {17, 1, 1, 600, 0}, {3, 0, 996, 0}},
      {{0, 0, 1000}, {1, 1, 1, 0}, {100, 0}, {1000}},
      {{999, 0}, {16, 1000, 0}, {1031, 1}, {500, 500}},
      {{1000}, {1032}, {1032}, {1000}},
  };
  for (const auto& L : layouts) {
    // Same IV for the vector and the buffer encryption: same blob.
    uint8_t saved[16];
    std::memcpy(saved, Security::GetIvBuffer(), 16);
    std::string flat;
    ASSERT_EQ(EncryptStr(key, plain, &flat), 0);
    // The buffer encryption has moved the counter on; without putting it back the two blobs would
    // carry different IVs and could not be compared.
    std::memcpy(Security::GetIvBuffer(), saved, 16);

    std::string inStore = plain;
    auto in = Split(&inStore, L.in);
    std::string outStore(len + 32, '\0');
    auto out = Split(&outStore, L.out);
    // Kept to show that the call walks the caller's vectors without changing their base or length.
    auto out0 = out[0];
    int n = -1;
    ASSERT_EQ(Security::EncryptIovWithKeyBytes(U8(key), 32, in.data(), static_cast<int>(in.size()),
                                               out.data(), static_cast<int>(out.size()), &n),
              0);
    EXPECT_EQ(n, static_cast<int>(len + 32));
    EXPECT_EQ(Hex(outStore), Hex(flat));
    EXPECT_EQ(out[0].iov_base, out0.iov_base);
    EXPECT_EQ(out[0].iov_len, out0.iov_len);

    std::string blobStore = flat;
    auto bin = Split(&blobStore, L.blobIn);
    std::string back(len, '\0');
    auto bout = Split(&back, L.plainOut);
    ASSERT_EQ(
        Security::DecryptIovWithKeyBytes(U8(key), 32, bin.data(), static_cast<int>(bin.size()),
                                         bout.data(), static_cast<int>(bout.size()), &n),
        0);
    EXPECT_EQ(n, static_cast<int>(len));
    EXPECT_EQ(back, plain);
  }
}

// Published AES-256 GCM test cases (96-bit IVs, no additional data) through
// the engine under the blob functions.
TEST(CryptoTest, NistGcmVectors) {
  struct {
    const char *key, *iv, *plain, *cipher, *tag;
  } vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& v : vectors) {
    std::string key = Unhex(v.key), iv = Unhex(v.iv), plain = Unhex(v.plain);
    // Seal puts the 16-byte tag straight behind the cipher text, so the result is compared with
    // cipher and tag joined.
    std::string sealed(plain.size() + 16, '\0');
    struct iovec in = {&plain[0], plain.size()};
    struct iovec out = {&sealed[0], sealed.size()};
    size_t n = 0;
    // An empty plaintext goes in as a list of no vectors. The output offset is 0 because no IV is
    // stored in front here.
    ASSERT_EQ(gcm::Seal(U8(key), U8(iv), iv.size(), &in, plain.empty() ? 0 : 1, &out, 1, 0, &n), 0);
    EXPECT_EQ(Hex(sealed), std::string(v.cipher) + v.tag);

    std::string back(plain.size(), '\0');
    struct iovec sin = {&sealed[0], sealed.size()};
    struct iovec bout = {&back[0], back.size()};
    ASSERT_EQ(gcm::Open(U8(key), U8(iv), iv.size(), &sin, 1, 0, &bout, 1, &n), 0);
    EXPECT_EQ(back, plain);
    // One changed bit in the last tag byte, with key, IV and cipher text intact, must be enough
    // for a refusal.
    sealed[sealed.size() - 1] ^= 1;
    EXPECT_EQ(gcm::Open(U8(key), U8(iv), iv.size(), &sin, 1, 0, &bout, 1, &n), 22);
  }
}

// An independent AES-256-GCM (Python's cryptography package) reads our
// blobs as IV, then cipher text with the tag, and we read its.
TEST(CryptoTest, IndependentImplementationAgrees) {
  if (!testutil::HavePythonCrypto()) GTEST_SKIP() << "python3-cryptography is not installed";
  testutil::TempDir dir;
  std::string key = TestKey(9);
  // The first input line is the key; each later one is a blob and its plaintext in hex, separated
  // by a space.
  std::string input = Hex(key) + "\n";
  std::vector<std::string> plains;
  for (size_t len : {1u, 16u, 33u, 4096u, 100000u}) {
    std::string plain = Plain(len), blob;
    plain[0] = static_cast<char>(len);
    ASSERT_EQ(EncryptStr(key, plain, &blob), 0);
    input += Hex(blob) + " " + Hex(plain) + "\n";
    plains.push_back(plain);
  }
  // The script opens each of our blobs and then seals the same plaintext under a fresh 16-byte IV.
  // AESGCM appends the tag to the cipher text, so the printed line has the blob layout. A failed
  // assert ends it with a nonzero status.
  const char* script = R"PY(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
lines = sys.stdin.read().split("\n")
key = bytes.fromhex(lines[0])
g = AESGCM(key)
for line in lines[1:]:
    if not line:
        continue
    blob, plain = (bytes.fromhex(x) for x in line.split(" "))
    assert g.decrypt(blob[:16], blob[16:], None) == plain, "mismatch"
    iv = os.urandom(16)
    print((iv + g.encrypt(iv, plain, None)).hex())
)PY";
  int status = 0;
  std::string out = testutil::RunPython(dir, script, input, &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    // Answers come back in input order, so the line number picks the plaintext; the bound is
    // checked before it is used as an index.
    ASSERT_LT(i, plains.size());
    std::string back;
    ASSERT_EQ(DecryptStr(key, Unhex(line), &back), 0);
    EXPECT_EQ(back, plains[i]);
    i++;
  }
  // Catches output that stops early, which the loop alone would accept.
  EXPECT_EQ(i, plains.size());
}

// Atomic because a second thread draws from it too; it wraps to 0 after 255.
std::atomic<uint8_t> g_Next{0};
void CountingSource(uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; i++) buf[i] = g_Next++;
}

// Thread body. It has to fetch the buffer on the new thread, since the buffer is per thread, and
// copies it out before that thread ends.
void* DrawIv(void* out) {
  std::memcpy(out, Security::GetIvBuffer(), 16);
  return nullptr;
}

// Follows one running count through the calls: the key takes 0 to 31, the block 32 to 36, the
// number 37 to 44 and the new thread's IV 45 to 60. Adding, removing or reordering a draw shifts
// every value after it.
TEST(CryptoTest, RandomSourceSeamMakesKeysAndIvsDeterministic) {
  g_Next = 0;
  Security::GetIvBuffer();  // this thread's state exists before the source is set
  SetRandomSourceForTest(&CountingSource);
  Key k;
  Security::GenerateRandomKey(&k);
  ASSERT_EQ(k.key().size(), 32u);
  for (int i = 0; i < 32; i++) EXPECT_EQ(static_cast<uint8_t>(k.key()[i]), i);
  uint8_t block[5];
  Security::GenerateRandomBlock(block, 5);
  EXPECT_EQ(block[0], 32);
  // Bytes 37 to 44 read in little-endian order, with 0x25 lowest and 0x2c on top.
  EXPECT_EQ(Security::GenerateRandomNumber(), 0x2c2b2a2928272625ull);
  // A new thread's IV block comes from the source too.
  uint8_t iv[16];
  port::Thread t;
  ASSERT_EQ(port::ThreadCreate(&t, nullptr, &DrawIv, iv), 0);
  // The join comes before iv is read, as the other thread writes it.
  port::ThreadJoin(&t, nullptr);
  for (int i = 0; i < 16; i++) EXPECT_EQ(iv[i], 45 + i);
  // Without this, later tests in the process would go on drawing counted bytes.
  SetRandomSourceForTest(nullptr);
  uint8_t before = g_Next;
  Security::GenerateRandomKey(&k);
  EXPECT_EQ(g_Next, before) << "the pool is in use again";
}

TEST(CryptoTest, Sha256Digest) {
  uint8_t out[32];
  ASSERT_EQ(Security::GetHashSize(0), 32);
  EXPECT_EQ(Security::GetHashSize(1), -1);
  // Selector 0 is SHA-256. The temporary string lives until the end of the full expression, so the
  // pointer stays valid for the call.
  ASSERT_EQ(Security::GetHash(0, U8(std::string("abc")), 3, out, 32), 0);
  EXPECT_EQ(Hex(Bytes(out, 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A null pointer is accepted with length 0 and gives the digest of the empty message.
  ASSERT_EQ(Security::GetHash(0, nullptr, 0, out, 32), 0);
  EXPECT_EQ(Hex(Bytes(out, 32)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::memset(out, 0x11, sizeof(out));
  // One byte too little room gives 28, and the first output byte keeps its filler.
  EXPECT_EQ(Security::GetHash(0, U8(std::string("abc")), 3, out, 31), 28);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(Security::GetHash(1, U8(std::string("abc")), 3, out, 32), 22);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
