// Decrypts and checks fuzz input as a ticket blob, and renews it.
//
// Input: a mode byte, then
//   mode 0: the blob as it arrives;
//   mode 1: [descriptor length][descriptor][plain ticket bytes]: the plain
//           bytes are encrypted with the server key of the test security
//           object, so that the ticket's parser and checks see fuzz input.
// Keys of every type are installed; uid 13 is blacklisted.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/security_test_util.h"
#include "fs/proto/security.pb.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace {

using vorn::fs::Key;
using vorn::fs::Security;
using vorn::fs::Ticket;
using vorn::fs::TicketAndKey;

// Used both for the blacklist in Sec and for the seeds; the two must agree for a seed to reach the
// blacklist check.
constexpr uint32_t kBlacklistedUid = 13;

// Sec installs this key for the key types, so a blob made by Blob meets the matching key whichever
// installed type its descriptor names. It must hold at least 32 bytes, the length passed along
// with its data.
const std::string& ServerKey() {
  static const std::string k = vorn::fs::testutil::TestKey(60);
  return k;
}

// Built on the first call and kept for the life of the process, so later inputs run against the
// same keys and blacklist.
Security* Sec() {
  static Security* s = [] {
    auto* sec = new Security();
    Key key;
    key.set_key(ServerKey());
    for (int type = 0; type < vorn::fs::kNumKeyTypes; type++) sec->InstallKey(type, key);
    const uint32_t uids[] = {kBlacklistedUid};
    // In milliseconds and far beyond the seeds' creation times: a blacklistable ticket of uid 13
    // made at second 1000 (1000000 ms) is refused.
    const uint64_t times[] = {UINT64_MAX / 2};
    sec->AddToBlacklist(uids, times, 1, true);
    return sec;
  }();
  return s;
}

std::string Blob(const std::string& desc, const std::string& plain) {
  std::string blob(1, static_cast<char>(desc.size()));
  blob += desc;
  std::string enc(static_cast<size_t>(Security::GetEncryptedSize(static_cast<int>(plain.size()))),
                  '\0');
  int n = 0;
  // Empty plain bytes skip encryption and leave n at 0, so the blob ends right after its
  // descriptor.
  if (!plain.empty() &&
      Security::EncryptWithKeyBytes(
          reinterpret_cast<const uint8_t*>(ServerKey().data()), 32,
          reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()),
          reinterpret_cast<uint8_t*>(&enc[0]), static_cast<int>(enc.size()), &n) != 0) {
    std::abort();
  }
  enc.resize(static_cast<size_t>(n));
  return blob + enc;
}

// Error codes are expected and ignored. Only a contradiction aborts: a ticket accepted though
// expired or blacklisted, or a renewed one that does not decrypt or carries another uid.
void Check(const std::string& blob) {
  const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
  int len = static_cast<int>(blob.size());
  int keyType = -1;
  Security::GetTicketKeyType(b, len, &keyType);
  Ticket t;
  int rc = Sec()->DecryptTicket(b, len, &t);
  if (rc == 0 && (Security::IsTicketExpired(t) || Sec()->IsTicketBlacklisted(t))) std::abort();
  TicketAndKey in, out;
  in.set_encrypted_ticket(blob);
  rc = Sec()->RenewTicketAndKey(vorn::fs::kServerKeyType, in, 4100000000ull, &out);
  if (rc == 0) {
    Ticket renewed;
    const std::string& nb = out.encrypted_ticket();
    if (Sec()->DecryptTicket(reinterpret_cast<const uint8_t*>(nb.data()),
                             static_cast<int>(nb.size()), &renewed) != 0 ||
        renewed.user_creds().uid() != t.user_creds().uid()) {
      std::abort();
    }
  }
}

}  // namespace

VORN_FUZZ_SEEDS() {
  vorn::fuzz::SeedList seeds;
  const uint32_t gids[] = {10, 20, 30};
  for (int type = 0; type <= vorn::fs::kMaxWireKeyType; type++) {
    for (uint32_t uid : {1000u, kBlacklistedUid}) {
      TicketAndKey tk;
      // The 200-year window is 6307200000 s, so creation plus window lies past the expiry of
      // 4000000000 and does not cap it. The blacklisted uid gets 0, no window.
      if (Security::GenerateTicketAndKeyInternal(
              type, reinterpret_cast<const uint8_t*>(ServerKey().data()), 32, "user", 4, uid, gids,
              3, 4000000000ull, 1000, uid == kBlacklistedUid ? 0 : 86400ull * 365 * 200, true,
              &tk) != 0) {
        continue;
      }
      seeds.push_back(std::string(1, '\0') + tk.encrypted_ticket());
    }
    // The same ticket's plain bytes, encrypted by the target.
    Ticket t;
    t.mutable_user_creds()->set_uid(2000);
    t.mutable_user_creds()->set_user_name("someone");
    t.mutable_user_creds()->add_gids(5);
    t.mutable_user_key()->set_key(vorn::fs::testutil::TestKey(9));
    t.set_expiry_time(4000000000ull);
    t.set_creation_time(2000000000ull);
    // Bytes written by hand skip the cap of generation, here 2000000000 + 86400 = 2000086400, so
    // the expiry stays beyond it.
    t.set_max_renewal_duration(86400);
    t.set_blacklistable(true);
    vorn::fs::TicketDescriptor d;
    d.set_key_type(static_cast<vorn::fs::ServerKeyType>(type));
    std::string desc = d.SerializeAsString();
    seeds.push_back(std::string(1, '\1') + std::string(1, static_cast<char>(desc.size())) + desc +
                    t.SerializeAsString());
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    Check(rest);
  } else if (!rest.empty()) {
    // Read as unsigned and clamped: with 5 bytes in rest and a length byte of 200, n becomes 4 and
    // the plain part is empty. Unclamped, substr(1 + n) would throw.
    size_t n = static_cast<uint8_t>(rest[0]);
    if (n > rest.size() - 1) n = rest.size() - 1;
    Check(Blob(rest.substr(1, n), rest.substr(1 + n)));
  }
  return 0;
}
