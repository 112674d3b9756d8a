package com.vorn.security;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.fs.jni.RpcNative;
import com.vorn.harness.Proto;
import com.vorn.harness.RpcPeer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.util.Arrays;
import java.util.List;
import java.util.function.Function;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.function.Executable;

/**
 * The security natives. Run in a child JVM by {@link JNISecurityTest}, with the key-file key, the
 * default ticket file (absent) and a scratch directory named by the environment. The process's
 * security state is shared, so the order is fixed: the checks that need a fresh state run first.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class SecurityScenarios {
  // Key types.
  static final int USER_TICKET_KEY = 0;
  static final int SERVER_KEY = 1;
  static final int SERVER_TICKET_FILE_KEY = 2;
  static final int CROSS_CLUSTER_KEY = 3;

  // TicketAndKey and Ticket fields.
  static final int TK_ENCRYPTED_TICKET = 1;
  static final int TK_USER_KEY = 2;
  static final int TK_USER_CREDS = 3;
  static final int TK_EXPIRY = 4;
  static final int T_USER_CREDS = 1;
  static final int T_EXPIRY = 3;
  static final int T_BLACKLISTABLE = 6;
  // CredentialsMsg fields.
  static final int C_UID = 1;
  static final int C_GIDS = 2;
  static final int C_USER_NAME = 4;

  static final Path DIR = Paths.get(System.getenv("VORN_TEST_DIR"));

  static byte[] randomKey() {
    byte[] k = new byte[32];
    JNISecurity.GenerateRandomBlock(k);
    return k;
  }

  static long now() {
    return System.currentTimeMillis() / 1000;
  }

  static void assertThrowsText(String text, Executable e) {
    IllegalArgumentException x = assertThrows(IllegalArgumentException.class, e);
    assertEquals(text, x.getMessage());
  }

  /** Runs a byte-array native and returns the code it stored (0 when it stored none). */
  static int errorOf(Function<JNISecurity.MutableErr, byte[]> nativeCall) {
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    assertNull(nativeCall.apply(err));
    assertNotEquals(0, err.getValue());
    return err.getValue();
  }

  static byte[] ok(Function<JNISecurity.MutableErr, byte[]> nativeCall) {
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] out = nativeCall.apply(err);
    assertEquals(0, err.getValue());
    assertNotNull(out);
    return out;
  }

  @Test
  @Order(1)
  void defaultTicketFileAbsent() {
    assertEquals(System.getenv("VORN_TICKETFILE_LOCATION"), JNISecurity.GetUserTicketAndKeyFileLocation());
    assertEquals(
        2, errorOf(e -> JNISecurity.GetTicketAndKeyForClusterInternal(USER_TICKET_KEY, "c", e)));
  }

  @Test
  @Order(2)
  void clusterOptionsBeforeParsing() {
    assertFalse(JNISecurity.IsParsingDone());
    for (String n : CLUSTER_NATIVES) {
      Function<String, Executable> call = nativeFor(n);
      assertThrowsText("JNISecurity_" + n + ": NULL cluster name argument", call.apply(null));
      assertThrowsText("JNISecurity_" + n + ": called before Parsing Done", call.apply("c"));
    }
    assertThrowsText(
        "JNISecurity_GetClusterOption: called before Parsing Done",
        () -> JNISecurity.GetClusterOption("c", "secure"));
    assertThrowsText(
        "JNISecurity_GetClusterOption: NULL cluster name argument",
        () -> JNISecurity.GetClusterOption(null, "secure"));
    assertFalse(JNISecurity.IsParsingDone());
  }

  /** The natives that answer one question about a named cluster. */
  static final List<String> CLUSTER_NATIVES =
      List.of(
          "IsSecurityEnabled",
          "IsKerberosEnabled",
          "IsReplayDetectionDisabled",
          "GetCldbHttpsPort",
          "GetCldbPrincipal");

  static Function<String, Executable> nativeFor(String name) {
    switch (name) {
      case "IsSecurityEnabled":
        return c -> () -> JNISecurity.IsSecurityEnabled(c);
      case "IsKerberosEnabled":
        return c -> () -> JNISecurity.IsKerberosEnabled(c);
      case "IsReplayDetectionDisabled":
        return c -> () -> JNISecurity.IsReplayDetectionDisabled(c);
      case "GetCldbHttpsPort":
        return c -> () -> JNISecurity.GetCldbHttpsPort(c);
      default:
        return c -> () -> JNISecurity.GetCldbPrincipal(c);
    }
  }

  @Test
  @Order(3)
  void clusterOptions() {
    for (String[] args :
        new String[][] {{null, "secure", "true"}, {"c", null, "true"}, {"c", "secure", null}}) {
      assertThrowsText(
          "JNISecurity_SetClusterOption: NULL cluster name argument",
          () -> JNISecurity.SetClusterOption(args[0], args[1], args[2]));
    }
    assertEquals(0, JNISecurity.SetClusterOption("secure.cluster", "secure", "true"));
    assertEquals(0, JNISecurity.SetClusterOption("secure.cluster", "cldbPrincipal", "cldb/host@R"));
    assertEquals(22, JNISecurity.SetClusterOption("secure.cluster", "secure", "false"));
    assertEquals(22, JNISecurity.SetClusterOption("secure.cluster", "cldbHttpsPort", "port"));
    assertEquals(22, JNISecurity.SetClusterOption("secure.cluster", "noSuchOption", "1"));
    JNISecurity.SetParsingDone();
    assertTrue(JNISecurity.IsParsingDone());

    assertTrue(JNISecurity.IsSecurityEnabled("secure.cluster"));
    assertFalse(JNISecurity.IsSecurityEnabled("plain.cluster"));
    assertFalse(JNISecurity.IsKerberosEnabled("plain.cluster"));
    assertFalse(JNISecurity.IsReplayDetectionDisabled("plain.cluster"));
    assertEquals(7443, JNISecurity.GetCldbHttpsPort("plain.cluster"));
    assertEquals("cldb/host@R", JNISecurity.GetCldbPrincipal("secure.cluster"));
    assertEquals("", JNISecurity.GetCldbPrincipal("plain.cluster"));
    assertEquals("true", JNISecurity.GetClusterOption("secure.cluster", "secure"));
    // A cluster never configured answers the option's default.
    assertEquals("7443", JNISecurity.GetClusterOption("plain.cluster", "cldbHttpsPort"));
    assertEquals("false", JNISecurity.GetClusterOption("plain.cluster", "kerberosEnable"));
    assertNull(JNISecurity.GetClusterOption("plain.cluster", "noSuchOption"));
    // A name with no UTF-8 form is refused, never answered as another name.
    String refused = ": string holds U+0000 or an unpaired surrogate";
    for (String n : CLUSTER_NATIVES) {
      assertThrowsText("JNISecurity_" + n + refused, nativeFor(n).apply("secure\u0000.cluster"));
    }
    assertThrowsText(
        "JNISecurity_GetClusterOption" + refused,
        () -> JNISecurity.GetClusterOption("secure.cluster", "sec\ud800ure"));
    assertThrowsText(
        "JNISecurity_SetClusterOption" + refused,
        () -> JNISecurity.SetClusterOption("secure.cluster", "secure", "true\u0000"));
    assertThrowsText(
        "JNISecurity_SetKeyFileInternal" + refused,
        () -> JNISecurity.SetKeyFileInternal(1, "/no/such\u0000key"));
    assertThrowsText(
        "JNISecurity_IsSecurityEnabled: NULL cluster name argument",
        () -> JNISecurity.IsSecurityEnabled(null));
    assertThrowsText(
        "JNISecurity_GetClusterOption: NULL cluster name argument",
        () -> JNISecurity.GetClusterOption("c", null));
  }

  @Test
  @Order(4)
  void randomNumbersAndBlocks() {
    assertEquals(0, JNISecurity.Initialize());
    assertNotEquals(JNISecurity.GenerateRandomNumber(), JNISecurity.GenerateRandomNumber());
    byte[] a = randomKey();
    byte[] b = randomKey();
    assertFalse(Arrays.equals(a, b));
    JNISecurity.GenerateRandomBlock(new byte[0]);
    assertThrows(IllegalArgumentException.class, () -> JNISecurity.GenerateRandomBlock(null));
  }

  @Test
  @Order(5)
  void encryptAndDecrypt() {
    byte[] key = randomKey();
    assertEquals(0, ok(e -> JNISecurity.Encrypt(key, new byte[0], e)).length);
    byte[] one = ok(e -> JNISecurity.Encrypt(key, new byte[] {42}, e));
    assertEquals(33, one.length);
    assertArrayEquals(new byte[] {42}, ok(e -> JNISecurity.Decrypt(key, one, e)));
    assertEquals(0, ok(e -> JNISecurity.Decrypt(key, new byte[0], e)).length);

    byte[] data = new byte[100000];
    for (int i = 0; i < data.length; i++) data[i] = (byte) (i * 17);
    byte[] blob = ok(e -> JNISecurity.Encrypt(key, data, e));
    assertEquals(data.length + 32, blob.length);
    assertArrayEquals(data, ok(e -> JNISecurity.Decrypt(key, blob, e)));

    assertEquals(22, errorOf(e -> JNISecurity.Decrypt(randomKey(), one, e)));
    byte[] tampered = blob.clone();
    tampered[50] ^= 1;
    assertEquals(22, errorOf(e -> JNISecurity.Decrypt(key, tampered, e)));
    assertEquals(22, errorOf(e -> JNISecurity.Decrypt(key, new byte[20], e)));
    // A key that is not 32 bytes is refused, in both directions.
    assertEquals(22, errorOf(e -> JNISecurity.Encrypt(new byte[16], data, e)));
    assertEquals(22, errorOf(e -> JNISecurity.Decrypt(new byte[16], blob, e)));

    assertThrows(IllegalArgumentException.class, () -> JNISecurity.Encrypt(key, data, null));
    assertThrows(
        IllegalArgumentException.class,
        () -> JNISecurity.Encrypt(null, data, new JNISecurity.MutableErr()));
    assertThrows(
        IllegalArgumentException.class,
        () -> JNISecurity.Decrypt(key, null, new JNISecurity.MutableErr()));
  }

  @Test
  @Order(6)
  void hashes() throws Exception {
    MessageDigest sha = MessageDigest.getInstance("SHA-256");
    assertArrayEquals(sha.digest(new byte[0]), JNISecurity.GetHash(0, new byte[0]));
    byte[] abc = "abc".getBytes(StandardCharsets.UTF_8);
    assertArrayEquals(sha.digest(abc), JNISecurity.GetHash(0, abc));
    assertThrows(IllegalArgumentException.class, () -> JNISecurity.GetHash(1, abc));
    assertThrows(IllegalArgumentException.class, () -> JNISecurity.GetHash(0, null));
  }

  @Test
  @Order(7)
  void keys() {
    assertEquals(2, errorOf(e -> JNISecurity.GetKeyInternal(CROSS_CLUSTER_KEY, e)));
    byte[] key = randomKey();
    assertEquals(0, JNISecurity.SetKeyInternal(CROSS_CLUSTER_KEY, key));
    assertArrayEquals(key, ok(e -> JNISecurity.GetKeyInternal(CROSS_CLUSTER_KEY, e)));
    assertEquals(22, JNISecurity.SetKeyInternal(9, key));
    assertEquals(22, JNISecurity.SetKeyInternal(SERVER_KEY, new byte[16]));
    assertEquals(22, errorOf(e -> JNISecurity.GetKeyInternal(7, e)));
    assertThrows(IllegalArgumentException.class, () -> JNISecurity.SetKeyInternal(SERVER_KEY, null));
    assertThrows(IllegalArgumentException.class, () -> JNISecurity.GetKeyInternal(SERVER_KEY, null));
  }

  static byte[] ticket(int keyType, String user, int uid, int[] gids, long expiry, boolean bl) {
    return ok(
        e -> JNISecurity.GenerateTicketAndKeyInternal(keyType, user, uid, gids, expiry, 0, bl, e));
  }

  @Test
  @Order(8)
  void ticketsGenerateRenewAndDecrypt() {
    assertEquals(
        2,
        errorOf(
            e ->
                JNISecurity.GenerateTicketAndKeyInternal(
                    SERVER_KEY, "alice", 1000, new int[0], now() + 60, 0, false, e)));
    byte[] serverKey = randomKey();
    assertEquals(0, JNISecurity.SetKeyInternal(SERVER_KEY, serverKey));

    long expiry = now() + 3600;
    byte[] tk = ticket(SERVER_KEY, "alice", 1000, new int[] {10, 20}, expiry, true);
    Proto tkm = Proto.parse(tk);
    assertEquals(32, tkm.message(TK_USER_KEY).bytes(1).length);
    Proto creds = tkm.message(TK_USER_CREDS);
    assertEquals(1000, creds.number(C_UID));
    assertEquals(List.of(10L, 20L), creds.numbers(C_GIDS));
    assertEquals("alice", new String(creds.bytes(C_USER_NAME), StandardCharsets.UTF_8));
    assertEquals(expiry, tkm.number(TK_EXPIRY));

    byte[] blob = tkm.bytes(TK_ENCRYPTED_TICKET);
    Proto t = Proto.parse(ok(e -> JNISecurity.DecryptTicketInternal(blob, e)));
    assertEquals(1000, t.message(T_USER_CREDS).number(C_UID));
    assertEquals(expiry, t.number(T_EXPIRY));
    assertEquals(1, t.number(T_BLACKLISTABLE));

    byte[] renewed =
        ok(e -> JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, tk, expiry + 3600, e));
    Proto rm = Proto.parse(renewed);
    assertEquals(expiry + 3600, rm.number(TK_EXPIRY));
    assertFalse(Arrays.equals(tkm.message(TK_USER_KEY).bytes(1), rm.message(TK_USER_KEY).bytes(1)));
    Proto rt = Proto.parse(ok(e -> JNISecurity.DecryptTicketInternal(rm.bytes(TK_ENCRYPTED_TICKET), e)));
    assertEquals(1000, rt.message(T_USER_CREDS).number(C_UID));

    assertEquals(
        104,
        errorOf(e -> JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, new byte[] {(byte) 255}, 1, e)));
    assertEquals(22, errorOf(e -> JNISecurity.DecryptTicketInternal(new byte[] {1, 2, 3}, e)));
    // An expiry of 0 is refused; an expiry already past gives a ticket that
    // does not decrypt.
    assertEquals(
        22,
        errorOf(
            e ->
                JNISecurity.GenerateTicketAndKeyInternal(
                    SERVER_KEY, null, 1, new int[0], 0, 0, false, e)));
    byte[] old = ticket(SERVER_KEY, null, 1, new int[0], now() - 10, false);
    assertEquals(
        137,
        errorOf(e -> JNISecurity.DecryptTicketInternal(Proto.parse(old).bytes(TK_ENCRYPTED_TICKET), e)));

    // A ticket made with another server key decrypts once that key is installed.
    byte[] otherKey = randomKey();
    byte[] foreign =
        ok(
            e ->
                JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(
                    SERVER_KEY, otherKey, null, 5, new int[] {5}, now() + 60, 0, false, e));
    byte[] foreignBlob = Proto.parse(foreign).bytes(TK_ENCRYPTED_TICKET);
    assertEquals(22, errorOf(e -> JNISecurity.DecryptTicketInternal(foreignBlob, e)));
    assertEquals(0, JNISecurity.SetKeyInternal(SERVER_KEY, otherKey));
    assertEquals(
        5, Proto.parse(ok(e -> JNISecurity.DecryptTicketInternal(foreignBlob, e))).message(T_USER_CREDS).number(C_UID));
    assertEquals(
        22,
        errorOf(
            e ->
                JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(
                    SERVER_KEY, new byte[3], null, 5, new int[0], now() + 60, 0, false, e)));

    assertThrows(
        IllegalArgumentException.class,
        () ->
            JNISecurity.GenerateTicketAndKeyInternal(
                SERVER_KEY, null, 1, null, 1, 0, false, new JNISecurity.MutableErr()));
    assertThrows(
        IllegalArgumentException.class,
        () -> JNISecurity.GenerateTicketAndKeyInternal(SERVER_KEY, null, 1, new int[0], 1, 0, false, null));
  }

  @Test
  @Order(9)
  void blacklist() {
    assertEquals(0, JNISecurity.SetKeyInternal(SERVER_KEY, randomKey()));
    byte[] blob =
        Proto.parse(ticket(SERVER_KEY, null, 2000, new int[0], now() + 3600, true))
            .bytes(TK_ENCRYPTED_TICKET);
    byte[] notBlacklistable =
        Proto.parse(ticket(SERVER_KEY, null, 2000, new int[0], now() + 3600, false))
            .bytes(TK_ENCRYPTED_TICKET);
    long later = System.currentTimeMillis() + 5000;

    String prefix = "JNISecurity_BlacklistAndCloseConnections: ";
    assertThrowsText(
        prefix + "Number of user ids does not equal number of blacklist times passed",
        () -> JNISecurity.BlacklistAndCloseConnections(new int[] {2000, 2001}, new long[] {later, later, later}, false));
    assertThrowsText(
        prefix + "No user ids to be blacklisted.",
        () -> JNISecurity.BlacklistAndCloseConnections(new int[0], new long[] {later}, false));
    assertThrowsText(
        prefix + "No user ids to be blacklisted.",
        () -> JNISecurity.BlacklistAndCloseConnections(null, new long[] {later}, false));
    assertThrowsText(
        prefix + "No blacklisting times specified.",
        () -> JNISecurity.BlacklistAndCloseConnections(new int[] {2000}, null, false));
    assertThrowsText(
        prefix + "No user ids to be blacklisted.", () -> JNISecurity.RemoveFromBlacklist(new int[0]));
    // The refused calls changed nothing.
    ok(e -> JNISecurity.DecryptTicketInternal(blob, e));

    JNISecurity.BlacklistAndCloseConnections(new int[] {2000, 2002}, new long[] {later, later}, false);
    assertEquals(128, errorOf(e -> JNISecurity.DecryptTicketInternal(blob, e)));
    ok(e -> JNISecurity.DecryptTicketInternal(notBlacklistable, e));
    JNISecurity.RemoveFromBlacklist(new int[] {2000});
    ok(e -> JNISecurity.DecryptTicketInternal(blob, e));

    JNISecurity.BlacklistAndCloseConnections(new int[] {2000}, new long[] {later}, false);
    assertEquals(128, errorOf(e -> JNISecurity.DecryptTicketInternal(blob, e)));
    // Replacing empties the list first.
    JNISecurity.BlacklistAndCloseConnections(new int[] {2003}, new long[] {later}, true);
    ok(e -> JNISecurity.DecryptTicketInternal(blob, e));
  }

  @Test
  @Order(10)
  void keyFileText() {
    byte[] data = "some secret bytes".getBytes(StandardCharsets.UTF_8);
    byte[] text = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(data, e));
    assertEquals(((data.length + 32 + 2) / 3) * 4, text.length);
    assertArrayEquals(data, ok(e -> JNISecurity.DecodeDataFromKeyFile(text, e)));
    // Characters outside the alphabet are skipped, so the result is shorter
    // than the size the text suggests.
    byte[] withNewline = Arrays.copyOf(text, text.length + 2);
    withNewline[text.length] = '\r';
    withNewline[text.length + 1] = '\n';
    assertArrayEquals(data, ok(e -> JNISecurity.DecodeDataFromKeyFile(withNewline, e)));
    assertEquals(0, ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(new byte[0], e)).length);
    assertEquals(
        22,
        errorOf(
            e ->
                JNISecurity.DecodeDataFromKeyFile(
                    "bm90IGEgYmxvYiBhdCBhbGwgbm90IGEgYmxvYiBhdCBhbGwgISE=".getBytes(StandardCharsets.US_ASCII), e)));
    assertThrows(
        IllegalArgumentException.class, () -> JNISecurity.EncodeDataForWritingToKeyFile(data, null));
  }

  @Test
  @Order(11)
  void keyAndTicketFiles() throws Exception {
    byte[] key = randomKey();
    byte[] keyText = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(Proto.bytesMessage(1, key), e));
    Path keyFile = DIR.resolve("server.key");
    Files.write(keyFile, (new String(keyText, StandardCharsets.US_ASCII) + "\n").getBytes(StandardCharsets.US_ASCII));
    assertEquals(0, JNISecurity.SetKeyFileInternal(SERVER_TICKET_FILE_KEY, keyFile.toString()));
    assertArrayEquals(key, ok(e -> JNISecurity.GetKeyInternal(SERVER_TICKET_FILE_KEY, e)));
    assertEquals(2, JNISecurity.SetKeyFileInternal(SERVER_TICKET_FILE_KEY, DIR.resolve("none").toString()));
    Path garbage = DIR.resolve("garbage.key");
    Files.write(garbage, "not key text\n".getBytes(StandardCharsets.US_ASCII));
    assertEquals(9, JNISecurity.SetKeyFileInternal(SERVER_TICKET_FILE_KEY, garbage.toString()));
    assertThrows(IllegalArgumentException.class, () -> JNISecurity.SetKeyFileInternal(1, null));

    // A ticket file of two clusters, written as the loader reads it.
    assertEquals(0, JNISecurity.SetKeyInternal(USER_TICKET_KEY, randomKey()));
    byte[] tkA = ticket(USER_TICKET_KEY, "a", 3000, new int[] {1}, now() + 3600, false);
    byte[] tkB = ticket(USER_TICKET_KEY, "b", 3001, new int[] {2}, now() + 3600, false);
    StringBuilder file = new StringBuilder("# tickets\n");
    for (Object[] entry : new Object[][] {{"cluster.a", tkA}, {"cluster.b", tkB}}) {
      byte[] t = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile((byte[]) entry[1], e));
      file.append(entry[0]).append(' ').append(new String(t, StandardCharsets.US_ASCII)).append('\n');
    }
    Path ticketFile = DIR.resolve("tickets");
    Files.write(ticketFile, file.toString().getBytes(StandardCharsets.US_ASCII));
    assertEquals(0, JNISecurity.SetTicketAndKeyFileInternal(ticketFile.toString()));
    assertArrayEquals(
        tkA, ok(e -> JNISecurity.GetTicketAndKeyForClusterInternal(USER_TICKET_KEY, "cluster.a", e)));
    assertArrayEquals(
        tkB, ok(e -> JNISecurity.GetTicketAndKeyForClusterInternal(USER_TICKET_KEY, "cluster.b", e)));
    assertEquals(
        2, errorOf(e -> JNISecurity.GetTicketAndKeyForClusterInternal(USER_TICKET_KEY, "cluster.c", e)));
    assertThrows(IllegalArgumentException.class, () -> JNISecurity.SetTicketAndKeyFileInternal(null));

    assertEquals(0, JNISecurity.SetTicketAndKeyInternal(USER_TICKET_KEY, "cluster.c", tkB));
    assertArrayEquals(
        tkB, ok(e -> JNISecurity.GetTicketAndKeyForClusterInternal(USER_TICKET_KEY, "cluster.c", e)));
    assertEquals(104, JNISecurity.SetTicketAndKeyInternal(USER_TICKET_KEY, "cluster.c", new byte[] {(byte) 255}));
    assertEquals(22, JNISecurity.SetTicketAndKeyInternal(9, "cluster.c", tkB));
  }

  @Test
  @Order(12)
  void serverKeyRetrievalArguments() throws Exception {
    String prefix = "JNISecurity_PopulateServerKeyAndTicket: ";
    assertThrowsText(
        prefix + "NULL cluster name argument",
        () -> JNISecurity.PopulateServerKeyAndTicket(new long[] {1}, null));
    assertThrowsText(
        prefix + "No Bindings passed in argument",
        () -> JNISecurity.PopulateServerKeyAndTicket(null, "plain.cluster"));
    assertThrowsText(
        prefix + "No Bindings passed in argument",
        () -> JNISecurity.PopulateServerKeyAndTicket(new long[0], "plain.cluster"));
    assertThrows(
        IllegalArgumentException.class,
        () -> JNISecurity.PopulateServerKeyAndTicket(new long[] {12345}, "plain.cluster"));

    assertTrue(RpcNative.init(0, null) > 0);
    long cldb = RpcNative.createBindingFor(RpcPeer.LOOPBACK, 9, "plain.cluster", SERVER_KEY);
    // A cluster that is not secure needs no server key.
    assertEquals(0, JNISecurity.PopulateServerKeyAndTicket(new long[] {cldb}, "plain.cluster"));
    // This CLDB answers nothing: a secure cluster's retrieval fails.
    assertNotEquals(0, JNISecurity.PopulateServerKeyAndTicket(new long[] {cldb}, "secure.cluster"));
  }
}
