import com.vorn.fs.jni.ErrorHolder;
import com.vorn.fs.jni.InodeAttributes;
import com.vorn.fs.jni.JNIFileStatus;
import com.vorn.fs.jni.Page;
import com.vorn.fs.jni.VornClient;
import com.vorn.security.JNISecurity;
import java.io.IOException;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * A Java program of the library's users, as the README's "Using it" runs it: opens a client of the
 * first cluster of the cluster list under $VORN_HOME, writes a file through a page, reads it back,
 * describes it and removes it again.
 *
 * <pre>java -cp vornclient.jar:. -Djava.library.path=LIBDIR VornHello [PATH]</pre>
 *
 * Exits 0 when the file read back holds what was written.
 */
public final class VornHello {
  private VornHello() {}

  /**
   * The cluster's name, its options ("secure=true", ...) and its CLDBs as OpenClient takes them
   * (IPv4 address << 32 | port).
   */
  static final class Cluster {
    String name;
    final Map<String, String> options = new LinkedHashMap<>();
    final List<Long> cldbs = new ArrayList<>();
  }

  /**
   * The first cluster of the cluster list: "name [option=value]... [label,]host[:port][;...]..." a
   * line, port 7222 unless given.
   */
  static Cluster firstCluster(Path list) throws IOException {
    for (String line : Files.readAllLines(list, StandardCharsets.UTF_8)) {
      String[] tokens = line.trim().split(" +");
      if (tokens[0].isEmpty() || tokens[0].startsWith("#")) continue;
      Cluster c = new Cluster();
      c.name = tokens[0];
      for (String token : Arrays.asList(tokens).subList(1, tokens.length)) {
        int eq = token.indexOf('=');
        if (eq >= 0) {
          c.options.put(token.substring(0, eq), token.substring(eq + 1));
          continue;
        }
        for (String address : token.split(";")) {
          String hostPort = address.substring(address.indexOf(',') + 1);
          int colon = hostPort.lastIndexOf(':');
          String host = colon < 0 ? hostPort : hostPort.substring(0, colon);
          int port = colon < 0 ? 7222 : Integer.parseInt(hostPort.substring(colon + 1));
          for (InetAddress a : InetAddress.getAllByName(host)) {
            if (!(a instanceof Inet4Address)) continue;
            long ip = 0;
            for (byte b : a.getAddress()) ip = ip << 8 | (b & 0xff);
            c.cldbs.add(ip << 32 | port);
            break;
          }
        }
      }
      return c;
    }
    throw new IOException("no cluster in " + list);
  }

  static void check(boolean ok, String what, ErrorHolder h) {
    if (!ok) {
      System.err.println("VornHello: " + what + " failed" + (h == null ? "" : ": error " + h.error));
      System.exit(1);
    }
  }

  public static void main(String[] args) throws IOException {
    String path = args.length > 0 ? args[0] : "/VornHello.txt";
    String home = System.getenv("VORN_HOME");
    Cluster cluster = firstCluster(Paths.get(home == null ? "/opt/vorn" : home, "conf", "vorn-clusters.conf"));
    byte[] text = "hello from a Java program of libVornClient\n".getBytes(StandardCharsets.UTF_8);

    // The Java side reads the cluster list: the library learns the clusters' options from it.
    for (Map.Entry<String, String> o : cluster.options.entrySet()) {
      check(JNISecurity.SetClusterOption(cluster.name, o.getKey(), o.getValue()) == 0,
          "option " + o.getKey(), null);
    }
    JNISecurity.SetParsingDone();
    // Starts the library: 0 everywhere keeps the defaults.
    check(VornClient.init(0, null, false, false, 0, null, 0, 0, 0, 0, 0, 0, 0) == 0, "init", null);
    long client = VornClient.OpenClient(
        cluster.name, cluster.cldbs.stream().mapToLong(Long::longValue).toArray(), null, false);
    check(client != 0, "OpenClient " + cluster.name, null);

    ErrorHolder h = new ErrorHolder();
    long file = VornClient.create(client, path, 0, 0644, 0, false, true, (short) 1, 0, true, h, null);
    check(file != 0, "create " + path, h);
    // Pages are native memory the library lends; page 0 holds the file's first 8 KiB.
    Page page = new Page(0);
    check(page.allocateByteBuf(Page.SIZE, false) == 0, "allocateByteBuf", null);
    page.bbuf.put(0, text);
    page.validLen = text.length;
    check(VornClient.writeRPC(client, file, new Page[] {page}, 0, false, null) == 0, "writeRPC", null);
    check(VornClient.closeFile(client, file) == 0, "closeFile", null);

    h.reset();
    InodeAttributes attrs = VornClient.open(client, path, 0, h, null);
    check(attrs != null, "open " + path, h);
    page.bbuf.put(0, new byte[Page.SIZE]);
    page.validLen = Page.SIZE;
    // The end of the file within the pages: -(bytes read + 1).
    int n = VornClient.readRPC(client, attrs.filePtr, new Page[] {page}, 0, null, null, null, null, null, null);
    byte[] back = new byte[n < 0 ? -n - 1 : 0];
    page.bbuf.get(0, back);
    check(VornClient.closeFile(client, attrs.filePtr) == 0, "closeFile", null);
    check(Page.releaseMemory(page.bbuf, false) == 0, "releaseMemory", null);
    page.bbuf = null;
    check(Arrays.equals(text, back), "reading back what was written", null);

    h.reset();
    JNIFileStatus st = VornClient.getattr(client, path, false, null, h, null);
    check(st != null, "getattr " + path, h);
    System.out.printf("%s: %d bytes, owner %s, mode %o; read back as written%n",
        path, st.size, st.owner, st.mode & 07777);

    h.reset();
    check(VornClient.remove(client, path, false, h, null) == 0, "remove " + path, h);
    VornClient.CloseClient(client);
  }
}
