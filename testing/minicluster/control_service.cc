/*
 * Serves the control procedures of one mini-cluster process by turning each request into calls on
 * the parts that ControlTargets points to: the call router, the file server, the tables or the
 * CLDB. Serve picks the handler by procedure number, and the handler reports its outcome in the
 * reply's status. Which parts exist depends on the process's role, so a handler checks the pointer
 * for its optional part and answers kInval when it is null; the router is used without such a
 * check and has to be set. Helpers convert faults, snapshot records and table rows between their
 * messages and the in-memory types.
 */
#include "testing/minicluster/control_service.h"

#include <unistd.h>

#include <map>
#include <memory>

#include "fs/proto/message_io.h"
#include "fs/rpc/synccall.h"
#include "testing/minicluster/namespace_fixture.h"
#include "testing/minicluster/table_fill.h"

namespace vorn {
namespace minicluster {

bool FaultFromSpec(const FaultSpec& desc, Fault* out) {
  // The range is checked on the raw number before the cast, so out never receives an action
  // outside the enum. On false, out is left as it was.
  if (desc.action() == 0 || desc.action() > static_cast<uint32_t>(FaultAction::kLast)) return false;
  out->action = static_cast<FaultAction>(desc.action());
  out->status = desc.status();
  out->times = desc.times();
  out->skip = desc.skip();
  out->delay_ms = desc.delay_ms();
  out->block = desc.block();
  out->limit = desc.limit();
  out->row_statuses.assign(desc.row_statuses().begin(), desc.row_statuses().end());
  // The presence of the offset is kept apart from its value, so a spec that asks for offset 0
  // differs from one that gives no offset.
  out->match_offset = desc.has_offset();
  out->offset = desc.offset();
  return true;
}

void SnapshotToMsg(const SnapshotRecord& r, SnapshotMsg* m) {
  m->set_id(r.id);
  m->set_volume_id(r.volume_id);
  m->set_name(r.name);
  m->set_verifier(r.verifier);
  m->set_incomplete(r.incomplete);
}

namespace {

// The rows of a store request put one at a time, each to its tablet.
int StoreRows(TableState* ts, const TableStoreRowsRequest& req) {
  // Rows are handled strictly in request order, and the first failure ends the call. Rows put
  // before it stay in the table: with three rows where the second fails, the first is stored and
  // the third is never tried.
  const Fid table = Fid::FromMsg(req.table_fid());
  for (const TableRowMsg& r : req.rows()) {
    PutRow row;
    row.key = r.key();
    // Cells may arrive in any order; the nested maps gather them by family id and then by
    // qualifier, both ascending. Cells for the same column become several elements of that column
    // and keep their request order.
    std::map<int32_t, std::map<std::string, MutColumn>> families;
    for (const TableCellMsg& c : r.cells()) {
      MutColumn& col = families[c.family_id()][c.qualifier()];
      col.qualifier = c.qualifier();
      MutElement e;
      e.ts = c.timestamp();
      // Only a cell of type kMutNumbers with exactly 12 bytes is split into three 32-bit numbers.
      // Any other cell is stored as kMutValue32 with its bytes unchanged, whatever type it named.
      if (c.type() == kMutNumbers && c.value().size() == 12) {
        e.type = kMutNumbers;
        for (int k = 0; k < 12; ++k) {
          // Low byte first: k / 4 picks the number and k % 4 the byte in it, so bytes 01 02 00 00
          // give 1 + (2 << 8) = 513. The cast through uint8_t keeps a byte such as 0xFF from being
          // sign-extended over the higher bits.
          e.numbers[k / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(c.value()[k]))
                              << (8 * (k % 4));
        }
      } else {
        e.type = kMutValue32;
        e.value = c.value();
      }
      col.elements.push_back(e);
    }
    for (auto& f : families) {
      MutFamily mf;
      for (auto& c : f.second) {
        // The last element of each column carries the end mark. back() is valid because a column
        // enters the map only together with an element, and the mark must be set before the column
        // is copied into the family.
        c.second.elements.back().last = true;
        mf.columns.push_back(c.second);
      }
      row.families.emplace_back(f.first, mf);
    }
    std::vector<TabletInfo> tablets;
    // One tablet is enough, the one found for the row's key. A look-up that succeeds but finds
    // none becomes kOutOfRange, which also keeps tablets[0] below from reading an empty vector.
    int rc = ts->LookupTablets(table, row.key, 1, &tablets);
    if (rc == kOk && tablets.empty()) rc = kOutOfRange;
    std::vector<int32_t> acks;
    if (rc == kOk) rc = ts->Put(tablets[0].fid, {row}, &acks);
    // Put can succeed as a call while the row itself was refused; the row's own status is in acks,
    // and with one row sent it is the first entry.
    if (rc == kOk && !acks.empty()) rc = acks[0];
    if (rc != kOk) return rc;
  }
  return kOk;
}

}  // namespace

// Looks for the name among the table options, then the file server's, then the CLDB's, skipping
// groups whose part is null. Returns kInval when no group takes the name. Values arrive as
// int64_t; switches treat anything but 0 as on.
int ControlService::SetOption(const std::string& name, int64_t value) {
  // With a table service present, a name starting with "table_" is settled here: an unknown one
  // gets kInval at once and doesn't reach the groups below.
  if (t_.table_service != nullptr && name.compare(0, 6, "table_") == 0) {
    // The options are copied, changed in one field and set as a whole, so the other fields keep
    // their values.
    TableServiceOptions o = t_.table_service->options();
    if (name == "table_scan_max_rows") {
      o.scan_max_rows = static_cast<uint32_t>(value);
    } else if (name == "table_cf_scan_schema_only") {
      o.cf_scan_schema_only = value != 0;
    } else if (name == "table_put_sorted") {
      o.put_sorted = value != 0;
    } else {
      return kInval;
    }
    t_.table_service->set_options(o);
    return kOk;
  }
  if (t_.fs_service != nullptr) {
    FileServerOptions o = t_.fs_service->options();
    bool known = true;
    if (name == "readdir_max_entries") {
      o.readdir_max_entries = static_cast<uint32_t>(value);
    } else if (name == "kv_scan_batch") {
      o.kv_scan_batch = static_cast<uint32_t>(value);
    } else if (name == "kv_scan_more_status") {
      o.kv_scan_more_status = static_cast<int32_t>(value);
    } else if (name == "kv_scan_stuck") {
      o.kv_scan_stuck = value != 0;
    } else if (name == "compress_reads") {
      o.compress_reads = value != 0;
    } else if (name == "allocate_sends_location") {
      o.allocate_sends_location = value != 0;
    } else if (name == "snapshots_stay_incomplete") {
      o.snapshots_stay_incomplete = value != 0;
    } else if (name == "setattr_omits_attr") {
      o.setattr_omits_attr = value != 0;
    } else if (name == "create_omits_attr") {
      o.create_omits_attr = value != 0;
    } else if (name == "fidmap_extra_fids") {
      o.fidmap_extra_fids = static_cast<uint32_t>(value);
    } else if (name == "allocate_zero_cid") {
      o.allocate_zero_cid = value != 0;
    } else {
      // An unknown name isn't an error yet, as the CLDB group may still know it; the flag only
      // prevents set_options from being called for nothing.
      known = false;
    }
    if (known) {
      t_.fs_service->set_options(o);
      return kOk;
    }
  }
  if (t_.cldb_state != nullptr) {
    if (name == "capacity_mb") {
      // SetCapacity replaces both numbers, so the one that isn't being changed is read back and
      // passed in again. The used_mb case does the same the other way round.
      t_.cldb_state->SetCapacity(static_cast<uint64_t>(value), t_.cldb_state->used_mb());
      return kOk;
    }
    if (name == "used_mb") {
      t_.cldb_state->SetCapacity(t_.cldb_state->capacity_mb(), static_cast<uint64_t>(value));
      return kOk;
    }
    // Another CLDB of the cluster, as ip << 32 | port; 0 forgets them all.
    if (name == "cldb_peer" && t_.cldb_service != nullptr && value >= 0) {
      if (value == 0) {
        t_.cldb_service->ClearPeers();
      } else {
        t_.cldb_service->AddPeer(static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32),
                                 static_cast<uint16_t>(value & 0xffff));
      }
      return kOk;
    }
  }
  return kInval;
}

// Returns false for a procedure that isn't handled here; otherwise it returns what ServeMessage
// returns. A refused request is therefore told by the reply's status and not by this result. The
// handlers capture locals by reference, so they must run before Serve returns.
bool ControlService::Serve(const CallInput& in, CallOutput* out) {
  CallRouter* router = t_.router;
  FileServerState* fst = t_.fs_state;
  CldbState* cst = t_.cldb_state;
  switch (in.procedure) {
    case InfoProc:
      return ServeMessage<InfoRequest, InfoReply>(in, out, [&](const auto&, auto* resp) {
        resp->set_status(kOk);
        resp->set_role(t_.role);
        resp->set_index(t_.index);
        resp->set_port(t_.port != 0 ? t_.port : fs::g_RpcListenPort.load());
        resp->set_pid(static_cast<uint32_t>(getpid()));
        resp->set_calls(router->log()->LastSeq());
        // A process without file server state sends its reply with no volumes, and still with
        // status kOk.
        if (fst != nullptr) {
          for (const auto& v : fst->Volumes()) {
            VolumeReg* r = resp->add_volumes();
            r->set_name(v.name);
            r->set_id(v.id);
            r->set_root_cid(v.root_cid);
            for (uint32_t c : v.data_cids) r->add_data_cids(c);
          }
        }
      });

    case AddFaultsProc:
      return ServeMessage<AddFaultsRequest, StatusReply>(in, out, [&](const auto& req, auto* resp) {
        // The specs are all converted before the first is added, so a request with one unknown
        // action adds none of its faults. The stored pointers lead into req, which outlives the
        // vector, and supply the program and procedure that Fault doesn't get from FaultFromSpec.
        std::vector<std::pair<const FaultSpec*, Fault>> faults;
        for (const auto& desc : req.faults()) {
          Fault f;
          if (!FaultFromSpec(desc, &f)) {
            resp->set_status(kInval);
            resp->set_message("unknown fault action");
            return;
          }
          faults.emplace_back(&desc, f);
        }
        for (const auto& f : faults)
          router->faults()->Add(f.first->program(), f.first->procedure(), f.second);
        resp->set_status(kOk);
      });

    case ClearProc:
      return ServeMessage<ClearRequest, StatusReply>(in, out, [&](const auto& req, auto* resp) {
        if (req.faults()) {
          router->faults()->Clear();
          // No call stays held by a fault that is gone.
          router->ResetHolds();
        }
        if (req.log()) router->log()->Clear();
        resp->set_status(kOk);
      });

    case HoldProc:
      return ServeMessage<HoldRequest, HoldReply>(in, out, [&](const auto& req, auto* resp) {
        // The count is taken before the holds are reset, so a request that also releases the calls
        // learns how many were held until then.
        resp->set_held(router->Held(req.release()));
        if (req.release_held()) router->ResetHolds();
        resp->set_status(kOk);
      });

    case GetLogProc:
      return ServeMessage<GetLogRequest, GetLogReply>(in, out, [&](const auto& req, auto* resp) {
        for (const auto& c :
             router->log()->Since(req.since(), req.max(), req.program(), req.procedure())) {
          LoggedCallMsg* m = resp->add_calls();
          m->set_seq(c.seq);
          m->set_time_ms(c.time_ms);
          m->set_program(c.program);
          m->set_procedure(c.procedure);
          m->set_request(c.request);
          m->set_bulk_len(c.bulk_len);
          m->set_status(c.status);
          m->set_replied(c.replied);
          m->set_fault(static_cast<uint32_t>(c.fault));
        }
        // This is the newest number in the whole log, not that of the last call listed, so it can
        // be higher when the request's filters or max leave calls out.
        resp->set_last_seq(router->log()->LastSeq());
        resp->set_status(kOk);
      });

    case SetOptionProc:
      return ServeMessage<SetOptionRequest, StatusReply>(in, out, [&](const auto& req, auto* resp) {
        resp->set_status(SetOption(req.name(), req.value()));
      });

    case KvPutProc:
      return ServeMessage<KvPutRequest, StatusReply>(in, out, [&](const auto& req, auto* resp) {
        if (fst == nullptr) {
          resp->set_status(kInval);
          return;
        }
        KvKey key;
        key.keytype = req.key().keytype();
        key.u32 = req.key().key_u32();
        key.u64 = req.key().key_u64();
        key.bytes = req.key().key_bytes();
        resp->set_status(fst->KvPut(Fid::FromMsg(req.fid()), key, req.value()));
      });

    case CreateVolumeProc:
      return ServeMessage<CreateVolumeRequest, CreateVolumeReply>(
          in, out, [&](const auto& req, auto* resp) {
            // Calling an empty std::function would throw, so a process that wasn't given this hook
            // answers kInval instead.
            if (!t_.create_volume) {
              resp->set_status(kInval);
              return;
            }
            // The hook writes straight into the reply. mutable_volume() creates the submessage
            // before the hook runs, so has_volume() is true even when the status is an error; the
            // status is what counts.
            resp->set_status(t_.create_volume(req.name(), resp->mutable_volume()));
          });

    case SetContainerServersProc:
      return ServeMessage<SetContainerServersRequest, StatusReply>(
          in, out, [&](const auto& req, auto* resp) {
            if (cst == nullptr) {
              resp->set_status(kInval);
              return;
            }
            std::vector<uint32_t> servers(req.servers().begin(), req.servers().end());
            resp->set_status(cst->SetContainerServers(req.cid(), servers, req.has_master()));
          });

    case CldbBlacklistProc:
      return ServeMessage<CldbBlacklistRequest, StatusReply>(
          in, out, [&](const auto& req, auto* resp) {
            // Entries are accepted only by a CLDB that runs in secure mode; elsewhere the request
            // gets kInval.
            if (t_.cldb_service == nullptr || !t_.cldb_service->secure()) {
              resp->set_status(kInval);
              return;
            }
            t_.cldb_service->AddBlacklistEntry(req.uid(), req.time_ms());
            resp->set_status(kOk);
          });

    case RegisterProc:
      return ServeMessage<RegisterRequest, StatusReply>(in, out, [&](const auto& req, auto* resp) {
        // The port is a wider number in the message, so it is checked before being cut to 16 bits:
        // 70000 would otherwise become 4464. Index 0 is refused because indices start at 1.
        if (cst == nullptr || req.index() == 0 || req.port() == 0 || req.port() > 65535) {
          resp->set_status(kInval);
          return;
        }
        ServerInfo s;
        s.index = req.index();
        s.ip = req.ip();
        s.port = static_cast<uint16_t>(req.port());
        s.topology = req.topology();
        // The server goes in before its volumes, which refer to it by index, so a look-up between
        // these steps doesn't meet a volume whose server is still unknown.
        cst->AddServer(s);
        for (const auto& v : req.volumes()) {
          VolumeInfo vi;
          vi.name = v.name();
          vi.id = v.id();
          vi.root_cid = v.root_cid();
          vi.data_cids.assign(v.data_cids().begin(), v.data_cids().end());
          vi.server = s.index;
          int rc = cst->AddVolume(vi, v.is_root());
          // The first refused volume ends the registration and is named in the message. The server
          // and the volumes added before it stay registered.
          if (rc != kOk) {
            resp->set_status(rc);
            resp->set_message("volume " + v.name());
            return;
          }
        }
        resp->set_status(kOk);
      });

    case MountProc:
      return ServeMessage<MountRequest, StatusReply>(in, out, [&](const auto& req, auto* resp) {
        resp->set_status(
            cst == nullptr ? kInval
                           : cst->Mount(req.volume(), Fid::FromMsg(req.mount_point()), req.path()));
      });

    case UnmountProc:
      return ServeMessage<UnmountRequest, StatusReply>(in, out, [&](const auto& req, auto* resp) {
        resp->set_status(cst == nullptr ? kInval : cst->Unmount(req.volume()));
      });

    case SnapshotCreateProc:
      return ServeMessage<SnapshotCreateRequest, SnapshotReply>(
          in, out, [&](const auto& req, auto* resp) {
            if (cst == nullptr) {
              resp->set_status(kInval);
              return;
            }
            SnapshotRecord r;
            int rc = cst->SnapshotCreate(req.volume_id(), req.name(), req.verifier(), &r);
            resp->set_status(rc);
            // kExist carries a record too, the one that already has the name, so the caller can
            // compare its verifier and see whether it is complete.
            if (rc == kOk || rc == kExist) SnapshotToMsg(r, resp->mutable_snapshot());
          });

    case SnapshotFinishProc:
      return ServeMessage<SnapshotFinishRequest, StatusReply>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(cst == nullptr ? kInval : cst->SnapshotFinish(req.id()));
          });

