package com.vorn.fs.jni;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.sun.security.auth.module.UnixSystem;
import com.vorn.harness.MiniClusterProcess;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * mkdirs, remove, rename, symbolic links, getattr, setattr, readdirplus and readlink on the
 * clusters NamespaceNativesTest starts; each test works below a directory of its own. Run in a
 * child JVM.
 */
class NamespaceScenarios {
  static final String OTHER_PORT_ENV = "VORN_TEST_OTHER_CLDB_PORT";
  static final String CLIENT_OBJECT = "client-object";
  static final int COMPRESS = 0x40;
  static final int CHUNK = 0x80;
  static final int MODE = 0x10;
  /** Entries of the directory /big. */
  static final int BIG = 3000;

  static final UnixSystem SELF = new UnixSystem();
  static long client;
  static long otherClient;
  /** A client whose OpenClient object is not a String. */
  static long plainObjectClient;

  @BeforeAll
  static void open() {
    assertEquals(0, VornClient.init(0, null, false, false, 2, null, 0, 0, 0, 0, 0, 0, 0));
    long[] cldbs =
        MiniClusterProcess.cldbs(
            Integer.parseInt(System.getenv(MiniClusterProcess.CLDB_PORT_ENV)));
    client = VornClient.OpenClient("minicluster", cldbs, CLIENT_OBJECT, false);
    assertNotEquals(0, client);
    plainObjectClient = VornClient.OpenClient("minicluster", cldbs, new Object(), false);
    assertNotEquals(0, plainObjectClient);
    otherClient =
        VornClient.OpenClient(
            "other",
            MiniClusterProcess.cldbs(Integer.parseInt(System.getenv(OTHER_PORT_ENV))),
            null,
            false);
    assertNotEquals(0, otherClient);
  }

  @AfterAll
  static void close() {
    VornClient.CloseClient(client);
    VornClient.CloseClient(plainObjectClient);
    VornClient.CloseClient(otherClient);
  }

  static int mkdirs(String path, boolean parents, ErrorHolder h) {
    return VornClient.mkdirs(client, path, 0, 0755, false, 0, h, true, parents, null);
  }

  static void mkdirs(String path) {
    ErrorHolder h = new ErrorHolder();
    assertEquals(0, mkdirs(path, true, h), path);
    assertEquals(0, h.error);
  }

  static JNIFileStatus stat(String path) {
    ErrorHolder h = new ErrorHolder();
    JNIFileStatus st = VornClient.getattr(client, path, false, null, h, null);
    assertNotNull(st, path + ": " + h.error);
    assertEquals(0, h.error);
    return st;
  }

  static int statError(String path) {
    ErrorHolder h = new ErrorHolder();
    assertNull(VornClient.getattr(client, path, false, null, h, null));
    return h.error;
  }

  static String fidText(JNIFileStatus st) {
    return Integer.toUnsignedString(st.cid)
        + "."
        + Integer.toUnsignedString(st.cinum)
        + "."
        + Integer.toUnsignedString(st.uniq);
  }

  static void symlink(String target, String link, boolean parents) {
    ErrorHolder h = new ErrorHolder();
    VornClient.createSymlink(client, target, link, parents, 0, 0777, 0, h, null);
    assertEquals(0, h.error, link);
  }

  static JNIFileStatus[] list(long c, String path, boolean qualify, String alt, ErrorHolder h) {
    return VornClient.readdirplus(c, path, false, qualify, false, alt, h, null);
  }

  static List<String> names(JNIFileStatus[] list) {
    return Arrays.stream(list).map(s -> s.path).sorted().collect(Collectors.toList());
  }

  @Test
  void mkdirsReportsTheFidAndMissingParents() {
    ErrorHolder h = new ErrorHolder();
    assertEquals(0, mkdirs("/mk/a/b", true, h));
    assertEquals(fidText(stat("/mk/a/b")), h.fid);
    // An existing directory counts as made.
    h.reset();
    assertEquals(0, mkdirs("/mk/a/b", false, h));
    assertEquals(fidText(stat("/mk/a/b")), h.fid);
    // A success writes the fid and leaves "error" as the caller set it.
    h.reset();
    h.error = 77;
    assertEquals(0, mkdirs("/mk/a/c", false, h));
    assertEquals(77, h.error);
    assertEquals(fidText(stat("/mk/a/c")), h.fid);
    assertNull(h.trailpath);
    h.reset();
    assertEquals(2, mkdirs("/mk/none/c", false, h));
    assertEquals(2, h.error);
    assertEquals(2, statError("/mk/none"));
  }

