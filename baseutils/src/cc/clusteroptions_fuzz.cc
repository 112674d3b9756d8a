// Sets and reads per-cluster options from fuzz input.
//
// The input is a list of lines "<cluster> <token> <token>..." as in the
// cluster list file, each token key=value. Each token goes through
// SetClusterOptionFromConf into the process's options, under one of four
// cluster names picked by the line's name (the process's records live for
// ever, so their number stays bounded), and through SetClusterOption of a
// fresh ClusterOptions under the line's own name. Every option of every
// cluster is then read back through each accessor.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baseutils/src/cc/clusteroptions.h"
#include "baseutils/src/cc/security.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace {

using vorn::fs::ClusterOptions;
using vorn::fs::g_ClusterOptionDefs;
using vorn::fs::OpMaxKeyType;

const char* const kGlobalNames[] = {"alpha", "beta.example.com", "", "c"};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void ReadBack(ClusterOptions* o, const char* cluster, size_t bufLen) {
  std::vector<char> buf(bufLen);
  for (int k = 0; k < OpMaxKeyType; k++) {
    int rc = o->GetClusterOption(cluster, g_ClusterOptionDefs[k].name, buf.data(),
                                 static_cast<int>(buf.size()));
    if (rc == 0) {
      if (std::memchr(buf.data(), '\0', buf.size()) == nullptr) std::abort();
      // Only valid values are stored.
      if (!ClusterOptions::IsValidValue(k, buf.data())) std::abort();
    }
  }
  bool secure = o->IsSecurityEnabled(cluster);
  bool kerberos = o->IsUseKerberoseEnabled(cluster);
  bool replay = o->IsReplayDetectionDisabled(cluster);
  (void)secure;
  (void)kerberos;
  (void)replay;
  int port = o->GetCldbHttpsPort(cluster);
  if (port < 0 || port > vorn::fs::MAX_PORT_NO) std::abort();
  o->GetCldbPrincipal(cluster, buf.data(), static_cast<int>(buf.size()));
}

}  // namespace

VORN_FUZZ_SEEDS() {
  return {
      "alpha secure=true cldbHttpsPort=8443 kerberosEnable=false\n"
      "beta.example.com disableReplayDetection=TRUE cldbPrincipal=vorn/cldb@EXAMPLE.COM\n"
      "alpha secure=TRUE secure=false cldbHttpsPort=99999 cldbHttpsPort= 7443abc\n",
      "c unknown=1 =x novalue cldbPrincipal== secure=yes\n",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ClusterOptions local;
  std::vector<std::string> clusters;
  for (const std::string& line : Split(text, '\n')) {
    std::vector<std::string> tokens = Split(line, ' ');
    if (tokens.empty()) continue;
    const std::string& cluster = tokens[0];
    const char* global = kGlobalNames[cluster.size() % 4];
    clusters.push_back(cluster);
    for (size_t i = 1; i < tokens.size() && i < 64; i++) {
      std::string t = tokens[i];
      vorn::fs::SetClusterOptionFromConf(global, &t[0]);
      size_t eq = tokens[i].find('=');
      std::string name = tokens[i].substr(0, eq);
      std::string value = eq == std::string::npos ? "" : tokens[i].substr(eq + 1);
      int rc = local.SetClusterOption(cluster.c_str(), name.c_str(), value.c_str());
      // A stored value reads back (as the first one stored, in any case).
      if (rc == 0) {
        char buf[1024];
        if (value.size() < sizeof buf &&
            local.GetClusterOption(cluster.c_str(), name.c_str(), buf, sizeof buf) != 0) {
          std::abort();
        }
      }
    }
  }
  vorn::fs::SetClusterOptionsParsed();
  size_t bufLen = 1 + size % 64;
  ClusterOptions* process = vorn::fs::Security::GetInstance()->Options();
  for (const char* g : kGlobalNames) ReadBack(process, g, bufLen);
  for (const std::string& c : clusters) ReadBack(&local, c.c_str(), bufLen);
  return 0;
}