    case ListSnapshotsProc:
      // Listing needs no arguments, so the request type of InfoProc serves here and its content
      // isn't read.
      return ServeMessage<InfoRequest, ListSnapshotsReply>(in, out, [&](const auto&, auto* resp) {
        resp->set_status(cst == nullptr ? kInval : kOk);
        if (cst == nullptr) return;
        for (const auto& r : cst->Snapshots()) SnapshotToMsg(r, resp->add_snapshots());
      });

    case MakeEntriesProc:
      return ServeMessage<MakeEntriesRequest, MakeEntriesReply>(in, out,
                                                                [&](const auto& req, auto* resp) {
                                                                  if (fst == nullptr) {
                                                                    resp->set_status(kInval);
                                                                    return;
                                                                  }
                                                                  // The status is left to MakeEntries on this path, as
                                                                  // nothing after it sets one.
                                                                  MakeEntries(fst, req, resp);
                                                                });
    case TableSplitProc:
      return ServeMessage<TableSplitRequest, TableSplitReply>(
          in, out, [&](const auto& req, auto* resp) {
            // Both parts are needed: the file server state allocates the new tablet's fid and the
            // table service does the split.
            if (t_.table_service == nullptr || fst == nullptr) {
              resp->set_status(kInval);
              return;
            }
            Fid table = Fid::FromMsg(req.table_fid()), tablet;
            int rc = fst->AllocateTablet(table, &tablet);
            // The split needs the new fid, so allocation comes first and its failure skips the
            // split. The fid is put in the reply only when both steps worked.
            if (rc == kOk) rc = t_.table_service->tables()->SplitTablet(table, req.key(), tablet);
            resp->set_status(rc);
            if (rc == kOk) tablet.ToMsg(resp->mutable_tablet_fid());
          });