  @Test
  void fileStatusPositions() {
    mkdirs("/st/d");
    JNIFileStatus d = stat("/st/d");
    assertTrue(d.isDir);
    assertFalse(d.isTable);
    assertEquals(0755, d.mode & 07777);
    assertEquals(SELF.getUsername(), d.owner);
    assertNotNull(d.group);
    assertEquals(CLIENT_OBJECT, d.alternate);
    assertNull(d.linkTarget);
    assertEquals("/st/d", d.path);
    assertTrue(d.mtimeMs > 1_600_000_000_000L, "" + d.mtimeMs);
    assertTrue(d.atimeMs > 1_600_000_000_000L, "" + d.atimeMs);
    // New objects inherit the root's chunk size and compression.
    assertEquals(128 * 1024, d.chunkSize);
    assertTrue(d.compressed);
    assertEquals("lz4", d.compression);
    assertNotEquals(0, d.cid);
    assertNull(d.volLinkVolume);
    assertEquals(0, d.volLinkCid | d.volLinkCinum | d.volLinkUniq | d.volLinkType);
    assertFalse(d.wireEncrypted);

    JNIFileStatus f = stat("/files/f");
    assertFalse(f.isDir);
    assertEquals(0, f.size);
    assertNotEquals(fidText(d), fidText(f));

    // Qualified: the prefix ends with '/' and the path begins with one.
    ErrorHolder h = new ErrorHolder();
    JNIFileStatus q = VornClient.getattr(client, "/st/d", true, "alt", h, null);
    assertEquals("/vorn/minicluster//st/d", q.path);
    assertEquals("alt", q.alternate);
    // An empty alternate falls back to the client object; an object that is
    // no String stays out of the String slot.
    assertEquals(CLIENT_OBJECT, VornClient.getattr(client, "/st/d", false, "", h, null).alternate);
    assertNull(VornClient.getattr(plainObjectClient, "/st/d", false, null, h, null).alternate);
    assertEquals(0, h.error);

    symlink("/st/d", "/st/l", false);
    JNIFileStatus l = stat("/st/l");
    assertFalse(l.isDir);
    assertEquals("/st/d", l.linkTarget);
    assertNotEquals(fidText(d), fidText(l));

    JNIFileStatus v = stat("/v2");
    assertEquals("vol2", v.volLinkVolume);
    assertEquals(1, v.volLinkType);
    assertNotEquals(0, v.volLinkCid);
  }

  @Test
  void setattrByPathAndByFid() {
    mkdirs("/sa/d");
    ErrorHolder h = new ErrorHolder();
    assertEquals(
        0,
        VornClient.setattr(
            client, "/sa/d", MODE, null, null, 0, 0, 0700, (short) 0, false, null, 0, false, h,
            null));
    assertEquals(0700, stat("/sa/d").mode & 07777);

    long t = 1_000_000_000_000L;
    assertEquals(
        0,
        VornClient.setattr(
            client, "/sa/d", 0x4 | 0x8, null, null, t, t + 1000, -1, (short) 0, false, null, 0,
            false, h, null));
    assertEquals(t, stat("/sa/d").mtimeMs);
    assertEquals(t + 1000, stat("/sa/d").atimeMs);

    assertEquals(
        0,
        VornClient.setattr(
            client, "/sa/d", 0x1 | 0x200, SELF.getUsername(), null, 0, 0, -1, (short) 0,
            false, "zlib", 0, false, h, null));
    assertEquals("zlib", stat("/sa/d").compression);
    assertEquals(0, h.error);

    // By fid text: no path look-up at all.
    String fid = fidText(stat("/sa/d"));
    assertEquals(
        0,
        VornClient.setattr(
            client, fid, 0x400 | MODE, null, null, 0, 0, 0750, (short) 0, false, null, 0, false,
            h, null));
    assertEquals(0750, stat("/sa/d").mode & 07777);

    // Refusals before anything is sent.
    Object[][] bad = {
      {"1.2", 0x400 | MODE, null, null, 0700, 22},
      {"/sa/d", 0x200, null, "zstd", -1, -1},
      {"/sa/d", 0x1, "no-such-user-vorn", null, -1, 22},
      {"/sa/d", MODE, null, null, -1, 22},
      {"/sa/none", MODE, null, null, 0700, 2},
    };
    for (Object[] b : bad) {
      h.reset();
      int rc =
          VornClient.setattr(
              client, (String) b[0], (int) b[1], (String) b[2], null, 0, 0, (int) b[4],
              (short) 0, false, (String) b[3], 0, false, h, null);
      assertEquals((int) b[5], rc, Arrays.toString(b));
    }
    assertEquals(0750, stat("/sa/d").mode & 07777);
  }

