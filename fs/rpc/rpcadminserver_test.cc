/*
 * Pins down the wire format of the administration messages, so that a schema change that would
 * break existing peers fails here. The cases build messages and compare their bytes, enum values,
 * required fields and full type names with fixed expectations through the shared wire test
 * helpers. No server or connection is involved.
 */
#include "fs/rpc/rpcadminserver.pb.h"

#include <gtest/gtest.h>

#include "testing/testutil/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

TEST(RpcAdminSchema, Encodings) {
  CheckEncodings({
      {"read-only trace request",
       [] {
         RpcTraceRequest r;
         // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten varint
         // bytes after the tag 08.
         r.set_trace_level(-1);
         return Wire(r);
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"trace request without level", [] { return Wire(RpcTraceRequest()); }, ""},
      {"trace response",
       [] {
         RpcTraceResponse r;
         // 0x4005 is split into 7-bit groups, lowest first: 5, 0 and 1, giving 85 80 01. Status
         // comes first in the bytes because its field number is lower, although it is set second
         // here.
         r.set_trace_level(0x4005);
         r.set_status(0);
         return Wire(r);
       },
       "08 00 10 85 80 01"},
      {"connection: binding id is fixed64, address a negative int32",
       [] {
         RpcConnectionInfo c;
         // A fixed64 is sent as eight bytes, lowest first, so this value appears as 08 down to 01
         // after the tag 09.
         c.set_binding_id(0x0102030405060708ull);
         c.set_ip(static_cast<int32_t>(0xC0A80007u));
         c.set_port(5660);
         c.set_sock(-1);
         c.set_conn_state(6);
         return Wire(c);
       },
       "09 08 07 06 05 04 03 02 01 10 87 80 A0 85 FC FF FF FF FF 01 18 9C 2C "
       "20 FF FF FF FF FF FF FF FF FF 01 28 06"},
      {"connection flags",
       [] {
         RpcConnectionInfo c;
         // Flags set to false still appear on the wire, as 40 00 and 50 00, because explicitly set
         // fields are encoded even when they hold the default.
         c.set_spare_flag(false);
         c.set_write_pending(true);
         c.set_onc(false);
         c.set_anon(true);
         c.set_outgoing(true);
         return Wire(c);
       },
       "30 01 38 01 40 00 48 01 50 00"},
      {"query request",
       [] {
         QueryBindingsRequest q;
         q.set_ip(0x0A010203);
         q.set_start_index(1000);
         return Wire(q);
       },
       "08 83 84 84 50 10 E8 07"},
      {"query response page",
       [] {
         QueryBindingsResponse r;
         r.set_has_more(true);
         r.set_next_index(1000);
         r.add_connections()->set_sock(3);
         // An entry with no fields set still counts as an element: it is encoded as 12 00, a tag
         // and length zero.
         r.add_connections();
         r.set_status(0);
         return Wire(r);
       },
       "08 00 12 02 20 03 12 00 18 E8 07 20 01"},
      {"remove request and response",
       [] {
         RemoveBindingRequest q;
         q.set_ip(0x0A010203);
         RemoveBindingResponse r;
         r.set_status(2);
         return Wire(q) + Wire(r);
       },
       "08 83 84 84 50 08 02"},
  });
}

TEST(RpcAdminSchema, ProcedureValueSet) {
  CheckEnums({{"RpcAdminProc",
               RpcAdminProc_IsValid,
               [](int v) { return RpcAdminProc_Name(v); },
               {{1, "RpcTraceProc"}, {2, "QueryBindingsProc"}, {3, "RemoveBindingProc"}}}});
}

// Presence is what matters, not the value: an ip explicitly set to 0 satisfies the required field,
// while an empty message does not.
TEST(RpcAdminSchema, OnlyTheAddressToRemoveIsRequired) {
  CheckInit({
      {"remove request without ip", [] { return std::string(); }, Make<RemoveBindingRequest>(),
       false},
      {"remove request with ip 0",
       [] {
         RemoveBindingRequest q;
         q.set_ip(0);
         return Wire(q);
       },
       Make<RemoveBindingRequest>(), true},
      {"empty trace request", [] { return std::string(); }, Make<RpcTraceRequest>(), true},
      {"empty query request", [] { return std::string(); }, Make<QueryBindingsRequest>(), true},
      {"query response with entries",
       [] {
         QueryBindingsResponse r;
         r.add_connections();
         return Wire(r);
       },
       Make<QueryBindingsResponse>(), true},
  });
}

TEST(RpcAdminSchema, TypeNames) {
  CheckTypeNames({{&RpcTraceRequest::default_instance(), "vorn.fs.RpcTraceRequest"},
                  {&RpcConnectionInfo::default_instance(), "vorn.fs.RpcConnectionInfo"},
                  {&RemoveBindingResponse::default_instance(), "vorn.fs.RemoveBindingResponse"}});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
