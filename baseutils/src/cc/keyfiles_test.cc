/*
 * Exercises the encrypted key-file text, the key-file key setting and the two loaders through real
 * files in a temporary directory. Small helpers turn messages into encrypted text, the tests write
 * that text to files, load them through a Security object and compare return code, standard error
 * and what was stored. The key-file key is process-wide and kept after its first read, so the
 * fixture sets it before each test and drops it afterwards. Expected codes stand as plain numbers:
 * 2 for nothing found, 9 for bad file content, 13 for a wrong owner or mode, 22 for invalid input,
 * 28 for no room.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "baseutils/src/cc/keyfilekey.h"
#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/security_test_util.h"
#include "fs/common/port/errno_string.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testutil::TempDir;
using testutil::TestKey;
using testutil::WriteFile;

// Whether the text holds the part; prints both when it does not.
#define EXPECT_CONTAINS(text, part)                          \
  EXPECT_NE(std::string(text).find(part), std::string::npos) \
      << "[" << (text) << "] lacks [" << (part) << "]"

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Key-file text of bytes, or "<rc>" on failure.
std::string Encode(const std::string& data) {
  // Sized exactly by GetEncodedSize, so the check on n below also proves that the size is exact
  // and not just an upper bound.
  std::string out(static_cast<size_t>(Security::GetEncodedSize(static_cast<int>(data.size()))),
                  '\0');
  int n = -1;
  int rc = Security::EncodeDataForWritingToKeyFile(U8(data), static_cast<int>(data.size()), &out[0],
                                                   static_cast<int>(out.size()), &n);
  // Folding the code into the text lets a test compare one string: a refused key file shows up as
  // "<13>".
  if (rc != 0) return "<" + std::to_string(rc) + ">";
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

// Returns the decoder's code. On failure out keeps its presized length, so its content means
// something only after a 0.
int Decode(const std::string& text, std::string* out) {
  out->assign(
      static_cast<size_t>(Security::GetDecodedSize(text.data(), static_cast<int>(text.size()))),
      '\0');
  int n = -1;
  int rc = Security::DecodeDataFromKeyFile(text.data(), static_cast<int>(text.size()),
                                           reinterpret_cast<uint8_t*>(&(*out)[0]),
                                           static_cast<int>(out->size()), &n);
  if (rc == 0) out->resize(static_cast<size_t>(n));
  return rc;
}

// The encrypted text of a Key message, without newline, so callers can add trailing words, a
// carriage return or nothing at all.
std::string KeyText(uint8_t seed) {
  Key k;
  k.set_key(TestKey(seed));
  return Encode(k.SerializeAsString());
}

// The uid serves as a marker: after a load, the uid of the entry found tells which of several
// tickets was stored.
TicketAndKey MakeTicket(int keyType, uint32_t uid) {
  TicketAndKey tk;
  std::string server = TestKey(50);
  EXPECT_EQ(Security::GenerateTicketAndKeyInternal(keyType, U8(server), 32, nullptr, 0, uid,
                                                   nullptr, 0, 4000000000ull, 1000, 0, false, &tk),
            0);
  return tk;
}

std::string TicketLine(const std::string& cluster, const TicketAndKey& tk) {
  return cluster + " " + Encode(tk.SerializeAsString()) + "\n";
}

class KeyFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    keyPath_ = testutil::UseKeyFileKey(dir_, TestKey(200));
    unsetenv("VORN_TICKETFILE_LOCATION");
  }
  void TearDown() override {
    // Both steps are needed: without the reset the kept key would outlive the variable, and a
    // later test in this process could go on using it.
    unsetenv(kKeyFileKeyEnv);
    ResetKeyFileKeyForTest();
  }

  TempDir dir_;
  std::string keyPath_;
};

TEST_F(KeyFilesTest, TextSizesAndRoundTrip) {
  EXPECT_EQ(Security::GetEncodedSize(0), 0);
  EXPECT_EQ(Encode(""), "");
  std::string one = Encode("x");
  // The text is Base64 of a 16-byte IV, the ciphertext and a 16-byte tag. One plain byte gives 33
  // bytes, which fill eleven groups of three: 44 characters and no padding. Two plain bytes give
  // 34 and thus 48 characters ending in "==".
  EXPECT_EQ(one.size(), 44u);
  EXPECT_EQ(one.find('='), std::string::npos);
  std::string two = Encode("xy");
  ASSERT_EQ(two.size(), 48u);
  EXPECT_EQ(two.substr(46), "==");
  EXPECT_EQ(Security::GetDecodedSize(two.data(), 48), 2);
  // No real blob, yet its size can be told: the size comes from length and padding alone. 48
  // characters stand for 36 bytes; one "=" leaves 35, and less the 32 of IV and tag that is 3.
  std::string single(47, 'A');
  single += '=';
  EXPECT_EQ(Security::GetDecodedSize(single.data(), 48), 3);

  std::string back;
  ASSERT_EQ(Decode(two, &back), 0);
  EXPECT_EQ(back, "xy");
  // Empty text is valid and decodes to nothing. For that reason a key-file line of blanks gets
  // past the decode phase and fails only on the key's size.
  ASSERT_EQ(Decode("", &back), 0);
  EXPECT_EQ(back, "");
  // A carriage return lies outside the alphabet and is skipped.
  ASSERT_EQ(Decode(two + "\r", &back), 0);
  EXPECT_EQ(back, "xy");

  // Too short to hold a blob; too small an output.
  EXPECT_EQ(Decode("QUJD", &back), 22);
  char small[8];
  int n = 0;
  // 47 is one less than the 48 characters needed. The refusal must come before any output is
  // written, since small holds just 8 bytes.
  EXPECT_EQ(Security::EncodeDataForWritingToKeyFile(U8(std::string("xy")), 2, small, 47, &n), 28);
  uint8_t out[1];
  EXPECT_EQ(Security::DecodeDataFromKeyFile(two.data(), 48, out, 1, &n), 28);
  // Altered text does not decrypt.
  std::string bad = two;
  // Picks a letter that surely differs from the present one. Character 10 falls within the IV, so
  // the text is still well-formed Base64 of the same length and it is the tag check that fails.
  bad[10] = bad[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Decode(bad, &back), 22);
}

// An independent writer and reader of the text: Python's base64 and
// AES-GCM with the same key-file key.
TEST_F(KeyFilesTest, IndependentImplementationReadsAndWritesTheText) {
  if (!testutil::HavePythonCrypto()) GTEST_SKIP() << "python3-cryptography is not installed";
  TicketAndKey tk = MakeTicket(kServerKeyType, 42);
  std::string serialized = tk.SerializeAsString();
  std::string ours = Encode(serialized);
  // Three lines for the script: the key in hex, our text, and the plain bytes in hex to compare
  // with.
  std::string input =
      testutil::Hex(TestKey(200)) + "\n" + ours + "\n" + testutil::Hex(serialized) + "\n";
  // The script first decrypts our text, then encrypts the same bytes under a fresh IV. Its output
  // is a ticket file line with a tab as separator and extra words at the end, so the load below
  // also covers both of these.
  const char* script = R"PY(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key_hex, text, plain_hex = sys.stdin.read().split("\n")[:3]
g = AESGCM(bytes.fromhex(key_hex))
blob = base64.b64decode(text, validate=True)
assert g.decrypt(blob[:16], blob[16:], None) == bytes.fromhex(plain_hex), "mismatch"
iv = os.urandom(16)
print("pycluster\t" + base64.b64encode(iv + g.encrypt(iv, bytes.fromhex(plain_hex), None)).decode() + " trailing words")
)PY";
  int status = 0;
  std::string out = testutil::RunPython(dir_, script, input, &status);
  ASSERT_EQ(status, 0) << out;
  std::string path = dir_.File("tickets");
  WriteFile(path, out);
  Security s;
  ASSERT_EQ(s.SetDefaultTicketAndKeyFile(path.c_str()), 0);
  TicketAndKey got;
  ASSERT_EQ(s.GetTicketAndKeyForCluster(kServerKeyType, "pycluster", &got), 0);
  // Equal bytes show that the message survived both directions: our writer to Python, and Python
  // to our loader.
  EXPECT_EQ(got.SerializeAsString(), serialized);
}

TEST_F(KeyFilesTest, KeyFileKeySetting) {
  std::string text = Encode("payload");
  // 7 plain bytes and 32 of IV and tag make 39, hence 52 characters.
  ASSERT_EQ(text.size(), static_cast<size_t>(Security::GetEncodedSize(7)));

  // The same key as Base64 text reads what the raw form wrote.
  const char* kB64 = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=";  // bytes 200..231
  testutil::UseKeyFileKey(dir_, std::string("  ") + kB64 + "\n", "b64key");
  std::string back;
  ASSERT_EQ(Decode(text, &back), 0);
  EXPECT_EQ(back, "payload");

  // Another key: nothing written with the first one reads.
  testutil::UseKeyFileKey(dir_, TestKey(1), "otherkey");
  EXPECT_EQ(Decode(text, &back), 22);

  // The first three rows have wrong content with a good mode, the last two a good key with a wrong
  // mode, so each row can fail for one reason only. The "bad text" row has 44 characters, the
  // right length for 32 bytes, but "!" is not in the Base64 alphabet.
  struct {
    const char* what;
    std::string content;
    mode_t mode;
    int rc;
    const char* reason;
  } bad[] = {
      {"short", std::string(31, 'k'), 0600, 22, "neither 32 key bytes nor their Base64 text"},
      {"long", std::string(33, 'k'), 0600, 22, "neither 32 key bytes"},
      {"bad text", std::string(43, 'A') + "!", 0600, 22, "neither 32 key bytes"},
      {"group readable", TestKey(1), 0640, 13, "group or others may read or write it"},
      {"others writable", TestKey(1), 0602, 13, "group or others may read or write it"},
  };
  for (const auto& b : bad) {
    testutil::UseKeyFileKey(dir_, b.content, "bad");
    // The mode may be changed after the setting is made because the file is not read until Encode
    // needs the key.
    chmod(dir_.File("bad").c_str(), b.mode);
    CaptureStderr();
    EXPECT_EQ(Encode("x"), "<" + std::to_string(b.rc) + ">") << b.what;
    std::string err = GetCapturedStderr();
    EXPECT_CONTAINS(err, b.reason) << b.what;
    EXPECT_CONTAINS(err, dir_.File("bad")) << b.what;
  }

  // Missing: named by the variable, else under VORN_HOME.
  setenv(kKeyFileKeyEnv, dir_.File("absent").c_str(), 1);
  // A new value of the variable does not drop a key already kept; the reset makes the next use
  // look up the path and read again.
  ResetKeyFileKeyForTest();
  CaptureStderr();
  EXPECT_EQ(Decode(text, &back), 2);
  std::string absent = GetCapturedStderr();
  EXPECT_CONTAINS(absent, dir_.File("absent"));
  unsetenv(kKeyFileKeyEnv);
  setenv("VORN_HOME", dir_.path().c_str(), 1);
  char path[4096];
  // The path is only put together here; the folder and the file are created afterwards.
  ASSERT_EQ(GetKeyFileKeyPath(path, sizeof(path)), 0);
  EXPECT_EQ(std::string(path), dir_.File("conf/keyfilekey"));
  mkdir(dir_.File("conf").c_str(), 0700);
  WriteFile(dir_.File("conf/keyfilekey"), TestKey(200));
  ResetKeyFileKeyForTest();
  // Text written with the first key reads again, so the key did come from the file under
  // VORN_HOME.
  ASSERT_EQ(Decode(text, &back), 0);
  unsetenv("VORN_HOME");
  // With both variables unset the path is "/opt/vorn/conf/keyfilekey", 25 characters and a
  // terminator, which 10 bytes cannot hold.
  EXPECT_EQ(GetKeyFileKeyPath(path, 10), 28);

  // Giving a file to another user takes root. Root could still open it, so the 13 comes from the
  // owner check and not from a failed open.
  if (geteuid() == 0) {
    testutil::UseKeyFileKey(dir_, TestKey(1), "foreign");
    ASSERT_EQ(chown(dir_.File("foreign").c_str(), 12345, 12345), 0);
    CaptureStderr();
    EXPECT_EQ(Encode("x"), "<13>");
    std::string foreign = GetCapturedStderr();
    EXPECT_CONTAINS(foreign, "owned by uid 12345");
  }
}

// LoadKeyFile installs the first data line and returns, so a second key or trailing words are
// never looked at. In the overlong case fgets returns 255 characters, the 200 blanks and 55 of the
// key text's 88 or more, and that cut text does not decode.
TEST_F(KeyFilesTest, KeyFiles) {
  struct {
    const char* what;
    std::string content;
    int rc;
    uint8_t installed;  // seed of the key installed, 0 for none
    const char* message;
  } cases[] = {
      {"comment, empty line, key, second key",
       "# server key\n\n" + KeyText(1) + " trailing\n" + KeyText(2) + "\n", 0, 1, ""},
      {"comment token, carriage return", "   #x\n" + KeyText(3) + "\r\n", 0, 3, ""},
      {"last line without newline", KeyText(4), 0, 4, ""},
      {"no data line", "# nothing\n\n", 2, 0, "holds no key"},
      {"blanks only: an empty key", " \t \n" + KeyText(1), 9, 0, "holds a key of 0 bytes, not 32"},
      {"a key of 16 bytes",
       [] {
         Key k;
         k.set_key(std::string(16, 'k'));
         return Encode(k.SerializeAsString()) + "\n";
       }(),
       9, 0, "holds a key of 16 bytes, not 32"},
      {"not a Key", Encode("\xff") + "\n", 9, 0,
       "Failed to parse (parse protobuf phase) the KeyFile entry for file"},
      {"line over 255 characters", std::string(200, ' ') + KeyText(1) + "\n", 9, 0,
       "Failed to parse (decode phase) the KeyFile entry for file"},
      {"not Base64 of a blob", "QUJD\n", 9, 0, "(decode phase) the KeyFile entry for file"},
  };
  for (const auto& c : cases) {
    std::string path = dir_.File("key");
    WriteFile(path, c.content);
    // A new object for each case, so that a key from the case before cannot pass for one just
    // loaded.
    Security s;
    CaptureStderr();
    EXPECT_EQ(s.LoadKeyFile(kServerKeyType, path.c_str()), c.rc) << c.what;
    std::string err = GetCapturedStderr();
    if (*c.message) {
      EXPECT_CONTAINS(err, c.message) << c.what;
    } else {
      EXPECT_EQ(err, "") << c.what;
    }
    Key k;
    int got = s.GetKey(kServerKeyType, &k);
    if (c.installed) {
      ASSERT_EQ(got, 0) << c.what;
      EXPECT_EQ(k.key(), TestKey(c.installed)) << c.what;
    } else {
      EXPECT_EQ(got, 2) << c.what;
    }
  }
  Security s;
  EXPECT_EQ(s.LoadKeyFile(kServerKeyType, dir_.File("missing").c_str()), 2);
  // One that opens but cannot be read is no empty one.
  EXPECT_EQ(s.LoadKeyFile(kServerKeyType, dir_.path().c_str()), EISDIR);
  WriteFile(dir_.File("key"), KeyText(1));
  // The file itself is good here; the 22 comes from installing under a key type that takes no key.
  EXPECT_EQ(s.LoadKeyFile(kMaxWireKeyType, dir_.File("key").c_str()), 22);

  // Written with another key-file key: the decode phase fails.
  testutil::UseKeyFileKey(dir_, TestKey(99), "other");
  CaptureStderr();
  // The loader turns every decode failure into 9. The decoder's own code, 22 here, is seen only in
  // the message.
  EXPECT_EQ(s.LoadKeyFile(kServerKeyType, dir_.File("key").c_str()), 9);
  EXPECT_EQ(GetCapturedStderr(), "Failed to parse (decode phase) the KeyFile entry for file " +
                                     dir_.File("key") + " err 22\n");
  // Without the setting the loader says why and fails the same way.
  setenv(kKeyFileKeyEnv, dir_.File("nokey").c_str(), 1);
  ResetKeyFileKeyForTest();
  CaptureStderr();
  EXPECT_EQ(s.LoadKeyFile(kServerKeyType, dir_.File("key").c_str()), 9);
  std::string err = GetCapturedStderr();
  EXPECT_CONTAINS(err, "Cannot use the key-file key file " + dir_.File("nokey"));
  EXPECT_CONTAINS(err, "decode phase");
}

TEST_F(KeyFilesTest, TicketFiles) {
  TicketAndKey a = MakeTicket(kServerKeyType, 1), b = MakeTicket(kCrossClusterKeyType, 2),
               c = MakeTicket(kServerTicketFileKeyType, 3), d = MakeTicket(kMaxWireKeyType, 4);
  std::string path = dir_.File("tickets");
  // Gives the uid of the stored ticket, or the error code negated, so -2 means that no such entry
  // exists.
  auto uidOf = [](Security* s, int type, const char* cluster) {
    TicketAndKey got;
    int rc = s->GetTicketAndKeyForCluster(type, cluster, &got);
    return rc == 0 ? static_cast<int>(got.user_creds().uid()) : -rc;
  };
  {
    WriteFile(path, "# tickets\n\n" + TicketLine("A", a) + TicketLine("R", d) + TicketLine("B", b) +
                        "C\n" + TicketLine("D", a));
    Security s;
    s.SetTicketAndKey(0, "x", a);  // no default ticket file in the way
    CaptureStderr();
    // Loading stops at line "C", which has no ticket text, but entries stored before it stay. The
    // type 4 line "R" is passed over without an error, and "B" after it is still read.
    EXPECT_EQ(s.SetTicketAndKeyFile(path.c_str()), 22);
    EXPECT_EQ(GetCapturedStderr(), "TicketAndKey file " + path + " parsing failed clusterName C\n");
    EXPECT_EQ(uidOf(&s, kServerKeyType, "A"), 1);
    EXPECT_EQ(uidOf(&s, kCrossClusterKeyType, "B"), 2);
    EXPECT_EQ(uidOf(&s, kServerKeyType, "D"), -2) << "read past the failing line";
    EXPECT_EQ(uidOf(&s, kServerKeyType, "R"), -2) << "type 4 has no list";
  }
  {
    // Type 2 goes under type 1; keep-existing keeps, replacing replaces.
    WriteFile(path, TicketLine("A", c) + "A\t" + Encode(b.SerializeAsString()) + "\n");
    Security s;
    s.SetTicketAndKey(kServerKeyType, "A", a);
    // This call keeps existing entries. The type 2 ticket is looked up under type 1, where it
    // would be stored, and finds uid 1 there, so it is dropped. The second line has no rival and
    // goes in.
    EXPECT_EQ(s.SetTicketAndKeyFile(path.c_str()), 0);
    EXPECT_EQ(uidOf(&s, kServerKeyType, "A"), 1);
    EXPECT_EQ(uidOf(&s, kCrossClusterKeyType, "A"), 2);
    // The same file loaded in replacing mode: now uid 3 takes the place of uid 1.
    EXPECT_EQ(s.SetDefaultTicketAndKeyFile(path.c_str()), 0);
    EXPECT_EQ(uidOf(&s, kServerKeyType, "A"), 3);
    EXPECT_EQ(uidOf(&s, kServerTicketFileKeyType, "A"), -2);
  }
  {
    // A file that opens but cannot be read is no empty one.
    Security s;
    CaptureStderr();
    EXPECT_EQ(s.SetTicketAndKeyFile(dir_.path().c_str()), EISDIR);
    EXPECT_EQ(GetCapturedStderr(),
              "Cannot read ticket file " + dir_.path() + ": " + port::ErrnoString(EISDIR) + "\n");
  }
  TicketAndKey noBlob = a;
  // The message still parses without the blob, so this reaches the loader's later check, which
  // reads the key type from the blob.
  noBlob.clear_encrypted_ticket();
  struct {
    const char* what;
    std::string line;
    int rc;
    std::string message;
  } bad[] = {
      {"blanks only", " \t \n", 22, "TicketAndKey file " + path + " parsing failed clusterName \n"},
      {"no ticket blob", TicketLine("E", noBlob), 9,
       "Failed to parse ticket in the TicketAndKeyFile entry for file " + path + "\n"},
      {"not a TicketAndKey", "E " + Encode("\xff") + "\n", 9,
       "Failed to parse (parse protobuf phase) the TicketAndKeyFile entry for file " + path +
           " err 0\n"},
      {"line over 65535 characters", std::string(65530, ' ') + TicketLine("E", a), 9,
       "Failed to parse (decode phase) the TicketAndKeyFile entry for file " + path + " err 22\n"},
  };
  // Each bad line sits between two good ones: "A" must stay and "F" must never be reached. In the
  // overlong case one read returns 65535 characters: 65530 blanks, "E", a space and just 3
  // characters of the ticket text, too few to decode.
  for (const auto& x : bad) {
    WriteFile(path, TicketLine("A", a) + x.line + TicketLine("F", a));
    Security s;
    s.SetTicketAndKey(0, "x", a);
    CaptureStderr();
    EXPECT_EQ(s.SetTicketAndKeyFile(path.c_str()), x.rc) << x.what;
    EXPECT_EQ(GetCapturedStderr(), x.message) << x.what;
    EXPECT_EQ(uidOf(&s, kServerKeyType, "A"), 1) << x.what;
    EXPECT_EQ(uidOf(&s, kServerKeyType, "F"), -2) << x.what;
  }
  Security s;
  EXPECT_EQ(s.SetTicketAndKeyFile(dir_.File("missing").c_str()), 2);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