  @Test
  void setattrFollowsAFinalLinkOnlyForTheMode() {
    mkdirs("/sl/d");
    symlink("/sl/d", "/sl/l", false);
    ErrorHolder h = new ErrorHolder();
    assertEquals(
        0,
        VornClient.setattr(
            client, "/sl/l", MODE, null, null, 0, 0, 0711, (short) 0, false, null, 0, false, h,
            null));
    assertEquals(0711, stat("/sl/d").mode & 07777);
    long t = 1_100_000_000_000L;
    assertEquals(
        0,
        VornClient.setattr(
            client, "/sl/l", 0x4, null, null, t, 0, -1, (short) 0, false, null, 0, false, h,
            null));
    assertEquals(t, stat("/sl/l").mtimeMs);
    assertNotEquals(t, stat("/sl/d").mtimeMs);
  }

  @Test
  void listingsWithAttributes() {
    mkdirs("/ls/empty");
    mkdirs("/ls/sub");
    symlink("/ls/sub", "/ls/link", false);
    ErrorHolder h = new ErrorHolder();
    JNIFileStatus[] list = list(client, "/ls", false, null, h);
    assertEquals(0, h.error);
    assertEquals(List.of("/ls/empty", "/ls/link", "/ls/sub"), names(list));
    for (JNIFileStatus s : list) {
      assertEquals(CLIENT_OBJECT, s.alternate);
      assertEquals(s.path.endsWith("link") ? "/ls/sub" : null, s.linkTarget, s.path);
      assertEquals(!s.path.endsWith("link"), s.isDir, s.path);
      assertEquals(fidText(stat(s.path)), fidText(s));
      // Names looked up once per listing read as a single status's do.
      assertEquals(stat(s.path).owner, s.owner, s.path);
      assertEquals(stat(s.path).group, s.group, s.path);
    }
    // A trailing '/' is not doubled; qualified paths carry the prefix.
    JNIFileStatus[] q = list(client, "/ls/", true, "a", h);
    assertEquals(
        List.of(
            "/vorn/minicluster//ls/empty",
            "/vorn/minicluster//ls/link",
            "/vorn/minicluster//ls/sub"),
        names(q));
    assertEquals("a", q[0].alternate);

    assertEquals(0, list(client, "/ls/empty", false, null, h).length);
    String byFid = "/.vorn::fid::" + fidText(stat("/ls"));
    assertEquals(
        names(list).stream().map(p -> p.replace("/ls/", byFid + "/")).collect(Collectors.toList()),
        names(list(client, byFid, false, null, h)));

    JNIFileStatus[] root = list(client, "/", false, null, h);
    assertTrue(
        names(root).containsAll(List.of("/ls", "/files", "/away", "/v2")), names(root).toString());
    assertEquals(0, h.error);

    // With volume-link details the link "v2" carries where it leads.
    JNIFileStatus v2 = null;
    for (JNIFileStatus s : VornClient.readdirplus(client, "/", true, false, false, null, h, null)) {
      if (s.path.equals("/v2")) v2 = s;
    }
    assertNotNull(v2);
    assertEquals("vol2", v2.volLinkVolume);
    assertEquals(1, v2.volLinkType);
    assertNotEquals(0, v2.volLinkCid);

    assertNull(list(client, "/ls/none", false, null, h));
    assertEquals(2, h.error);
  }

