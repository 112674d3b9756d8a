// Files for targets whose parser wants a path: written under a directory
// of the process in $TMPDIR (else /tmp), made on first use and removed
// with its files when the process exits normally. Not thread-safe: fuzz
// inputs run one at a time.
#ifndef VORN_TESTING_FUZZ_FUZZ_FILES_H_
#define VORN_TESTING_FUZZ_FUZZ_FILES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vorn {
namespace fuzz {

// The directory; aborts when it cannot be made.
const std::string& TempDir();

// Writes n bytes to TempDir()/name with the mode and returns the path;
// aborts when the file cannot be written.
std::string WriteTempFile(const std::string& name, const void* data, size_t n, mode_t mode = 0600);

// Points the key-file key setting at a test key written under TempDir(),
// once per process, so key and ticket files can be read.
void UseTestKeyFileKey();

}  // namespace fuzz
}  // namespace vorn

#endif  // VORN_TESTING_FUZZ_FUZZ_FILES_H_
