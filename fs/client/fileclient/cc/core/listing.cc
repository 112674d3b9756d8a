// Directory listing: pages of the file servers' readdir, each entry with its
// attributes, continued by the cookie of the last entry handled.
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/nscall.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/fileserver.pb.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;
using ll = long long;

// Bytes of entries in one page, and of the whole reply.
constexpr uint32_t kReaddirDirCount = 16384;
constexpr uint32_t kReaddirMaxCount = 1048576;
// Pages of one listing: far more than any directory needs, so that a
// server handing out new cookies forever still ends the listing.
constexpr size_t kMaxListPages = 1u << 20;

}  // namespace

int VrnClient::ListDirectory(const FidMsg& dir, const char* dirPath, bool resolveVolLinks,
                             bool fillVolLinks, bool optionFlag, bool noCacheFill,
                             std::vector<ListedEntry>* out, const FillTickets* tickets) {
  // Once for the whole listing: a page may be older than a rename, removal
  // or write this client makes while the listing runs (or, with the
  // caller's tickets, while dir was looked up), and such names and
  // attributes stay out.
  const FillTickets taken = tickets != nullptr ? *tickets : TakeFillTickets();
  const ChangeTicket& nameTicket = taken.names;
  const ChangeTicket& attrTicket = taken.attrs;
  const char* shownPath = dirPath ? dirPath : "";
  ReaddirRequest req;
  req.set_need_attr(true);
  req.set_max_count(kReaddirMaxCount);
  req.set_dir_count(kReaddirDirCount);
  if (optionFlag) req.set_opt_flag_8(true);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  *req.mutable_fid() = dir;

  ReaddirResponse resp;
  uint64_t cookie = 0;
  // Every page begins at a cookie no earlier page began at: a server that
  // leads back to a place already listed would never let the listing end.
  std::unordered_set<uint64_t> pageStarts;
  for (size_t page = 0;; ++page) {
    if (page >= kMaxListPages || !pageStarts.insert(cookie).second) {
      VORN_TRACE(TraceLevel::Error, "Readdirplus: Dir %s, cookie 0x%llx repeated, page %llu",
                 shownPath, static_cast<ull>(cookie), static_cast<ull>(page));
      return ErrIo;
    }
    req.set_cookie(cookie);
    int rc = CallNamespace(this, ReaddirProc, "ReaddirProc", dir, false, req, &resp);
    if (rc != 0) return rc;
    VORN_TRACE(TraceLevel::Debug, "Readdirplus: resp Dir = %s, eod = %lld, numents = %lld",
               shownPath, static_cast<ll>(resp.eod()), static_cast<ll>(resp.entries_size()));

    for (const ReaddirEnt& e : resp.entries()) {
      // An entry the listing could not name or find again cannot be
      // listed, and a name no entry may have could name another object.
      if (!e.has_cookie() || !e.has_name()) return ErrIo;
      if (e.name() == "." || e.name() == "..") {
        cookie = e.cookie();
        continue;
      }
      if (!e.has_fid() || !IsEntryName(e.name())) {
        VORN_TRACE(TraceLevel::Error, "Readdirplus: Dir %s, unusable entry at cookie 0x%llx",
                   shownPath, static_cast<ull>(e.cookie()));
        return ErrIo;
      }
      std::unique_ptr<FileAttr> rec(new FileAttr);
      VORN_TRACE(
          TraceLevel::Debug, "Readdirplus: Entry name \"%s\" node %llu.%llu.%llu cookie 0x%llx",
          e.name().c_str(), static_cast<ull>(e.fid().cid()), static_cast<ull>(e.fid().cinum()),
          static_cast<ull>(e.fid().uniq()), static_cast<ull>(e.cookie()));
      const bool volLink = e.has_attr() && e.attr().filetype() == FTVolLink;
      if (volLink && resolveVolLinks) {
        const AttrMsg& a = e.attr();
        VORN_TRACE(TraceLevel::Debug, "Readdirplus: Vollink for vol %s vtype %lld in Rdplus",
                   a.vol_link_target().c_str(), static_cast<ll>(a.vol_link_attr().vtype()));
        rc = LookupVolumeRoot(a.vol_link_target().c_str(), a.vol_link_attr().vtype(), &rec->fid,
                              rec.get(), &dir);
        if (rc != 0) {
          VORN_TRACE(TraceLevel::Error,
                     "Failed to fetch attributes for volume %s, error %lldfor fid %llu.%llu.%llu",
                     e.name().c_str(), static_cast<ll>(rc), static_cast<ull>(dir.cid()),
                     static_cast<ull>(dir.cinum()), static_cast<ull>(dir.uniq()));
          // Want of memory is no broken link: the listing would pass for
          // the whole directory without it.
          if (rc == ErrNoMemory) return rc;
          // Past it: a cookie left before the entry would bring it back on
          // the next page, and with it the same failure.
          cookie = e.cookie();
          continue;
        }
        if (fillVolLinks)
          rec->SetVolLink(a.vol_link_target().c_str(), e.fid(), a.vol_link_attr().vtype());
      } else if (e.has_attr()) {
        FillFileAttr(e.attr(), rec.get());
        rec->fid = e.fid();
        // The server may lack bytes this client wrote and still holds: a
        // listing shows the size a stat shows.
        itab_.KeepWrittenSize(rec->fid, rec.get());
        if (volLink)
          rec->SetVolLink(e.attr().vol_link_target().c_str(), e.fid(),
                          e.attr().vol_link_attr().vtype());
      } else {
        rec->fid = e.fid();
      }
      rec->SetName(e.name().c_str());
      VORN_TRACE(TraceLevel::Debug, "Readdirplus: name = %s", rec->name);
      cookie = e.cookie();
      // A symbolic link stays out of the cache: its own fid would answer a
      // later look-up that follows it.
      const bool symlink = e.has_attr() && e.attr().filetype() == FTSymlink;
      if (!noCacheFill && dirPath != nullptr && e.has_attr() && !volLink && !symlink) {
        // The whole name, never the record's cut one: a key must name the
        // entry it maps. A key that does not fit a path is left out.
        const size_t keyLen = std::strlen(dirPath) + 1 + e.name().size();
        if (keyLen <= kMaxWalkPathLen) {
          fidCache_.Insert(std::string(dirPath) + "/" + e.name(), rec->fid, nameTicket, false,
                           &dir);
        }
        itab_.RefreshFromAttr(rec->fid, *rec, attrTicket);
      }
      out->push_back(ListedEntry{e.name(), std::move(rec)});
    }
    if (resp.eod()) break;
  }
  VORN_TRACE(TraceLevel::Debug, "Readdirplus: resp status %lld", static_cast<ll>(resp.status()));
  return resp.status();
}

