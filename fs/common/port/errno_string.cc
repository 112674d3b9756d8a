/*
 * Turns a Linux error number into a fixed English text by direct indexing into a constant table.
 * The position of a string is its error number, so the order of the entries carries the meaning,
 * and a compile-time check guards their count. The lookup tests the range first and answers
 * numbers outside the table with a generic text. Nothing is allocated or written at run time, so
 * calls need no set-up and calls on several threads do not affect each other.
 */
#include "fs/common/port/errno_string.h"

namespace vorn {
namespace port {

namespace {

// Texts by error number in the Linux numbering. They are the system's own
// (some differ from the C library's, e.g. 0 and 116), so strerror() is not
// used.
const char* const kErrnoTexts[] = {
    "No error",                                         // 0
    "Operation not permitted",                          // 1
    "No such file or directory",                        // 2
    "No such process",                                  // 3
    "Interrupted system call",                          // 4
    "Input/output error",                               // 5
    "No such device or address",                        // 6
    "Argument list too long",                           // 7
    "Exec format error",                                // 8
    "Bad file descriptor",                              // 9
    "No child processes",                               // 10
    "Try again",                                        // 11
    "Out of memory",                                    // 12
    "Permission denied",                                // 13
    "Bad address",                                      // 14
    "Block device required",                            // 15
    "Device or resource busy",                          // 16
    "File exists",                                      // 17
    "Cross-device link",                                // 18
    "No such device",                                   // 19
    "Not a directory",                                  // 20
    "Is a directory",                                   // 21
    "Invalid argument",                                 // 22
    "File table overflow",                              // 23
    "Too many open files",                              // 24
    "Not a typewriter",                                 // 25
    "Text file busy",                                   // 26
    "File too large",                                   // 27
    "No space left on device",                          // 28
    "Illegal seek",                                     // 29
    "Read-only file system",                            // 30
    "Too many links",                                   // 31
    "Broken pipe",                                      // 32
    "Math argument out of domain of func",              // 33
    "Math result not representable",                    // 34
    "Resource deadlock would occur",                    // 35
    "File name too long",                               // 36
    "No record locks available",                        // 37
    "Function not implemented",                         // 38
    "Directory not empty",                              // 39
    "Too many symbolic links encountered",              // 40
    "Try again",                                        // 41
    "No message of desired type",                       // 42
    "Identified removed",                               // 43
    "Channel number out of range",                      // 44
    "Level 2 not synchronized",                         // 45
    "Level 3 halted",                                   // 46
    "Level 3 reset",                                    // 47
    "Link number out of range",                         // 48
    "Protocol driver not attached",                     // 49
    "No CSI structure available",                       // 50
    "Level 2 halted",                                   // 51
    "Invalid exchange",                                 // 52
    "Invalid request descriptor",                       // 53
    "Exchange full",                                    // 54
    "No anode",                                         // 55
    "Invalid request code",                             // 56
    "Invalid slot",                                     // 57
    "Resource deadlock would occur",                    // 58
    "Bad font file format",                             // 59
    "Device not a stream",                              // 60
    "No data available",                                // 61
    "Timer expired",                                    // 62
    "Out of streams resources",                         // 63
    "Machine is not on the network",                    // 64
    "Package not installed",                            // 65
    "Object is remote",                                 // 66
    "Link has been severed",                            // 67
    "Advertise error",                                  // 68
    "Srmount error",                                    // 69
    "Communication error on send",                      // 70
    "Protocol error",                                   // 71
    "Multihop attempted",                               // 72
    "RFS specific error",                               // 73
    "Not a data message",                               // 74
    "Value too large for defined data type",            // 75
    "Name not unique on network",                       // 76
    "File descriptor in bad state",                     // 77
    "Remote address changed",                           // 78
    "Can not access a needed shared library",           // 79
    "Accessing a corrupted shared library",             // 80
    ".lib section in a.out corrupted",                  // 81
    "Attempting to link in too many shared libraries",  // 82
    "Cannot exec a shared library directly",            // 83
    "Illegal byte sequence",                            // 84
    "Interrupted system call should be restarted",      // 85
    "Streams pipe error",                               // 86
    "Too many users",                                   // 87
    "Socket operation on non-socket",                   // 88
    "Destination address required",                     // 89
    "Message too long",                                 // 90
    "Protocol wrong type for socket",                   // 91
    "Protocol not available",                           // 92
    "Protocol not supported",                           // 93
    "Socket type not supported",                        // 94
    "Operation not supported on transport endpoint",    // 95
    "Protocol family not supported",                    // 96
    "Address family not supported by protocol",         // 97
    "Address already in use",                           // 98
    "Cannot assign requested address",                  // 99
    "Network is down",                                  // 100
    "Network is unreachable",                           // 101
    "Network dropped connection because of reset",      // 102
    "Software caused connection abort",                 // 103
    "Connection reset by peer",                         // 104
    "No buffer space available",                        // 105
    "Transport endpoint is already connected",          // 106
    "Transport endpoint is not connected",              // 107
    "Cannot send after transport endpoint shutdown",    // 108
    "Too many references: cannot splice",               // 109
    "Connection timed out",                             // 110
    "Connection refused",                               // 111
    "Host is down",                                     // 112
    "No route to host",                                 // 113
    "Operation already in progress",                    // 114
    "Operation now in progress",                        // 115
    "Stale NFS file handle",                            // 116
    "Structure needs cleaning",                         // 117
    "Not a XENIX named type file",                      // 118
    "No XENIX semaphores available",                    // 119
    "Is a named type file",                             // 120
    "Remote I/O error",                                 // 121
    "Quota exceeded",                                   // 122
    "No medium found",                                  // 123
    "Wrong medium type",                                // 124
    "Operation canceled",                               // 125
    "Required key not available",                       // 126
    "Key has expired",                                  // 127
    "Key has been revoked",                             // 128
    "Key was rejected by service",                      // 129
    "Owner died",                                       // 130
    "State not recoverable",                            // 131
};

// Derived from the array so that the bound used in ErrnoString follows the table when entries are
// added. With 8-byte pointers it is 1056 / 8 = 132. This works only while kErrnoTexts is a true
// array; for a pointer, sizeof would give the size of the pointer. The cast to int lets the bound
// be compared with a signed error number without converting that number to an unsigned type.
constexpr int kErrnoTextCount = static_cast<int>(sizeof(kErrnoTexts) / sizeof(kErrnoTexts[0]));
// Stops the build when an entry is lost or added. A missing comma is an easy slip: the compiler
// joins the two neighbouring strings, the count drops to 131 and later numbers would get their
// neighbour's text. Only the count is tested, so two swapped entries still pass and the order has
// to be checked by eye. Numbers 41 and 58 repeat the texts of 11 and 35 and keep their slots
// filled; dropping either would shift the entries after it. A longer table needs a new count and
// message here.
static_assert(kErrnoTextCount == 132, "one text per error number 0..131");

}  // namespace

// Takes the positive error number. Codes returned as negative values, such as the -7 and -52 of
// Uncompress, have to be negated first: 7 gives "Argument list too long" and 52 gives "Invalid
// exchange", while -7 gives only the generic text. The result is never null and points to a string
// literal, so it stays valid for the whole program and must be neither freed nor changed. Because
// 11 and 41 share a text, as do 35 and 58, a text cannot be mapped back to a single number.
const char* ErrnoString(int err) {
  // Both ends are tested before indexing, since err can be any int. The last number with a text is
  // 131; 132 and up take the fallback, as does -1. The comparison is >= because the count is one
  // more than the last index. The fallback text leaves out the number, so a caller that wants it
  // in a message must print it itself.
  if (err < 0 || err >= kErrnoTextCount) return "Unknown error";
  // Here err is within 0..131 and serves as the index with no offset, which is why the table needs
  // an entry for 0: ErrnoString(0) is "No error" and ErrnoString(2) is "No such file or
  // directory".
  return kErrnoTexts[err];
}

}  // namespace port
}  // namespace vorn
