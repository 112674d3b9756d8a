// Temporary directories and files of tests and fixtures, under $TMPDIR
// (else /tmp), so that a run can be pointed at its own scratch space.
// Header only; test code only.
#ifndef VORN_TESTING_TESTUTIL_TEMP_DIR_H_
#define VORN_TESTING_TESTUTIL_TEMP_DIR_H_

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace vorn {
namespace fs {
namespace testutil {

// $TMPDIR, else /tmp.
inline std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && t[0] != '\0' ? std::string(t) : std::string("/tmp");
}

// Makes a new directory "<TempRoot()>/<prefix>XXXXXX". Its path, or "" when
// it cannot be made. The caller removes it.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = TempRoot() + "/" + prefix + "XXXXXX";
  return mkdtemp(&tmpl[0]) != nullptr ? tmpl : std::string();
}

// A fresh directory under TempRoot(), removed with everything in it when
// the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vorn_test_") : path_(MakeTempDir(prefix)) {}
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_TEMP_DIR_H_
