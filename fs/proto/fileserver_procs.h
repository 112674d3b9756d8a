// Procedure numbers of the file-server program as the client's call layer
// handles them: the same-host mark carried in the top bit of the 16-bit
// procedure argument, and the choice between the newer procedures 122 to 125
// and their plain forms 22, 23, 12 and 2.
#ifndef VORN_FS_PROTO_FILESERVER_PROCS_H_
#define VORN_FS_PROTO_FILESERVER_PROCS_H_

#include <atomic>
#include <cstdint>

namespace vorn {
namespace fs {

// The procedures whose numbers the rules below name. They equal the values
// of the FileServerProc enum of the schema (the tests check that).
constexpr uint16_t kProcSetattr = 2;
constexpr uint16_t kProcMkdir = 12;
constexpr uint16_t kProcReadFile = 22;
constexpr uint16_t kProcWriteFile = 23;
constexpr uint16_t kProcReadFileV2 = 122;
constexpr uint16_t kProcWriteFileV2 = 123;
constexpr uint16_t kProcMkdirSU = 124;
constexpr uint16_t kProcSetattrSU = 125;

// Bit 15 of a procedure argument: the call goes to a file server on this
// host. No procedure number reaches it, so the bit never reaches a header.
constexpr uint16_t kLocalProcFlag = 0x8000;

// A procedure argument taken apart: the number for the header and the mark.
struct ProcedureArg {
  uint16_t proc;
  bool sameHost;
};

// Returns the procedure with the same-host mark added. Pure.
constexpr uint16_t MarkSameHost(uint16_t proc) { return proc | kLocalProcFlag; }

// Returns the plain number (argument & 0x7FFF) and whether the mark was set.
// Pure.
constexpr ProcedureArg SplitProcedureArg(uint16_t arg) {
  return ProcedureArg{static_cast<uint16_t>(arg & 0x7FFF), (arg & kLocalProcFlag) != 0};
}

// Returns true for 122, 123, 124 and 125, the procedures an older server may
// reject. Pure.
constexpr bool IsNewerProcedure(uint16_t proc) {
  return proc >= kProcReadFileV2 && proc <= kProcSetattrSU;
}

// Returns the plain form that replaces a rejected newer procedure (122->22,
// 123->23, 124->12, 125->2); any other number is returned unchanged. Pure.
constexpr uint16_t PlainProcedure(uint16_t proc) {
  switch (proc) {
    case kProcReadFileV2:
      return kProcReadFile;
    case kProcWriteFileV2:
      return kProcWriteFile;
    case kProcMkdirSU:
      return kProcMkdir;
    case kProcSetattrSU:
      return kProcSetattr;
    default:
      return proc;
  }
}

// Which of the newer procedures a client may use. Two switches: one for the
// data pair 122/123 and one for the namespace pair 124/125, both on at
// construction. A server that rejects a newer procedure turns its pair off.
// The data pair comes back after kDataRetryCalls further reads and writes
// (servers get upgraded under a running client); the namespace pair stays off
// for the life of the object.
//
// One object per client, shared by all its threads: every method may be
// called from any thread without a lock. Copying is not meaningful.
class NewerProcPreference {
 public:
  // Reads and writes counted while the data pair is off before it is tried
  // again: the call after that many turns it back on.
  static constexpr uint32_t kDataRetryCalls = 8192;

  NewerProcPreference() = default;
  NewerProcPreference(const NewerProcPreference&) = delete;
  NewerProcPreference& operator=(const NewerProcPreference&) = delete;

  // Counts one read or write call; call it before choosing the procedure of
  // every read and write RPC. Turns the data pair back on when this is the
  // (kDataRetryCalls + 1)th call since it went off.
  void CountDataCall();

  // True while 122/123 may be used.
  bool DataEnabled() const { return data_.load(std::memory_order_relaxed); }
  // True while 124/125 may be used.
  bool NamespaceEnabled() const { return namespace_.load(std::memory_order_relaxed); }

  // The procedure for a read: 122 while the data pair is on, else 22.
  uint16_t ReadProc() const { return DataEnabled() ? kProcReadFileV2 : kProcReadFile; }
  // The procedure for a write whose request carries `compressionType`: 123,
  // except 23 while the data pair is off and the type is 0 or 1 (a plain
  // server decodes LZF only, so other types always need 123).
  uint16_t WriteProc(uint32_t compressionType) const;
  // The procedure for a mkdir: 124 while the namespace pair is on, else 12.
  uint16_t MkdirProc() const { return NamespaceEnabled() ? kProcMkdirSU : kProcMkdir; }
  // The procedure for a setattr: 125 while the namespace pair is on, else 2.
  uint16_t SetattrProc() const { return NamespaceEnabled() ? kProcSetattrSU : kProcSetattr; }

  // Records that a server rejected `proc` (RPC error 40). Returns true when
  // `proc` is one of 122 to 125: its pair is now off and the caller repeats
  // the call with the plain form. Returns false for any other procedure.
  bool OnRejected(uint16_t proc);

 private:
  std::atomic<bool> data_{true};
  std::atomic<bool> namespace_{true};
  std::atomic<uint32_t> dataCallsOff_{0};
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_FILESERVER_PROCS_H_
