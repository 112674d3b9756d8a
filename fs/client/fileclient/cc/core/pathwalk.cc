// The path walk: paths to fids through the file servers' PathWalkPlus,
// with the client following symbolic links, crossing volume links, going
// on after partial walks and handing paths into other clusters back.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/proto/fid.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_replies.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

// Link type of the root volume's look-ups: its mirrors may serve it.
constexpr int kRootVolumeLinkType = 2;

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
long long L(int64_t v) { return static_cast<long long>(v); }

// Appends "/" and name to *path unless that passes the walk's bound.
bool AppendComponent(std::string* path, const std::string& name) {
  if (path->size() + 1 + name.size() > kMaxWalkPathLen) return false;
  path->push_back('/');
  path->append(name);
  return true;
}

// What one walk keeps between its requests.
struct WalkState {
  std::string path;  // the path as walked so far, rewritten by links
  int total = 0;     // components of the path as first split
  int64_t received = 0;
  int symlinks = 0;
  int volLinks = 0;
  // Set when the request last sent held nothing of the path, only the
  // "." that keeps a request from being empty.
  bool onlyFiller = false;
  // The path's last component was a volume link.
  bool endsAtVolLink = false;
  std::unique_ptr<VolLinkInfo> volLink;
  // Every look-up the walk made, for the cache to drop the path when any
  // of them is renamed or removed, whatever spelling reaches it next.
  std::vector<FidCacheStep> steps;
};

// Adds the look-ups of one reply: request component i asked for in the
// directory the reply's result i-1 (or the request's start) names.
void AddSteps(const PathWalkPlusRequest& request, const PathWalkPlusResponse& response,
              std::vector<FidCacheStep>* steps) {
  const int r = response.components_size();
  for (int i = 0; i < r && i < request.components_size(); ++i) {
    const std::string& name = request.components(i);
    // The filler that keeps a request from being empty names no entry.
    if (name == ".") continue;
    const FidMsg& dir = i == 0 ? request.fid() : response.components(i - 1).fid();
    FidCacheStep s;
    s.cid = dir.cid();
    s.cinum = dir.cinum();
    s.uniq = dir.uniq();
    s.name = FidCache::NameHash(name.data(), name.size());
    steps->push_back(s);
  }
}

}  // namespace

void FillWalkComponents(const std::string& path, PathWalkPlusRequest* request) {
  request->clear_components();
  std::vector<std::string> parts = SplitPathComponents(path);
  // The message library's Add(std::string&&) counts its slot before it
  // allocates the element, so a failed allocation there leaves a slot
  // that the request's destructor frees as garbage. Room first, then each
  // element made before it is linked in: what throws leaves the request
  // whole.
  auto* components = request->mutable_components();
  components->Reserve(static_cast<int>(parts.size()));
  for (auto& c : parts) *components->Add() = std::move(c);
}

bool KeepUnwalkedComponents(PathWalkPlusRequest* request, const PathWalkPlusResponse& response) {
  const int walked = response.components_size();
  google::protobuf::RepeatedPtrField<std::string> sent;
  sent.Swap(request->mutable_components());
  for (int i = walked; i < sent.size(); ++i) request->add_components(sent.Get(i));
  if (request->components_size() > 0) return false;
  request->add_components(".");
  return true;
}

bool VrnClient::RootCidExpired() const {
  int64_t expiry = g_CidCacheExpiry.load();
  if (expiry == 0) return false;
  int64_t now = port::NowMicros() / 1000000;
  return static_cast<int64_t>(rootCidTime_.load()) + expiry < now;
}

void VrnClient::GetRootFid(FidMsg* fid) {
  const char* volume = rootVolumeName();
  if (volume != nullptr && nameCacheDisabled_) {
    // Every walk asks; a failed look-up falls back to the root last known,
    // which is where the walk would have gone a moment ago.
    if (LookupVolumeRoot(volume, kRootVolumeLinkType, fid, nullptr, nullptr) == 0) return;
  } else if (volume != nullptr && RootCidExpired()) {
    uint32_t cid = 0;
    if (cidCache_.LookupVolume(volume, kRootVolumeLinkType, &cid, 0, false, false) == 0)
      SetRootCid(cid);
  }
  SetVolumeRootFid(rootCid_.load(), fid);
}

int VrnClient::LookupVolumeRoot(const char* volumeName, int linkType, FidMsg* fidOut,
                                FileAttr* attrOut, const FidMsg* parentFid) {
  uint32_t cid = 0;
  int rc = cidCache_.LookupVolume(volumeName, linkType, &cid, parentFid ? parentFid->cid() : 0,
                                  false, false);
  if (rc != 0) return rc;
  SetVolumeRootFid(cid, fidOut);
  if (attrOut == nullptr) return 0;
  return Getattr(*fidOut, attrOut, nullptr);
}