int VrnClient::Readdirplus(const FidMsg& dir, const char* dirPath, AttrList* list,
                           bool fillVolLinks, bool optionFlag, bool noCacheFill,
                           const FillTickets* tickets) {
  if (list == nullptr) return ErrInvalid;
  std::vector<ListedEntry> entries;
  int rc =
      ListDirectory(dir, dirPath, true, fillVolLinks, optionFlag, noCacheFill, &entries, tickets);
  list->reserve(list->size() + entries.size());
  for (ListedEntry& e : entries) list->push_back(std::move(e.attr));
  return rc;
}

int VrnClient::Readdirplus(const FidMsg& dir, const char* dirPath, AttrList* list,
                           std::vector<std::string>* names, bool fillVolLinks, bool optionFlag,
                           bool noCacheFill, const FillTickets* tickets) {
  if (list == nullptr || names == nullptr) return ErrInvalid;
  std::vector<ListedEntry> entries;
  int rc =
      ListDirectory(dir, dirPath, true, fillVolLinks, optionFlag, noCacheFill, &entries, tickets);
  list->reserve(list->size() + entries.size());
  names->reserve(names->size() + entries.size());
  for (ListedEntry& e : entries) {
    list->push_back(std::move(e.attr));
    names->push_back(std::move(e.name));
  }
  return rc;
}

}  // namespace fs
}  // namespace vorn
