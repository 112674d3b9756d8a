package com.vorn.fs.jni;

import com.vorn.harness.MiniClusterProcess;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.function.LongConsumer;

/**
 * Calls each native that takes a client handle {@link #CALLS} times on a client of its own that
 * was opened on the mini cluster and closed, then each table native on a live client with a table
 * handle that names nothing, and prints "native NAME KIND HANDLE" before each, so that {@link
 * HandleSafetyTest} can count what each refusal traced. Run as the main class of a child JVM with
 * the cluster's environment.
 */
final class ClosedClientProbe {
  static final int CALLS = 100;
  /** A table, scanner or loader handle: the client is refused before it is looked at. */
  static final long OTHER = 1;

  private ClosedClientProbe() {}

  static Map<String, LongConsumer> natives() {
    ErrorHolder h = new ErrorHolder();
    // A key (key_u32 1) and a fid (1.2.3) as the key-value natives parse them.
    byte[] key = {0x10, 1};
    byte[] fid = {0x08, 1, 0x10, 2, 0x18, 3};
    Map<String, LongConsumer> m = new LinkedHashMap<>();
    m.put("mkdirs", c -> VornClient.mkdirs(c, "/d", 0, 0755, false, 0, h, false, true, null));
    m.put("create", c -> VornClient.create(c, "/f", 0, 0644, 0, false, false, (short) 1, 0, true, h, null));
    m.put("open", c -> VornClient.open(c, "/f", 0, h, null));
    m.put("remove", c -> VornClient.remove(c, "/f", false, h, null));
    m.put("rename", c -> VornClient.rename(c, "/f", "/g", h, null));
    m.put("createsymlink", c -> VornClient.createSymlink(c, "/f", "/l", false, 0, 0777, 0, h, null));
    m.put("getattr", c -> VornClient.getattr(c, "/f", false, null, h, null));
    m.put("setattr", c -> VornClient.setattr(
        c, "/f", 0, null, null, 0, 0, 0644, (short) 1, false, null, 0, false, h, null));
    m.put("readdirplus", c -> VornClient.readdirplus(c, "/", false, false, false, null, h, null));
    m.put("readlink", c -> VornClient.readlink(c, "/l", h));
    m.put("readRPC", c -> VornClient.readRPC(c, OTHER, new Page[0], 0, null, null, null, null, h, null));
    m.put("writeRPC", c -> VornClient.writeRPC(c, OTHER, new Page[0], 0, false, null));
    m.put("flushJniBuffers", c -> VornClient.flushJniBuffers(c, OTHER, 0));
    m.put("adviseFile", c -> VornClient.adviseFile(c, OTHER, 0, 0, 0));
    m.put("getAttrs", c -> VornClient.getAttrs(c, OTHER, new InodeAttributes()));
    m.put("closeFile", c -> VornClient.closeFile(c, OTHER));
    m.put("getBlockInfo", c -> VornClient.getBlockInfo(c, "/f", 0, 1, false, false, h));
    m.put("openFidWithParams", c -> VornClient.openFidWithParams(c, "1.2.3", null, 0, 0, h, null));
    m.put("openFid", c -> VornClient.openFid(c, "1.2.3", "f", null, h, null));
    m.put("createFid", c -> VornClient.createFid(c, "1.2.3", "f", 0, 0644, 0, h, null));
    m.put("mkdirsFid", c -> VornClient.mkdirsFid(c, "1.2.3", "d", 0, 0755, false, 0, h, null));
    m.put("removeFid", c -> VornClient.removeFid(c, "1.2.3", "f", h, null));
    m.put("getFidServers", c -> VornClient.getFidServers(c, 2049));
    m.put("getServerForCid", c -> VornClient.getServerForCid(c, 2049, h));
    m.put("createVolLink", c -> VornClient.createVolLink(c, "v", "/v", false, false, null));
    m.put("deleteVolLink", c -> VornClient.deleteVolLink(c, "/v", null));
    m.put("mountVolume", c -> VornClient.mountVolume(c, "v", "/v", null, null, 0755));
    m.put("unmountVolume", c -> VornClient.unmountVolume(c, "v", "/v", null, 1, 2, 3, null));
    m.put("getPathFromFid", c -> VornClient.getPathFromFid(c, null, 1, 2, 3, null));
    m.put("createSnapshot", c -> VornClient.createSnapshot(c, "v", 1, 1, "s", false, null, null));
    m.put("getContainerInfo", c -> VornClient.getContainerInfo(c, new int[] {1}, h, null));
    m.put("getZkConnectString", c -> VornClient.getZkConnectString(c, false));
    m.put("getStatus", c -> VornClient.getStatus(c));
    m.put("scanKV", c -> VornClient.scanKV(c, "/kv", null, null, 1, h));
    m.put("lookupkv", c -> VornClient.lookupkv(c, "/kv", key, h));
    m.put("scankvgivenfid", c -> VornClient.scankvgivenfid(c, fid, key, null, h));
    m.put("opentable", c -> VornClient.opentable(c, "/t", h, null));
    m.put("createtable", c -> VornClient.createtable(c, "/t", null, null, null, 0755, null, false, h, null));
    m.put("gettablets", c -> VornClient.gettablets(c, "/t", null, h, null));
    m.put("createcolumnfamily", c -> VornClient.createcolumnfamily(c, "/t", "cf", null, h, null));
    m.put("modifycolumnfamily", c -> VornClient.modifycolumnfamily(c, "/t", "cf", null, h, null));
    m.put("deletecolumnfamily", c -> VornClient.deletecolumnfamily(c, "/t", "cf", h, null));
    m.put("listcolumnfamily", c -> VornClient.listcolumnfamily(c, "/t", false, h, null));
    m.put("modifytableattr", c -> VornClient.modifytableattr(c, "/t", null, null, h, null));
    m.put("gettableattr", c -> VornClient.gettableattr(c, "/t", h, null));
    m.put("splittableregion", c -> VornClient.splittableregion(c, "1.2.3", false, h));
    m.put("packtableregion", c -> VornClient.packtableregion(c, "1.2.3", 0, h));
    m.put("mergetableregion", c -> VornClient.mergetableregion(c, "1.2.3", h));
    m.put("tabletstat", c -> VornClient.tabletstat(c, "1.2.3", h));
    for (Map.Entry<String, TableNative> e : tableNatives().entrySet()) {
      m.put(e.getKey(), c -> e.getValue().call(c, OTHER));
    }
    m.put("CloseClient", VornClient::CloseClient);
    return m;
  }

