package com.vorn.fs.jni;

import com.vorn.harness.Tickets;
import com.vorn.security.JNISecurity;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;

/**
 * Writes a ticket file for one user of a secure mini cluster, made with the cluster's server key:
 * {@code TicketMaker <server key file> <cluster> <uid> <out file>}. Run as a main in a child JVM
 * whose environment names the key-file key (without JUnit on its class path).
 */
public final class TicketMaker {
  private TicketMaker() {}

  private static byte[] check(byte[] out, JNISecurity.MutableErr err, String what) {
    if (out == null || err.getValue() != 0) {
      throw new IllegalStateException(what + " failed: " + err.getValue());
    }
    return out;
  }

  public static void main(String[] args) throws Exception {
    if (JNISecurity.SetKeyFileInternal(Tickets.SERVER_KEY, args[0]) != 0) {
      throw new IllegalStateException("cannot load " + args[0]);
    }
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    byte[] key = check(JNISecurity.GetKeyInternal(Tickets.SERVER_KEY, err), err, "key");
    int uid = Integer.parseInt(args[2]);
    byte[] ticket =
        check(
            JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(
                Tickets.SERVER_KEY,
                key,
                "user" + uid,
                uid,
                new int[] {uid},
                Tickets.nowSeconds() + 3600,
                0,
                false,
                err),
            err,
            "ticket");
    byte[] text = check(JNISecurity.EncodeDataForWritingToKeyFile(ticket, err), err, "encoding");
    Path out = Paths.get(args[3]);
    Files.deleteIfExists(out);
    Files.createFile(
        out, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
    String line = args[1] + " " + new String(text, StandardCharsets.US_ASCII) + "\n";
    Files.write(out, line.getBytes(StandardCharsets.US_ASCII));
    System.out.println("TICKET " + out);
  }
}
