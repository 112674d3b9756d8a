// Loads fuzz input as a key file and as a ticket-and-key file.
//
// The key-file key is a test key in a file of the process's temporary
// directory. Input: a mode byte, then
//   mode 0, 1: the file's bytes, loaded as a key file (0) or a ticket file
//              (1; bit 2 of the mode keeps entries already stored, bit 3
//              loads it as the user's default file, with its checks);
//   mode 2, 3: records [name length][name][16-bit length][plain bytes],
//              each written as one line "<name> <key-file text of the
//              plain bytes>" (the name left out for a key file), so that
//              the message parsers behind the decryption see fuzz input.
// After a ticket file loads, every stored entry is read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "baseutils/src/cc/keyfilekey.h"
#include "baseutils/src/cc/keystore.h"
#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/security_test_util.h"
#include "baseutils/src/cc/ticketstore.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/security.pb.h"
#include "testing/fuzz/fuzz_files.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace {

using vorn::fs::Key;
using vorn::fs::KeyStore;
using vorn::fs::Security;
using vorn::fs::TicketAndKey;
using vorn::fs::TicketAndKeyStore;

// The key-file text of plain bytes ("" for none or on failure).
std::string Encode(const std::string& plain) {
  std::string out(static_cast<size_t>(Security::GetEncodedSize(static_cast<int>(plain.size()))),
                  '\0');
  int n = 0;
  if (Security::EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(plain.data()),
                                              static_cast<int>(plain.size()), &out[0],
                                              static_cast<int>(out.size()), &n) != 0) {
    return "";
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Record(const std::string& name, const std::string& plain) {
  std::string r(1, static_cast<char>(name.size()));
  r += name;
  r.push_back(static_cast<char>(plain.size() & 0xff));
  r.push_back(static_cast<char>(plain.size() >> 8));
  return r + plain;
}

// The file of mode 2 or 3 from the records of the input.
std::string FileOfRecords(const uint8_t* p, size_t n, bool withName) {
  std::string file;
  while (n > 0) {
    size_t nameLen = p[0] < n - 1 ? p[0] : n - 1;
    std::string name(reinterpret_cast<const char*>(p + 1), nameLen);
    p += 1 + nameLen;
    n -= 1 + nameLen;
    if (n < 2) break;
    size_t len = static_cast<size_t>(p[0] | p[1] << 8);
    p += 2;
    n -= 2;
    if (len > n) len = n;
    std::string plain(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    if (withName) file += name + " ";
    file += Encode(plain) + "\n";
  }
  return file;
}

void LoadKeyFile(const std::string& content) {
  std::string path = vorn::fuzz::WriteTempFile("keyfile", content.data(), content.size());
  vorn::port::MutexLock l(&vorn::fs::g_SecurityMutex);
  KeyStore store;
  int rc = store.LoadKeyFile(vorn::fs::kServerKeyType, path.c_str());
  Key key;
  if (rc == 0 && (store.Get(vorn::fs::kServerKeyType, &key) != 0 ||
                  key.key().size() != static_cast<size_t>(vorn::fs::kKeySizeInBytes))) {
    std::abort();
  }
}

void LoadTicketFile(const std::string& content, uint8_t mode) {
  std::string path = vorn::fuzz::WriteTempFile("ticketfile", content.data(), content.size());
  vorn::port::MutexLock l(&vorn::fs::g_SecurityMutex);
  TicketAndKeyStore store;
  if ((mode & 8) != 0) {
    store.LoadCheckedFile(path.c_str());
  } else {
    store.LoadFile(path.c_str(), (mode & 4) != 0);
  }
  for (int type = 0; type < TicketAndKeyStore::kNumLists; type++) {
    char name[256];
    TicketAndKey tk;
    for (int i = 0; i < 1000; i++) {
      int rc = store.GetByIndex(type, i, name, sizeof name, &tk);
      if (rc == vorn::fs::kSecNoEntry) break;
      if (rc == 0 && store.Get(type, name[0] != '\0' ? name : nullptr, &tk) != 0 &&
          store.Get(type, name, &tk) != 0) {
        std::abort();  // a listed entry must be found by its name
      }
    }
  }
}

}  // namespace

VORN_FUZZ_SEEDS() {
  vorn::fuzz::UseTestKeyFileKey();
  Key key;
  key.set_key(vorn::fs::testutil::TestKey(50));
  std::string keyPlain = key.SerializeAsString();
  std::string server = vorn::fs::testutil::TestKey(60);
  std::string tickets, ticketRecords;
  for (int type = 0; type <= vorn::fs::kMaxWireKeyType; type++) {
    TicketAndKey tk;
    const uint32_t gids[] = {10, 20};
    if (Security::GenerateTicketAndKeyInternal(
            type, reinterpret_cast<const uint8_t*>(server.data()), 32, "user", 4, 1000 + type, gids,
            2, 4000000000ull, 1000, 0, type == 0, &tk) != 0) {
      continue;
    }
    std::string cluster = type == 2 ? "" : "cluster" + std::to_string(type);
    tickets += cluster + " " + Encode(tk.SerializeAsString()) + "\n";
    ticketRecords += Record(cluster, tk.SerializeAsString());
  }
  return {
      std::string(1, '\0') + "# the server key\n\n" + Encode(keyPlain) + " trailing\n",
      std::string(1, '\1') + "# tickets\n" + tickets + tickets,
      std::string(1, '\5') + tickets,
      std::string(1, '\x09') + tickets,
      std::string(1, '\2') + Record("", keyPlain),
      std::string(1, '\3') + ticketRecords,
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vorn::fuzz::UseTestKeyFileKey();
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  switch (data[0] & 3) {
    case 0:
      LoadKeyFile(std::string(reinterpret_cast<const char*>(p), n));
      break;
    case 1:
      LoadTicketFile(std::string(reinterpret_cast<const char*>(p), n), data[0]);
      break;
    case 2:
      LoadKeyFile(FileOfRecords(p, n, false));
      break;
    case 3:
      LoadTicketFile(FileOfRecords(p, n, true), data[0]);
      break;
  }
  return 0;
}