    case TablePartitionsProc:
      return ServeMessage<TablePartitionsRequest, StatusReply>(
          in, out, [&](const auto& req, auto* resp) {
            if (t_.table_service == nullptr) {
              resp->set_status(kInval);
              return;
            }
            std::vector<std::string> keys(req.partition_start_keys().begin(),
                                          req.partition_start_keys().end());
            resp->set_status(
                t_.table_service->tables()->SetPartitionKeys(Fid::FromMsg(req.tablet_fid()), keys));
          });

    case TableDumpProc:
      return ServeMessage<TableDumpRequest, TableDumpReply>(
          in, out, [&](const auto& req, auto* resp) {
            if (t_.table_service == nullptr) {
              resp->set_status(kInval);
              return;
            }
            TableState* ts = t_.table_service->tables();
            const Fid table = Fid::FromMsg(req.table_fid());
            std::vector<RowRead> rows;
            std::vector<TabletInfo> tablets;
            TableSchema schema;
            // The three reads are chained through rc, and nothing but the status is written until
            // all have succeeded, so a failed dump carries no partial rows.
            int rc = ts->Dump(table, &rows);
            // The empty key starts the look-up at the front of the table, and 1u << 20 allows up
            // to 1048576 tablets in the answer.
            if (rc == kOk) rc = ts->LookupTablets(table, std::string(), 1u << 20, &tablets);
            if (rc == kOk) rc = ts->Schema(table, &schema);
            resp->set_status(rc);
            if (rc != kOk) return;
            resp->set_schema_version(schema.version);
            for (const RowRead& r : rows) {
              TableRowMsg* m = resp->add_rows();
              m->set_key(r.key);
              for (const FamilyRead& f : r.families) {
                for (const MutColumn& c : f.columns) {
                  // Rows are flattened to one cell per element, repeating the family id and
                  // qualifier: a column with two elements gives two cells that differ in
                  // timestamp, type or value.
                  for (const MutElement& e : c.elements) {
                    TableCellMsg* cm = m->add_cells();
                    cm->set_family_id(f.id);
                    cm->set_qualifier(c.qualifier);
                    cm->set_timestamp(e.ts);
                    cm->set_type(e.type);
                    if (e.type == kMutNumbers) {
                      std::string v;
                      // Writes each number low byte first, the order in which StoreRows reads
                      // them: 513 becomes 01 02 00 00. A dumped cell of this type can thus be
                      // stored again with the same numbers.
                      for (uint32_t x : e.numbers)
                        for (int k = 0; k < 4; ++k) v.push_back(static_cast<char>(x >> (8 * k)));
                      cm->set_value(v);
                    } else {
                      cm->set_value(e.value);
                    }
                  }
                }
              }
            }
            for (const TabletInfo& t : tablets) {
              TableTabletMsg* m = resp->add_tablets();
              t.fid.ToMsg(m->mutable_tablet_fid());
              m->set_start_key(t.start);
              m->set_end_key(t.end);
            }
          });

    case TableFillProc:
      return ServeMessage<TableFillRequest, StatusReply>(in, out, [&](const auto& req, auto* resp) {
        // The null test comes first because tables() is called through the pointer; FillTable's
        // result becomes the status as it is.
        resp->set_status(t_.table_service == nullptr ? kInval
                                                     : FillTable(t_.table_service->tables(), req));
      });

    case TableStoreRowsProc:
      return ServeMessage<TableStoreRowsRequest, StatusReply>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(
                t_.table_service == nullptr ? kInval : StoreRows(t_.table_service->tables(), req));
          });

    case ShutdownProc:
      return ServeMessage<ShutdownRequest, StatusReply>(in, out, [&](const auto&, auto* resp) {
        // The status is set before the hook runs, so the reply is already filled in when the
        // process is asked to end. Without a hook the answer is still kOk and nothing is stopped.
        resp->set_status(kOk);
        if (t_.shutdown) t_.shutdown();
      });

    default:
      return false;
  }
}

}  // namespace minicluster
}  // namespace vorn