  /** A native of a table handle. */
  interface TableNative {
    void call(long client, long table);
  }

  static Map<String, TableNative> tableNatives() {
    ErrorHolder h = new ErrorHolder();
    Map<String, TableNative> n = new LinkedHashMap<>();
    n.put("PutOrDeleteRPC", (c, t) -> VornTableTools.PutOrDeleteRPC(c, t, new VornPut[0], false, false, false));
    n.put("FlushPuts", (c, t) -> VornTableTools.FlushPuts(c, t));
    n.put("GetRPC", (c, t) -> VornTableTools.GetRPC(c, t, new Object[0], false));
    n.put("FreeArena", (c, t) -> VornTableTools.FreeArena(c, t, OTHER));
    n.put("GetSchema", (c, t) -> VornTableTools.GetSchema(c, t, 0));
    n.put("GetColumnFamilyName", (c, t) -> VornTableTools.GetColumnFamilyName(c, t, 1, h));
    n.put("GetColumnFamilyId", (c, t) -> VornTableTools.GetColumnFamilyId(c, t, "cf", h));
    n.put("GetScanner", (c, t) -> VornTableTools.GetScanner(c, t, null));
    n.put("ScanNext", (c, t) -> VornTableTools.ScanNext(c, t, OTHER, 1, new VornResult[1]));
    n.put("ScannerClearOldBuffer", (c, t) -> VornTableTools.ScannerClearOldBuffer(c, t, OTHER));
    n.put("ScannerClose", (c, t) -> VornTableTools.ScannerClose(c, t, OTHER));
    n.put("IncrementRPC", (c, t) -> VornTableTools.IncrementRPC(c, t, null, false));
    n.put("CheckAndPutOrDeleteRPC", (c, t) -> VornTableTools.CheckAndPutOrDeleteRPC(
        c, t, new byte[] {1}, false, 0, null, null, null, false));
    n.put("AppendRPC", (c, t) -> VornTableTools.AppendRPC(c, t, null, false, false));
    n.put("GetBulkLoader", (c, t) -> VornTableTools.GetBulkLoader(c, t));
    n.put("BulkLoaderAppend", (c, t) -> VornTableTools.BulkLoaderAppend(c, t, OTHER, new VornPut[0]));
    n.put("BulkLoaderClose", (c, t) -> VornTableTools.BulkLoaderClose(c, t, OTHER));
    return n;
  }

  public static void main(String[] args) {
    if (VornClient.init(0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0) != 0) System.exit(2);
    long[] cldbs =
        MiniClusterProcess.cldbs(Integer.parseInt(System.getenv(MiniClusterProcess.CLDB_PORT_ENV)));
    for (Map.Entry<String, LongConsumer> e : natives().entrySet()) {
      long c = VornClient.OpenClient("minicluster", cldbs, null, false);
      if (c == 0) System.exit(3);
      VornClient.CloseClient(c);
      System.out.println("native " + e.getKey() + " client " + c);
      System.out.flush();
      for (int i = 0; i < CALLS; i++) e.getValue().accept(c);
      System.out.flush();
      System.err.flush();
    }
    // A live client and, for each table native, a table handle of its own that names nothing
    // (handles are positive).
    long c = VornClient.OpenClient("minicluster", cldbs, null, false);
    if (c == 0) System.exit(3);
    long table = -1000;
    for (Map.Entry<String, TableNative> e : tableNatives().entrySet()) {
      table--;
      System.out.println("native table:" + e.getKey() + " table " + table);
      System.out.flush();
      for (int i = 0; i < CALLS; i++) e.getValue().call(c, table);
      System.out.flush();
    }
    VornClient.CloseClient(c);
    System.out.println("native end none 0");
    System.out.flush();
  }
}