  @Test
  void renameIntoADirectoryAndToANewName() {
    mkdirs("/rn/a/x");
    mkdirs("/rn/b");
    ErrorHolder h = new ErrorHolder();
    String fid = fidText(stat("/rn/a/x"));
    assertEquals(0, VornClient.rename(client, "/rn/a/x", "/rn/b", h, null));
    assertEquals(fid, fidText(stat("/rn/b/x")));
    assertEquals(2, statError("/rn/a/x"));
    assertEquals(0, VornClient.rename(client, "/rn/b/x", "/rn/y", h, null));
    assertEquals(fid, fidText(stat("/rn/y")));
    assertEquals(2, VornClient.rename(client, "/rn/none", "/rn/z", h, null));
    assertEquals(2, h.error);
  }

  @Test
  void trailingSlashesNameThePathWithoutThem() {
    // As the C API reads such a path: the entry before the slashes, never
    // an empty name inside it.
    ErrorHolder h = new ErrorHolder();
    assertEquals(0, mkdirs("/tsl/a//", true, h));
    assertTrue(stat("/tsl/a").isDir);
    assertEquals(fidText(stat("/tsl/a")), h.fid);
    assertEquals(fidText(stat("/tsl/a")), fidText(stat("/tsl/a/")));
    String fid = fidText(stat("/tsl/a"));
    h.reset();
    assertEquals(0, VornClient.rename(client, "/tsl/a/", "/tsl/b/", h, null));
    assertEquals(fid, fidText(stat("/tsl/b")));
    assertEquals(2, statError("/tsl/a"));
    symlink("/tsl/b", "/tsl/l/", false);
    assertEquals("/tsl/b", VornClient.readlink(client, "/tsl/l", h));
    h.reset();
    assertEquals(0, VornClient.remove(client, "/tsl/b/", false, h, null));
    assertEquals(2, statError("/tsl/b"));
    assertEquals(22, VornClient.remove(client, "///", true, h, null), "the root, however spelt");
  }

  @Test
  void removeFilesLinksAndTrees() {
    mkdirs("/rm/tree/a/b");
    mkdirs("/rm/target");
    symlink("/rm/target", "/rm/link", false);
    ErrorHolder h = new ErrorHolder();
    int rc = VornClient.remove(client, "/rm/tree", false, h, null);
    assertEquals(39, rc);
    assertEquals(39, h.error);
    h.reset();
    assertEquals(0, VornClient.remove(client, "/rm/tree", true, h, null));
    assertEquals(0, h.error);
    assertEquals(2, statError("/rm/tree"));
    // A link goes, what it names stays.
    assertEquals(0, VornClient.remove(client, "/rm/link", true, h, null));
    assertEquals(2, statError("/rm/link"));
    assertTrue(stat("/rm/target").isDir);
    assertEquals(2, VornClient.remove(client, "/rm/none", false, h, null));
    assertEquals(22, VornClient.remove(client, "/", true, h, null));
    assertTrue(stat("/rm/target").isDir);
  }

  @Test
  void symbolicLinksAndReadlink() {
    symlink("/anywhere/at/all", "/sym/new/l", true);
    ErrorHolder h = new ErrorHolder();
    assertEquals("/anywhere/at/all", VornClient.readlink(client, "/sym/new/l", h));
    assertNull(VornClient.readlink(client, "/sym/none", h));
    assertEquals(2, h.error);
    h.reset();
    VornClient.createSymlink(client, "/t", "/sym/missing/l", false, 0, 0777, 0, h, null);
    assertEquals(2, h.error);
  }

