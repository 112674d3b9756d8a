/*
 * Checks how ApplyCoreSite turns core-site.xml properties into a LibHdfsConfig, with a table of
 * cases run by one loop. Each round applies the properties to a fresh config, lets the case edit a
 * second default config into the expected one, and compares the two field by field. The cases
 * cover precedence between keys, limits, number parsing and refused values.
 */
#include "fs/client/fileclient/cc/libhdfs/config.h"

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace {

// Each case: the properties in file order, a count from hdfsSetThreads,
// and the values that must come out (others keep their defaults).
TEST(LibHdfsConfigTest, CoreSiteKeys) {
  // A case states only what differs from the defaults. threads must be set in each of them,
  // because its default is 0 while ApplyCoreSite always ends by choosing a positive count.
  struct Case {
    const char* what;
    std::vector<CoreSiteProperty> props;
    int32_t setThreads;
    std::function<void(LibHdfsConfig*)> want;
  } cases[] = {
      {"no file", {}, 0, [](LibHdfsConfig* c) { c->threads = 8; }},
      {"rpc timeout 30 is kept here, InitClientConfig applies above 30",
       {{"fs.vorn.rpc.timeout", "30"}},
       0,
       [](LibHdfsConfig* c) {
         // 30 equals kMinConfiguredRpcTimeout, and the bound is inclusive.
         c->rpcTimeout = 30;
         c->threads = 8;
       }},
      {"rpc timeout 31",
       {{"fs.vorn.rpc.timeout", "31"}},
       0,
       [](LibHdfsConfig* c) {
         c->rpcTimeout = 31;
         c->threads = 8;
       }},
      {"rpc timeout 29 ignored",
       {{"fs.vorn.rpc.timeout", "29"}},
       0,
       [](LibHdfsConfig* c) { c->threads = 8; }},
      {"threads 0 and -4 with aggregation FALSE",
       {{"fs.vorn.threads", "0"}, {"fs.vorn.threads", "-4"}, {"fs.vorn.aggregate.writes", "FALSE"}},
       0,
       [](LibHdfsConfig* c) {
         // Neither 0 nor -4 counts as a thread count, so the choice falls to the aggregation
         // switch. It is made after the loop, so the switch may stand behind the thread keys.
         c->aggregateWrites = false;
         c->threads = 32;
       }},
      {"hdfsSetThreads wins",
       {{"fs.vorn.threads", "12"}},
       5,
       [](LibHdfsConfig* c) { c->threads = 5; }},
      {"threads from the file",
       {{"fs.vorn.threads", "12"}, {"fs.vorn.threads", "14"}},
       0,
       [](LibHdfsConfig* c) { c->threads = 14; }},
      {"fs.vorn.block.size wins, first",
       {{"fs.vorn.block.size", "131072"}, {"dfs.block.size", "65536"}},
       0,
       [](LibHdfsConfig* c) {
         // 131072 is 2 * 65536. The dfs.block.size that follows finds blockSizeConfigured set and
         // is passed over.
         c->blockSize = 131072;
         c->blockSizeConfigured = true;
         c->threads = 8;
       }},
      {"fs.vorn.block.size wins, second",
       {{"dfs.block.size", "65536"}, {"FS.VORN.BLOCK.SIZE", "131072"}},
       0,
       [](LibHdfsConfig* c) {
         // Here 65536 is taken first and then replaced, since fs.vorn.block.size does not look at
         // the flag.
         c->blockSize = 131072;
         c->blockSizeConfigured = true;
         c->threads = 8;
       }},
      {"dfs.block.size alone, 128k reads as 128: no multiple of 64 KiB, ignored",
       {{"dfs.block.size", "128k"}},
       0,
       [](LibHdfsConfig* c) {
         // Parsing stops at the k, and 128 % 65536 is 128, not 0. The message quotes the text of
         // the property, not the number read from it.
         c->ignored = {"dfs.block.size 128k: not a multiple of 65536, ignored"};
         c->threads = 8;
       }},
      {"an unusable fs.vorn.block.size is as if not there",
       {{"fs.vorn.block.size", "100000"}, {"dfs.block.size", "131072"}},
       0,
       [](LibHdfsConfig* c) {
         // The refused value leaves blockSizeConfigured false; otherwise the dfs.block.size behind
         // it would be shut out.
         c->blockSize = 131072;
         c->blockSizeConfigured = true;
         c->ignored = {"fs.vorn.block.size 100000: not a multiple of 65536, ignored"};
         c->threads = 8;
       }},
      {"an unusable later value leaves the earlier one",
       {{"fs.vorn.block.size", "262144"}, {"fs.vorn.block.size", "65537"}},
       0,
       [](LibHdfsConfig* c) {
         // 65537 leaves a remainder of 1 and is refused before blockSize is touched.
         c->blockSize = 262144;
         c->blockSizeConfigured = true;
         c->ignored = {"fs.vorn.block.size 65537: not a multiple of 65536, ignored"};
         c->threads = 8;
       }},
      {"dfs.umaskmode octal with a leading 0, and it wins",
       {{"dfs.umask", "63"}, {"dfs.umaskmode", "027"}},
       0,
       [](LibHdfsConfig* c) {
         // 027 is 23 in decimal. dfs.umask sets 63 first, and dfs.umaskmode replaces it whatever
         // the flag says.
         c->umask = 027;
         c->umaskConfigured = true;
         c->threads = 8;
       }},
      {"dfs.umaskmode decimal without a leading 0, first",
       {{"dfs.umaskmode", "18"}, {"dfs.umask", "63"}},
       0,
       [](LibHdfsConfig* c) {
         // 18 is octal 022, the same as the default, so only umaskConfigured shows that the value
         // was read. That flag then keeps 63 out.
         c->umask = 18;
         c->umaskConfigured = true;
         c->threads = 8;
       }},
      {"dfs.umask decimal: 022 is 22",
       {{"dfs.umask", "022"}},
       0,
       [](LibHdfsConfig* c) {
         // The leading 0 has no meaning for dfs.umask: the result is decimal 22, which is octal
         // 026.
         c->umask = 22;
         c->umaskConfigured = true;
         c->threads = 8;
       }},
      {"switches in capitals",
       {{"FS.VORN.IO.REMOTEONLY", "TRUE"}, {"fs.vorn.disable.namecache", "True"}},
       0,
       [](LibHdfsConfig* c) {
         c->remoteOnly = true;
         c->disableNameCache = true;
         c->threads = 8;
       }},
      {"a switch once changed stays",
       {{"fs.vorn.io.remoteonly", "true"}, {"fs.vorn.io.remoteonly", "false"}},
       0,
       [](LibHdfsConfig* c) {
         // Only "true" is acted on for this key, so a later "false" does not clear it.
         c->remoteOnly = true;
         c->threads = 8;
       }},
      {"aggregation 'no' leaves it on",
       {{"fs.vorn.aggregate.writes", "no"}},
       0,
       [](LibHdfsConfig* c) { c->threads = 8; }},
      {"pool, trace, slow ops, later replaces",
       {{"fs.vorn.shmpool.size", "100"},
        {"fs.vorn.trace", "info"},
        {"fs.vorn.trace", "DEBUG"},
        {"fs.vorn.slowops.threshold", "250"},
        {"fs.vorn.slowops.threshold", "-1"}},
       0,
       [](LibHdfsConfig* c) {
         // The -1 is not above 0 and leaves 250 in place, while the second trace value replaces
         // the first with its capitals kept.
         c->pages = 100;
         c->traceLevel = "DEBUG";
         c->slowOpsThresholdMs = 250;
         c->threads = 8;
       }},
      {"numbers that do not fit 32 bits, empty values, unknown keys",
       {{"fs.vorn.shmpool.size", "99999999999"},
        {"fs.vorn.trace", ""},
        {"fs.vorn.unknown", "1"},
        {"dfs.block.size", " +196608"}},
       0,
       [](LibHdfsConfig* c) {
         // 99999999999 does not fit and reads as 0, so pages keeps its default. The blank and the
         // plus sign are skipped, and 196608 is 3 * 65536.
         c->blockSize = 196608;
         c->blockSizeConfigured = true;
         c->threads = 8;
       }},
      {"working directories in order",
       {{"fs.vorn.working.dir", "/a"}, {"fs.vorn.working.dir", "b"}},
       0,
       [](LibHdfsConfig* c) {
         // Values are collected as written; the relative "b" is not resolved here.
         c->workingDirs = {"/a", "b"};
         c->threads = 8;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, since the configured flags and the lists would otherwise carry over
    // into the next one.
    LibHdfsConfig got;
    ApplyCoreSite(c.props, c.setThreads, &got);
    LibHdfsConfig want;
    c.want(&want);
    // EXPECT rather than ASSERT lets one run show each field that differs. A field added to
    // LibHdfsConfig goes unchecked until it is compared here too.
    EXPECT_EQ(got.pages, want.pages);
    EXPECT_EQ(got.traceLevel, want.traceLevel);
    EXPECT_EQ(got.remoteOnly, want.remoteOnly);
    EXPECT_EQ(got.aggregateWrites, want.aggregateWrites);
    EXPECT_EQ(got.threads, want.threads);
    EXPECT_EQ(got.rpcTimeout, want.rpcTimeout);
    EXPECT_EQ(got.slowOpsThresholdMs, want.slowOpsThresholdMs);
    EXPECT_EQ(got.blockSize, want.blockSize);
    EXPECT_EQ(got.blockSizeConfigured, want.blockSizeConfigured);
    EXPECT_EQ(got.umask, want.umask);
    EXPECT_EQ(got.umaskConfigured, want.umaskConfigured);
    EXPECT_EQ(got.disableNameCache, want.disableNameCache);
    EXPECT_EQ(got.workingDirs, want.workingDirs);
    EXPECT_EQ(got.ignored, want.ignored);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
