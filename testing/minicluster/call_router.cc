/*
 * Routes each call to the service registered for its program, applying scripted faults and logging
 * the call on the way. Handle finds the service, takes a fault, logs the call, acts on faults that
 * come before the work, runs Serve, acts on those that come after it, and then records the result
 * in the log entry. Calls to the control program skip both faults and log. The fault table, the
 * log and the holds each have their own mutex; the service map has none.
 */
#include "testing/minicluster/call_router.h"

#include "fs/common/port/time.h"
#include "testing/minicluster/control.pb.h"

namespace vorn {
namespace minicluster {

FaultTable::FaultTable() { mu_.Init(); }
FaultTable::~FaultTable() { mu_.Destroy(); }

void FaultTable::Add(uint32_t program, uint32_t procedure, const Fault& fault) {
  port::MutexLock l(&mu_);
  // Faults for one key queue up in the order added, and TakeFrom looks only at the front one.
  scripts_[{program, procedure}].push_back(fault);
}

void FaultTable::Clear() {
  port::MutexLock l(&mu_);
  scripts_.clear();
}

// Runs with mu_ held by Take. With skip = 2 and times = 1, two matching calls pass untouched, the
// third gets the fault and the entry goes away. A call whose offset does not match uses up neither
// count, and faults queued behind the front one are not tried for it.
bool FaultTable::TakeFrom(std::deque<Fault>* script, const uint64_t* offset, Fault* out) {
  while (!script->empty()) {
    Fault& f = script->front();
    if (f.match_offset && (offset == nullptr || *offset != f.offset)) return false;
    if (f.skip > 0) {
      --f.skip;
      return false;
    }
    *out = f;
    // Such an entry stays at the front, so those queued behind it are not reached until Clear.
    if (f.times == 0) return true;  // for good
    if (--f.times == 0) script->pop_front();
    return true;
  }
  return false;
}

bool FaultTable::Take(uint32_t program, uint32_t procedure, const uint64_t* offset, Fault* out) {
  port::MutexLock l(&mu_);
  auto it = scripts_.find({program, procedure});
  // Procedure 0 is the script for the whole program, used only when the procedure has none of its
  // own. If its own script exists but its front fault does not apply to this call, the program's
  // script is not tried.
  if (it == scripts_.end() || it->second.empty()) it = scripts_.find({program, 0});
  if (it == scripts_.end()) return false;
  bool taken = TakeFrom(&it->second, offset, out);
  // Erasing the emptied script frees the key, and later calls fall back to procedure 0.
  if (it->second.empty()) scripts_.erase(it);
  return taken;
}

bool FaultTable::MayHold(uint32_t program, uint32_t procedure) {
  port::MutexLock l(&mu_);
  auto it = scripts_.find({program, procedure});
  if (it == scripts_.end() || it->second.empty()) it = scripts_.find({program, 0});
  if (it == scripts_.end()) return false;
  // Only looks, and uses nothing up. It ignores offset, skip and queue position, so true means
  // that a call could be held, not that the next one will be.
  for (const Fault& f : it->second)
    if (f.action == FaultAction::kHold || f.action == FaultAction::kHoldReply) return true;
  return false;
}

RequestLog::RequestLog(size_t capacity) : capacity_(capacity) { mu_.Init(); }
RequestLog::~RequestLog() { mu_.Destroy(); }

uint64_t RequestLog::Add(LoggedCall call) {
  port::MutexLock l(&mu_);
  // Numbered under the same lock as the push, so calls_ stays in rising seq order; SetResult
  // relies on that to stop early.
  call.seq = next_seq_++;
  call.time_ms = port::NowMs();
  calls_.push_back(std::move(call));
  while (calls_.size() > capacity_) calls_.pop_front();
  // capacity_ must be at least 1 for the new entry to be still there.
  return calls_.back().seq;
}

void RequestLog::SetResult(uint64_t seq, bool replied, int32_t status) {
  port::MutexLock l(&mu_);
  // Recent calls are at the back; results arrive soon after their calls.
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (it->seq == seq) {
      it->replied = replied;
      it->status = status;
      return;
    }
    // Older than the one sought, so that entry was trimmed or cleared; its result is dropped.
    if (it->seq < seq) return;
  }
}

std::vector<LoggedCall> RequestLog::Since(uint64_t since, size_t max, uint32_t program,
                                          uint32_t procedure) const {
  port::MutexLock l(&mu_);
  std::vector<LoggedCall> out;
  for (const auto& c : calls_) {
    // since is exclusive: passing the last seq received continues after it. The oldest matches
    // come first, up to max.
    if (c.seq <= since) continue;
    if (program != 0 && c.program != program) continue;
    if (procedure != 0 && c.procedure != procedure) continue;
    if (out.size() >= max) break;
    out.push_back(c);
  }
  return out;
}

void RequestLog::Clear() {
  port::MutexLock l(&mu_);
  // next_seq_ is kept, so numbers go on rising and a since value from before the clear stays
  // usable.
  calls_.clear();
}

uint64_t RequestLog::LastSeq() const {
  port::MutexLock l(&mu_);
  return next_seq_ - 1;
}

std::string StatusOnlyReply(int32_t status) {
  // The key byte of field 1 as a varint: (1 << 3) | 0 = 8.
  std::string s(1, '\x08');
  // int32 fields travel sign-extended to 64 bits.
  uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(status));
  // Seven bits at a time, lowest first, with the top bit set while more follow. 52 gives 08 34 and
  // -1 takes ten value bytes. Testing at the end lets status 0 still send its one zero byte.
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v != 0) byte |= 0x80;
    s.push_back(static_cast<char>(byte));
  } while (v != 0);
  return s;
}