int VrnClient::ReadLinkTarget(const FidMsg& fid, std::string* target) {
  ReadlinkRequest req;
  *req.mutable_fid() = fid;
  if (AddCredentials(req.mutable_creds(), nullptr, nullptr) != 0) return ErrInvalid;
  ReadlinkResponse resp;
  int rc = CallFileServer(kFileServerProg, ReadlinkProc, fid, false, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Readlink failed, error %s(%lld), Fid %llu.%llu.%llu",
               ErrorString(rc), L(rc), U(fid.cid()), U(fid.cinum()), U(fid.uniq()));
    return rc;
  }
  // A target is a path: one that does not fit a path, or holds a NUL,
  // cannot be walked and is never cut to something that could.
  if (!resp.has_target() || resp.target().find('\0') != std::string::npos) return ErrIo;
  if (resp.target().size() > kMaxWalkPathLen) return ErrNameTooLong;
  *target = resp.target();
  return 0;
}

int VrnClient::LookupFid(const char* start, const char* end, std::string* trailOut, FidMsg* fidOut,
                         bool followLast, const FidMsg* startFid, FileAttr* attrOut,
                         const char* userName) {
  VORN_TRACE(TraceLevel::Debug, "Lookupfid : start = %s, end = %s", start ? start : "(nil)",
             end ? end : "(nil)");
  PathWalkPlusRequest request;
  PathWalkPlusResponse response;
  return PathWalk(start, end, trailOut, fidOut, followLast, &request, &response, startFid, attrOut,
                  userName);
}

// Ends the walk at a link into another cluster: the trail is the link's
// target and what the path held after the link.
static int AddTrailPath(int sent, int64_t received, std::string* path, std::string* trailOut,
                        const PathWalkPlusRequest& request) {
  VORN_TRACE(TraceLevel::Debug,
             "AddTrailPath: path = %s, rcvd = %lld, sent = %lld, req.size = %lld", path->c_str(),
             L(received), L(sent), L(request.components_size()));
  for (int64_t i = received; i < sent && i < request.components_size(); ++i) {
    if (!AppendComponent(path, request.components(static_cast<int>(i)))) return ErrNameTooLong;
  }
  if (trailOut != nullptr) {
    *trailOut = *path;
    VORN_TRACE(TraceLevel::Debug, "AddTrailPath: trailpath %s", path->c_str());
  }
  return ErrCrossCluster;
}

int VrnClient::ProcessSymLinkInResponse(PathWalkPlusRequest* request,
                                        const PathWalkComponentResult& last, std::string* path,
                                        std::string* trailOut, int sent, int received) {
  std::string target;
  int rc = ReadLinkTarget(last.fid(), &target);
  if (rc != 0) return rc;
  const size_t prefixLen = std::strlen(kPathPrefix);
  if (target.compare(0, prefixLen, kPathPrefix) == 0) {
    const std::string& own = clusterName_;
    size_t after = prefixLen + own.size();
    bool ours = hasClusterName_ && target.compare(prefixLen, own.size(), own) == 0 &&
                (target.size() == after || target[after] == '/');
    if (!ours) {
      *path = target;
      return AddTrailPath(sent, received, path, trailOut, *request);
    }
    target.erase(0, target.size() == after ? after : after + 1);
  } else if (target.compare(0, std::strlen(kUriPrefix), kUriPrefix) == 0) {
    *path = target;
    return AddTrailPath(sent, received, path, trailOut, *request);
  }
  // Any other target, relative ones too, is walked from the cluster root,
  // followed by what the path held after the link.
  GetRootFid(request->mutable_fid());
  google::protobuf::RepeatedPtrField<std::string> before(request->components());
  FillWalkComponents(target, request);
  *path = target;
  VORN_TRACE(TraceLevel::Debug, "ProcessSymLinkInResponse: path = %s, rcvd = %lld, sent = %lld",
             path->c_str(), L(received), L(sent));
  for (int i = received; i < sent && i < before.size(); ++i) {
    request->add_components(before.Get(i));
    if (!AppendComponent(path, before.Get(i))) return ErrNameTooLong;
  }
  return 0;
}

int VrnClient::CrossVolume(PathWalkPlusRequest* request, const PathWalkPlusResponse& response,
                           const PathWalkComponentResult& last, const FidMsg& from,
                           bool* onlyFiller) {
  const AttrMsg& a = last.attr();
  VORN_TRACE(TraceLevel::Debug, "PathWalk: crossing volume %s vtype %llu",
             a.vol_link_target().c_str(), U(a.vol_link_attr().vtype()));
  uint32_t cid = 0;
  int rc = cidCache_.LookupVolume(a.vol_link_target().c_str(), a.vol_link_attr().vtype(), &cid,
                                  from.cid(), false, false);
  if (rc != 0) return rc;
  *onlyFiller = KeepUnwalkedComponents(request, response);
  SetVolumeRootFid(cid, request->mutable_fid());
  return 0;
}

