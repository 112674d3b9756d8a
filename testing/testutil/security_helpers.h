// Helpers that the security tests and the secure transport's tests share:
// hex text, test keys, the key-file key setting and the Python oracle (an
// independent AES-GCM). Header only; test code only.
#ifndef VORN_TESTING_TESTUTIL_SECURITY_HELPERS_H_
#define VORN_TESTING_TESTUTIL_SECURITY_HELPERS_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "baseutils/src/cc/keyfilekey.h"
#include "testing/testutil/temp_dir.h"

namespace vorn {
namespace fs {
namespace testutil {

inline std::string Bytes(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

inline std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A 32-byte key whose bytes are seed, seed+1, ...
inline std::string TestKey(uint8_t seed) {
  std::string k(32, '\0');
  for (int i = 0; i < 32; i++) k[i] = static_cast<char>(seed + i);
  return k;
}

// Points the key-file key setting at a file of dir holding key (raw) and
// makes the next use read it.
inline std::string UseKeyFileKey(const TempDir& dir, const std::string& key,
                                 const std::string& name = "keyfilekey") {
  std::string path = dir.File(name);
  WriteFile(path, key, 0600);
  setenv(kKeyFileKeyEnv, path.c_str(), 1);
  ResetKeyFileKeyForTest();
  return path;
}

// The Python interpreter whose packages include the independent AES-GCM.
inline const char* Python() { return "/usr/bin/python3"; }

inline bool HavePythonCrypto() {
  std::string cmd = std::string(Python()) +
                    " -c 'from cryptography.hazmat.primitives.ciphers.aead import AESGCM'"
                    " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a Python script with its standard input from a file; returns what
// it printed and its exit status in *status.
inline std::string RunPython(const TempDir& dir, const std::string& script,
                             const std::string& input, int* status) {
  std::string sp = dir.File("oracle.py");
  std::string ip = dir.File("oracle.in");
  WriteFile(sp, script);
  WriteFile(ip, input);
  std::string cmd = std::string(Python()) + " '" + sp + "' < '" + ip + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_SECURITY_HELPERS_H_