  @Test
  void pathsIntoAnotherClusterEndWithItsTrail() {
    ErrorHolder h = new ErrorHolder();
    assertEquals(136, mkdirs("/away/sub", false, h));
    assertEquals(136, h.error);
    assertEquals("/vorn/other/data/sub", h.trailpath);
    h.reset();
    assertNull(VornClient.getattr(client, "/away/x/y", false, null, h, null));
    assertEquals(136, h.error);
    assertEquals("/vorn/other/data/x/y", h.trailpath);
    h.reset();
    VornClient.createSymlink(client, "/t", "/away/l", false, 0, 0777, 0, h, null);
    assertEquals(136, h.error);
    assertEquals("/vorn/other/data/l", h.trailpath);
    // The rest of the path is the other cluster's.
    h.reset();
    assertEquals(
        0, VornClient.mkdirs(otherClient, "/data/sub", 0, 0755, false, 0, h, false, false, null));
    JNIFileStatus st = VornClient.getattr(otherClient, "/data/sub", false, null, h, null);
    assertNotNull(st);
    assertTrue(st.isDir);
  }

  @Test
  void badArgumentsAreRefusedBeforeAnyRequest() {
    ErrorHolder h = new ErrorHolder();
    String longPath = "/" + "x".repeat(5000);
    Object[][] cases = {
      {client, null, 22},
      {client, "", 22},
      {client, "no-slash", 22},
      {client, longPath, 36},
      {0L, "/bad", 22},
      {12345L, "/bad", 22},
    };
    for (Object[] c : cases) {
      String what =
          Arrays.toString(new Object[] {c[0], c[1] == null ? null : ((String) c[1]).length()});
      h.reset();
      assertEquals((int) c[2], mkdirs2((long) c[0], (String) c[1], h), what);
      assertEquals((int) c[2], h.error, what);
      h.reset();
      assertNull(VornClient.getattr((long) c[0], (String) c[1], false, null, h, null), what);
      assertEquals((int) c[2], h.error, what);
      h.reset();
      assertNull(list((long) c[0], (String) c[1], false, null, h), what);
      assertEquals((int) c[2], h.error, what);
      h.reset();
      int rm = VornClient.remove((long) c[0], (String) c[1], false, h, null);
      assertEquals(c[1] == null ? -1 : (int) c[2], rm, what);
    }
    // A closed handle is refused the same way.
    long closed =
        VornClient.OpenClient(
            "minicluster",
            MiniClusterProcess.cldbs(
                Integer.parseInt(System.getenv(MiniClusterProcess.CLDB_PORT_ENV))),
            null,
            false);
    assertNotEquals(0, closed);
    VornClient.CloseClient(closed);
    h.reset();
    assertEquals(22, mkdirs2(closed, "/bad", h));
    // Null holders and user-info objects are fine.
    assertEquals(2, VornClient.remove(client, "/bad/none", false, null, null));
  }

  static int mkdirs2(long c, String path, ErrorHolder h) {
    return VornClient.mkdirs(c, path, 0, 0755, false, 0, h, false, true, null);
  }

  @Test
  void impersonationOnAClusterWithoutSecurityActsAsTheProcessUser() {
    VornUserInfo other = new VornUserInfo("someone", true, 4242, new int[] {4242});
    ErrorHolder h = new ErrorHolder();
    assertEquals(0, VornClient.mkdirs(client, "/imp/d", 0, 0755, false, 0, h, false, true, other));
    assertEquals(SELF.getUsername(), stat("/imp/d").owner);
    // The thread stays as it was left: the process user.
    VornUserInfo info = new VornUserInfo("x", false, -1, null);
    assertEquals(0, VornClient.GetUserInfo(info));
    assertEquals((int) SELF.getUid(), info.GetUserID());
    assertArrayEquals(new int[] {(int) SELF.getGid()}, Arrays.copyOf(info.GetGroupIDList(), 1));
  }

  static long create(String path, boolean reuse, boolean truncate, ErrorHolder h) {
    return VornClient.create(
        client, path, 0, 0644, 4096, reuse, truncate, (short) 3, 0, true, h, null);
  }