int VrnClient::PathWalk(const char* start, const char* end, std::string* trailOut, FidMsg* fidOut,
                        bool followLast, PathWalkPlusRequest* request,
                        PathWalkPlusResponse* response, const FidMsg* startFid, FileAttr* attrOut,
                        const char* userName) {
  // What a refused walk found may be what this client just removed or
  // renamed away: never handed on.
  for (int refusals = 0;;) {
    bool refused = false;
    const int rc = PathWalkTry(start, end, trailOut, fidOut, followLast, request, response,
                               startFid, attrOut, userName, &refused);
    if (!refused) return rc;
    VORN_TRACE(TraceLevel::Debug, "PathWalk: %s changed under its walk, walking again",
               start != nullptr ? start : "(nil)");
    if (++refusals == kWalkRefusals) return ErrAgain;
  }
}

int VrnClient::PathWalkTry(const char* start, const char* end, std::string* trailOut,
                           FidMsg* fidOut, bool followLast, PathWalkPlusRequest* request,
                           PathWalkPlusResponse* response, const FidMsg* startFid,
                           FileAttr* attrOut, const char* userName, bool* refused) {
  if (start == nullptr || (end != nullptr && end + 1 < start)) return ErrInvalid;
  WalkState st;
  size_t len = end != nullptr ? static_cast<size_t>(end + 1 - start) : std::strlen(start);
  // Refused before anything is sent: a path the walk could only cut, and
  // bytes no component may hold.
  if (len > kMaxWalkPathLen) return ErrNameTooLong;
  st.path.assign(start, len);
  if (st.path.find('\0') != std::string::npos) return ErrInvalid;
  if (attrOut != nullptr) attrOut->vol_link.reset();
  if (st.path.size() > 1 && st.path.back() == '/') st.path.pop_back();

  if (startFid != nullptr) {
    // A walk from a given fid neither reads nor fills the cache.
  } else if (fidCache_.Lookup(st.path, fidOut, followLast)) {
    VORN_TRACE(TraceLevel::Debug, "Path %s fid:%llu.%llu.%llu found in fidcache", st.path.c_str(),
               U(fidOut->cid()), U(fidOut->cinum()), U(fidOut->uniq()));
    if (attrOut == nullptr) return 0;
    if (Getattr(*fidOut, attrOut, userName) == 0) return 0;
    ForgetFailedFid(st.path, *fidOut);
  }

  FillWalkComponents(st.path, request);
  st.total = request->components_size();
  // Only a walk that fills the cache keeps its look-ups.
  const bool keepSteps = startFid == nullptr && !fidCache_.disabled();
  if (keepSteps) st.steps.reserve(static_cast<size_t>(st.total));
  if (startFid != nullptr) {
    *request->mutable_fid() = *startFid;
  } else {
    GetRootFid(request->mutable_fid());
  }
  if (AddCredentials(request->mutable_creds(), userName, nullptr) != 0) return ErrInvalid;
  // Before the first request: what the walk finds may be older than a
  // change this client makes while it runs.
  const ChangeTicket nameTicket = fidCache_.Ticket();
  const ChangeTicket attrTicket = itab_.Ticket();

  for (;;) {
    const FidMsg from = request->fid();
    VORN_TRACE(TraceLevel::Debug, "Pathwalk of %s started, pfid %llu.%llu.%llu", st.path.c_str(),
               U(from.cid()), U(from.cinum()), U(from.uniq()));
    const int sent = request->components_size();
    response->Clear();
    int rc = CallFileServer(kFileServerProg, PathWalkPlusProc, from, false, *request, response);
    if (rc == ErrNoServer) {
      VORN_TRACE(TraceLevel::Error,
                 "Rpc failed, %lld.%lld, no server found for cid %llufid %llu.%llu.%llu",
                 L(kFileServerProg), L(PathWalkPlusProc), U(from.cid()), U(from.cid()),
                 U(from.cinum()), U(from.uniq()));
    }
    if (rc != 0) return rc;
    // Every status below reads the last result: a reply without one, or
    // with more than were asked for, cannot be used.
    rc = CheckWalkReply(*response, static_cast<size_t>(sent));
    if (rc != 0) return rc;
    const int r = response->components_size();
    st.received += r;
    if (keepSteps) AddSteps(*request, *response, &st.steps);
    VORN_TRACE(TraceLevel::Debug,
               "PathWalk: File %s, resp status %lld, PathWalk status %lld, number of components "
               "%u numRcvdEntries = %lld, number of components received %u",
               st.path.c_str(), L(response->status()), L(response->walk_status()),
               static_cast<unsigned>(st.total), L(r), static_cast<unsigned>(st.received));
    const PathWalkComponentResult& last = response->components(r - 1);

    switch (response->walk_status()) {
      case WalkDone: {
        *fidOut = last.fid();
        itab_.RefreshFromMsg(last.fid(), last.attr(), attrTicket);
        if (attrOut != nullptr) {
          FillFileAttr(last.attr(), attrOut);
          // The server may lack bytes this client wrote and still holds.
          itab_.KeepWrittenSize(last.fid(), attrOut);
          attrOut->vol_link = std::move(st.volLink);
        }
        // A path that ends at a volume link stays out of the cache: a hit
        // would answer with the volume's root alone, without the link that
        // callers test for before they descend.
        if (startFid == nullptr && !st.endsAtVolLink) {
          VORN_TRACE(TraceLevel::Debug, "PathWalk: Adding %s Fid %llu.%llu.%llu to Fidcache",
                     st.path.c_str(), U(fidOut->cid()), U(fidOut->cinum()), U(fidOut->uniq()));
          // The directory it was found in: the component before it, or the
          // directory this request began at (none for a filler's answer).
          const FidMsg* parent = r >= 2 ? &response->components(r - 2).fid()
                                 : st.onlyFiller ? nullptr
                                                 : &from;
          *refused = !fidCache_.Insert(st.path, *fidOut, nameTicket, false, parent, true,
                                       st.steps.data(), st.steps.size());
        }
        VORN_TRACE(TraceLevel::Debug, "PathWalk: WalkDone File %s, resp fid %llu.%llu.%llu",
                   st.path.c_str(), U(fidOut->cid()), U(fidOut->cinum()), U(fidOut->uniq()));
        return 0;
      }

      case WalkAbortedAtSymlink: {
        // 31 links are followed; the 32nd ends the walk, even when it is
        // the last component and not to be followed.
        if (++st.symlinks >= kMaxWalkLinks) return ErrLinkLoop;
        // Each request carries all that is left of the path, so a link
        // that is the last result of the request is the last component.
        if (!followLast && r >= sent) {
          *fidOut = last.fid();
          itab_.RefreshFromMsg(last.fid(), last.attr(), attrTicket);
          if (attrOut != nullptr) FillFileAttr(last.attr(), attrOut);
          return 0;
        }
        rc = ProcessSymLinkInResponse(request, last, &st.path, trailOut, sent, r);
        VORN_TRACE(TraceLevel::Debug,
                   "PathWalk: WalkAbortedAtSymlink File %s, Processed symlink, err %lld",
                   st.path.c_str(), L(rc));
        if (rc != 0) return rc;
        st.onlyFiller = false;
        break;
      }

      case WalkAbortedAtVolLink: {
        if (++st.volLinks >= kMaxWalkLinks) return ErrLinkLoop;
        // The link is the path's last component when nothing of the path
        // followed it in this request (a count over all requests would
        // compare against a path a symbolic link may have replaced).
        const bool isLast = r >= sent;
        rc = CrossVolume(request, *response, last, from, &st.onlyFiller);
        st.endsAtVolLink = isLast;
        if (rc == 0 && attrOut != nullptr && isLast) {
          st.volLink.reset(new VolLinkInfo);
          st.volLink->Set(last.attr().vol_link_target().c_str(),
                          last.attr().vol_link_attr().vtype(), last.fid().cid(), last.fid().cinum(),
                          last.fid().uniq());
        }
        VORN_TRACE(TraceLevel::Debug,
                   "PathWalk: WalkAbortedAtVolLink File %s, Processed volLink, err %lld",
                   st.path.c_str(), L(rc));
        if (rc != 0) return rc;
        break;
      }

      case WalkPartial: {
        // A server that stops again after being asked for nothing but the
        // directory it stopped at makes no progress: that would loop.
        if (st.onlyFiller) return ErrIo;
        st.onlyFiller = KeepUnwalkedComponents(request, *response);
        *request->mutable_fid() = last.fid();
        break;
      }

      default:
        VORN_TRACE(TraceLevel::Error,
                   "PathWalk failed with unknown status %lld for fid %llu.%llu.%llu",
                   L(response->walk_status()), U(from.cid()), U(from.cinum()), U(from.uniq()));
        return ErrInvalid;
    }
  }
}

}  // namespace fs
}  // namespace vorn
