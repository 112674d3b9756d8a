// AES-256-GCM over I/O vector lists, without additional authenticated data
// and with the full 16-byte tag: the engine under the blob functions of
// Security, which add the IV in front. Any thread; no state.
#ifndef VORN_BASEUTILS_GCM_H_
#define VORN_BASEUTILS_GCM_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {
namespace gcm {

// Encrypts the concatenated input under the 32-byte key and the IV and
// writes the cipher text and then the tag into the output list, starting
// outOffset bytes in. The caller has made sure the output holds them.
// Returns 0 and the bytes written (input length + 16); 12 or 22 when the
// library fails.
int Seal(const uint8_t* key, const uint8_t* iv, size_t ivLen, const struct iovec* in, int inCount,
         const struct iovec* out, int outCount, size_t outOffset, size_t* written);

// Decrypts cipher text followed by its tag, read from the input list
// starting inOffset bytes into its first vector, into the output list. The
// caller has made sure the output holds the plaintext and that the input
// holds at least the tag. Returns 0 and the plaintext length; 22 when the
// tag does not match (12 or 22 when the library fails), with every byte it
// wrote to the output zeroed again.
int Open(const uint8_t* key, const uint8_t* iv, size_t ivLen, const struct iovec* in, int inCount,
         size_t inOffset, const struct iovec* out, int outCount, size_t* written);

}  // namespace gcm
}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_GCM_H_