  @Test
  void createAndOpenHandOutHandles() {
    ErrorHolder h = new ErrorHolder();
    long f = create("/cr/new/f", false, false, h);
    assertNotEquals(0, f);
    assertEquals(0, h.error);
    JNIFileStatus st = stat("/cr/new/f");
    assertFalse(st.isDir);
    assertEquals(0, st.size);
    assertEquals(0644, st.mode & 07777);

    InodeAttributes a = VornClient.open(client, "/cr/new/f", 0, h, null);
    assertNotNull(a);
    assertNotEquals(f, a.filePtr, "each open is a handle of its own");
    assertEquals(
        fidText(st),
        Integer.toUnsignedString(a.cid)
            + "."
            + Integer.toUnsignedString(a.cinum)
            + "."
            + Integer.toUnsignedString(a.uniq));
    assertEquals(st.chunkSize, a.chunksize);
    assertEquals(st.compressed, a.compress);

    // An existing file: refused, reused, or cut to size 0 (error 17 beside the handle).
    JNIFileStatus data = stat("/road/data");
    assertTrue(data.size > 0, "" + data.size);
    InodeAttributes before = VornClient.open(client, "/road/data", 1, h, null);
    assertEquals(data.size, before.filesize);
    h.reset();
    assertEquals(0, create("/road/data", false, false, h));
    assertEquals(17, h.error);
    h.reset();
    long reused = create("/road/data", true, false, h);
    assertNotEquals(0, reused);
    assertNotEquals(before.filePtr, reused, "each open is a handle of its own");
    assertEquals(17, h.error);
    assertEquals(data.size, stat("/road/data").size);
    h.reset();
    long cut = create("/road/data", false, true, h);
    assertNotEquals(0, cut);
    assertNotEquals(before.filePtr, cut, "each open is a handle of its own");
    assertEquals(17, h.error);
    assertEquals(0, stat("/road/data").size);
    assertEquals(fidText(data), fidText(stat("/road/data")));

    // A directory is never handed out.
    mkdirs("/cr/dir");
    h.reset();
    assertEquals(0, create("/cr/dir", true, true, h));
    assertEquals(17, h.error);
    h.reset();
    assertNull(VornClient.open(client, "/cr/dir", 0, h, null));
    assertEquals(21, h.error, "EISDIR says why");
    h.reset();
    assertNull(VornClient.open(client, "/cr/none", 0, h, null));
    assertEquals(2, h.error);
    h.reset();
    assertEquals(
        0,
        VornClient.create(
            client, "/cr/none/f", 0, 0644, 0, false, false, (short) 1, 0, false, h, null));
    assertEquals(2, h.error);
    h.reset();
    assertEquals(0, create("/away/f", false, false, h));
    assertEquals(136, h.error);
    assertEquals("/vorn/other/data/f", h.trailpath);
    h.reset();
    assertNull(VornClient.open(client, "/away/f", 0, h, null));
    assertEquals(136, h.error);
    assertEquals("/vorn/other/data/f", h.trailpath);

    // Read-only: no write access, not even for uid 0 (the client checks the mode bits).
    assertNotEquals(0, create("/cr/ro", false, false, h));
    assertEquals(
        0,
        VornClient.setattr(
            client, "/cr/ro", MODE, null, null, 0, 0, 0444, (short) 0, false, null, 0, false, h,
            null));
    h.reset();
    assertNull(VornClient.open(client, "/cr/ro", 1, h, null));
    assertEquals(13, h.error);

    h.reset();
    assertEquals(
        0,
        VornClient.create(12345L, "/cr/x", 0, 0644, 0, false, false, (short) 1, 0, true, h, null));
    assertEquals(22, h.error);
    assertNull(VornClient.open(client, null, 0, h, null));
  }

  @Test
  void aLargeListingKeepsItsLocalReferencesFew() {
    // -Xcheck:jni complains when a native holds more local references than
    // it asked for; the parent fails on any complaint.
    ErrorHolder h = new ErrorHolder();
    JNIFileStatus[] list = list(client, "/big", true, null, h);
    assertEquals(0, h.error);
    assertEquals(BIG, list.length);
    assertEquals(BIG, names(list).stream().distinct().count());
    for (JNIFileStatus s : list) {
      assertTrue(s.path.startsWith("/vorn/minicluster//big/f"), s.path);
      assertEquals(SELF.getUsername(), s.owner);
    }
  }
}