std::unique_ptr<google::protobuf::MessageLite> StatusOnlyMessage(int32_t status) {
  // StatusReply's only required field is its status, field 1: without its
  // text it is a valid reply of every program here.
  auto m = std::make_unique<StatusReply>();
  m->set_status(status);
  return m;
}

void SetStatusOnly(int32_t status, CallOutput* out) {
  out->reply = StatusOnlyReply(status);
  out->message = StatusOnlyMessage(status);
}

bool ReplyStatus(const std::string& reply, int32_t* status) {
  // Walks the top-level fields; only varint, fixed and length-delimited
  // fields occur in replies.
  size_t i = 0;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    // Shifts 0 to 63 in steps of 7 allow ten bytes, the longest a 64-bit varint can be. Input that
    // ends sooner gives false.
    for (int shift = 0; shift < 64 && i < reply.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(reply[i++]);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (i < reply.size()) {
    uint64_t key;
    if (!varint(&key)) return false;
    uint32_t field = static_cast<uint32_t>(key >> 3);
    uint32_t wire = key & 7;
    uint64_t v = 0;
    switch (wire) {
      case 0:
        if (!varint(&v)) return false;
        // Keeping the low 32 bits undoes the sign extension. The bytes 08 34 give field 1 with
        // value 52. Without such a field the walk returns false and *status is left as it was.
        if (field == 1) {
          *status = static_cast<int32_t>(static_cast<uint32_t>(v));
          return true;
        }
        break;
      case 1:
        // This may step past the end; the loop test then stops the walk before another byte is
        // read.
        i += 8;
        break;
      case 2:
        // Compared with the bytes that remain before i moves, so a huge length cannot wrap i
        // around.
        if (!varint(&v) || v > reply.size() - i) return false;
        i += v;
        break;
      case 5:
        i += 4;
        break;
      default:
        return false;
    }
  }
  return false;
}

CallRouter::CallRouter() { holdMu_.Init(); }
CallRouter::~CallRouter() = default;

uint32_t CallRouter::Held(bool release) {
  port::MutexLock l(&holdMu_);
  if (release) {
    // Stays set: later holds return at once until ResetHolds. The count returned still includes
    // the calls being released, since they need this mutex to leave.
    holdsReleased_ = true;
    holdCv_.Broadcast();
  }
  return held_;
}

void CallRouter::ResetHolds() {
  port::MutexLock l(&holdMu_);
  holdsReleased_ = false;
  // Calls waiting now leave because the counter moved, although the flag is false again. With the
  // flag alone, a waiter waking after the reset would go back to sleep.
  ++resets_;
  holdCv_.Broadcast();
}

void CallRouter::Hold() {
  port::MutexLock l(&holdMu_);
  const uint64_t since = resets_;
  ++held_;
  while (!holdsReleased_ && resets_ == since) holdCv_.Wait(&holdMu_);
  --held_;
}

// Keeps the bare pointer and takes no lock: the service must outlive its calls, and registration
// has to be finished before other threads make them. A second service for the same program
// replaces the first.
void CallRouter::Register(uint32_t program, Service* service) { services_[program] = service; }

Service* CallRouter::Find(uint32_t program) const {
  auto it = services_.find(program);
  return it == services_.end() ? nullptr : it->second;
}

bool CallRouter::MayBlock(uint32_t program, uint32_t procedure) {
  Service* s = Find(program);
  if (s == nullptr) return false;
  if (s->MayBlock(procedure)) return true;
  return program != kControlProgram && faults_.MayHold(program, procedure);
}

bool CallRouter::MovesFileData(uint32_t program, uint32_t procedure, const std::string& request,
                               size_t bulk_len) const {
  Service* s = Find(program);
  return s != nullptr && s->MovesFileData(procedure, request, bulk_len);
}

CallOutcome CallRouter::Handle(uint32_t program, uint32_t procedure, const std::string& request,
                               const std::string& bulk, const CallerAuth* auth) {
  CallOutcome out;
  Service* service = Find(program);
  if (service == nullptr) {
    out.action = CallOutcome::kReject;
    return out;
  }
  const bool control = program == kControlProgram;
  Fault fault;
  uint64_t offset = 0;
  const bool hasOffset = !control && service->RequestOffset(procedure, request, &offset);
  // Taken before the log entry is made, so that the entry can name the fault. Taking also uses up
  // one of its times or skips.
  bool faulted = !control && faults_.Take(program, procedure, hasOffset ? &offset : nullptr, &fault);
  uint64_t seq = 0;
  if (!control) {
    LoggedCall c;
    c.program = program;
    c.procedure = procedure;
    c.request = request;
    // Works on the log's copy; Serve still gets the full request.
    service->Redact(procedure, &c.request);
    c.bulk_len = bulk.size();
    c.fault = faulted ? fault.action : FaultAction::kNone;
    seq = log_.Add(std::move(c));
  }
  // Moves out away, so it has to be the last step of a path. A seq of 0 marks a call that was not
  // logged.
  auto finish = [&](CallOutcome::Action a) {
    out.action = a;
    if (seq != 0) {
      int32_t st = 0;
      bool replied = a == CallOutcome::kReply;
      // A call performed but not answered still logs the status it had.
      if (!out.reply.empty()) ReplyStatus(out.reply, &st);
      log_.SetResult(seq, replied, st);
    }
    return std::move(out);
  };
  if (faulted) {
    switch (fault.action) {
      case FaultAction::kReject:
        return finish(CallOutcome::kReject);
      case FaultAction::kClose:
        return finish(CallOutcome::kClose);
      case FaultAction::kNoReply:
        return finish(CallOutcome::kSilent);
      case FaultAction::kStatus:
        out.reply = StatusOnlyReply(fault.status);
        out.message = StatusOnlyMessage(fault.status);
        return finish(CallOutcome::kReply);
      // Held before the work is done. After the release, a nonzero status is the whole answer and
      // Serve is not run; with 0 the call goes on as usual.
      case FaultAction::kHold:
        Hold();
        if (fault.status != 0) {
          out.reply = StatusOnlyReply(fault.status);
          out.message = StatusOnlyMessage(fault.status);
          return finish(CallOutcome::kReply);
        }
        break;
      default:
        break;
    }
  }
  CallInput in;
  in.procedure = procedure;
  in.request = &request;
  in.bulk = &bulk;
  // The service sees the fault too, so it can act on kinds that the two switches here let pass.
  in.fault = faulted ? &fault : nullptr;
  in.auth = auth;
  CallOutput result;
  if (!service->Serve(in, &result)) return finish(CallOutcome::kReject);
  out.reply = std::move(result.reply);
  out.message = std::move(result.message);
  // With this, every kReply outcome carries a message, whether it comes from a fault or from
  // Serve.
  if (!out.message) out.message = StatusOnlyMessage(0);
  out.bulk = std::move(result.bulk);
  if (faulted) {
    switch (fault.action) {
      // Unlike kNoReply, the work has been done by now: the log shows the status with replied
      // false.
      case FaultAction::kDropReply:
        return finish(CallOutcome::kSilent);
      case FaultAction::kCloseAfter:
        return finish(CallOutcome::kClose);
      case FaultAction::kDelay:
        // Only passed on; no time is spent waiting here.
        out.delay_ms = fault.delay_ms;
        break;
      case FaultAction::kHoldReply:
        // The work is done but its reply waits, and the log entry gets its result only after the
        // release.
        Hold();
        break;
      default:
        break;
    }
  }
  return finish(CallOutcome::kReply);
}

}  // namespace minicluster
}  // namespace vorn
