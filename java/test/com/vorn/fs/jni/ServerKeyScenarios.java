package com.vorn.fs.jni;

import static com.vorn.harness.Tickets.SERVER_KEY;
import static com.vorn.harness.Tickets.SERVER_TICKET_FILE_KEY;
import static com.vorn.harness.Tickets.USER_TICKET_KEY;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.vorn.harness.Proto;
import com.vorn.harness.RpcPeer;
import com.vorn.harness.SecurePeer;
import com.vorn.harness.Tickets;
import com.vorn.security.JNISecurity;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The cluster's server key and a server ticket fetched from the secure peer's test CLDB through
 * the security natives, with the installation's server ticket file naming who asks. Run in a
 * child JVM by {@link SecureRpcTest}.
 */
class ServerKeyScenarios {
  static final String CLUSTER = "secure.cluster";
  static final Path HOME = Paths.get(System.getenv("VORN_HOME"));
  static final Path DIR = Paths.get(System.getenv("VORN_TEST_DIR"));
  // Ticket and CredentialsMsg fields.
  static final int T_USER_CREDS = 1;
  static final int C_UID = 1;

  static byte[] clusterKey;
  static int uid;
  static SecurePeer cldb;

  @BeforeAll
  static void start() throws Exception {
    assertEquals(0, JNISecurity.SetClusterOption(CLUSTER, "secure", "true"));
    JNISecurity.SetParsingDone();
    assertTrue(RpcNative.init(0, null) > 0);
    uid = Tickets.myUid();
    // The installation: the cluster is the default one, and the server ticket file holds this
    // user's ticket and a ticket made with that ticket's key, which the CLDB reads.
    Tickets.writePrivate(HOME.resolve("conf/vorn-clusters.conf"), CLUSTER + " 127.0.0.1:7222 secure=true\n");
    byte[] userTicket =
        Tickets.ticket(USER_TICKET_KEY, Tickets.randomKey(), null, uid, new int[] {uid, 4}, false);
    byte[] fileTicket =
        Tickets.ticket(
            SERVER_TICKET_FILE_KEY, Tickets.userKey(userTicket), null, uid, new int[] {uid, 4}, false);
    Path ticketFile =
        Tickets.writeTicketFile(
            HOME.resolve("conf/vornserverticket"),
            List.of(Map.entry(CLUSTER, userTicket), Map.entry(CLUSTER, fileTicket)));
    clusterKey = Tickets.randomKey();
    Path keyFile = Tickets.writeKeyFile(DIR.resolve("cluster.key"), clusterKey);
    cldb =
        new SecurePeer(
            "--cluster", CLUSTER, "--setup-server-ticket", ticketFile.toString(),
            "--key", "1", keyFile.toString());
  }

  @AfterAll
  static void stop() throws Exception {
    cldb.close();
    assertEquals(0, cldb.exitValue());
  }

  static int errorOf(java.util.function.Function<JNISecurity.MutableErr, byte[]> nativeCall) {
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    nativeCall.apply(err);
    return err.getValue();
  }

  @Test
  void populateInstallsTheServerKeyAndATicket() throws Exception {
    long blacklistedUntil = System.currentTimeMillis() + 60000;
    assertEquals("OK", cldb.command("cldbblack 4242 " + blacklistedUntil));
    long b = RpcNative.createBindingFor(RpcPeer.LOOPBACK, cldb.port(), CLUSTER, SERVER_KEY);
    assertEquals(2, errorOf(e -> JNISecurity.GetKeyInternal(SERVER_KEY, e)));

    assertEquals(0, JNISecurity.PopulateServerKeyAndTicket(new long[] {b}, CLUSTER));
    assertEquals("COUNT 1 0 " + uid, cldb.command("count"));
    assertArrayEquals(clusterKey, Tickets.ok(e -> JNISecurity.GetKeyInternal(SERVER_KEY, e)));
    // The stored ticket is made with that key for the file's user.
    byte[] tk =
        Tickets.ok(e -> JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, CLUSTER, e));
    byte[] t = Tickets.ok(e -> JNISecurity.DecryptTicketInternal(Tickets.encryptedTicket(tk), e));
    assertEquals(uid, Proto.parse(t).message(T_USER_CREDS).number(C_UID));
    // The CLDB's blacklist came with the key.
    byte[] listed = Tickets.ticket(SERVER_KEY, clusterKey, null, 4242, new int[] {1}, true);
    assertEquals(
        128, errorOf(e -> JNISecurity.DecryptTicketInternal(Tickets.encryptedTicket(listed), e)));

    // The binding now authenticates with the fetched ticket.
    byte[] reply =
        RpcNative.sendRequest(
            b, SecurePeer.TEST_PROGRAM, SecurePeer.ECHO, SecurePeer.testRequest("fetched"));
    assertEquals("fetched", SecurePeer.testReplyText(reply));
    // With a ticket stored there is nothing more to fetch.
    assertEquals(0, JNISecurity.PopulateServerKeyAndTicket(new long[] {b}, CLUSTER));
    assertEquals("COUNT 1 0 " + uid, cldb.command("count"));
  }
}
