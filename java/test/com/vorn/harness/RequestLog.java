package com.vorn.harness;

import com.vorn.fs.jni.RpcNative;
import com.vorn.security.VornSecurityException;
import java.util.ArrayList;
import java.util.List;

/**
 * The request log of one mini-cluster server, read through its control program (7788) with the
 * RPC natives. The RPC layer must be started (by VornClient.init or RpcNative.init) first.
 */
public final class RequestLog {
  private static final int CONTROL_PROG = 7788;
  private static final int GET_LOG = 4;
  private static final int CLEAR = 3;

  /** One logged call: its procedure, its request message and the bulk bytes behind it. */
  public static final class Call {
    public final int procedure;
    public final Proto request;
    public final long bulkLength;

    Call(int procedure, Proto request, long bulkLength) {
      this.procedure = procedure;
      this.request = request;
      this.bulkLength = bulkLength;
    }
  }

  private final long binding;

  public RequestLog(MiniClusterProcess cluster, int server) {
    binding =
        RpcNative.createBindingFor(
            (int) MiniClusterProcess.LOOPBACK, cluster.port(server), null, 1);
    if (binding == 0) throw new IllegalStateException("no binding to server " + server);
  }

  private byte[] send(int proc, byte[] request) {
    try {
      return RpcNative.sendRequest(binding, CONTROL_PROG, proc, request);
    } catch (VornSecurityException e) {
      throw new IllegalStateException(e);
    }
  }

  /** Forgets the calls logged so far. */
  public void clear() {
    byte[] reply = send(CLEAR, new Proto.Writer().number(2, 1).toByteArray());
    if (reply == null || Proto.parse(reply).number(1) != 0)
      throw new IllegalStateException("clearing the request log failed");
  }

  /** The calls of the program's procedures logged since the last clear, oldest first. */
  public List<Call> calls(int program, int... procedures) {
    List<Call> out = new ArrayList<>();
    for (int proc : procedures) {
      byte[] reply =
          send(
              GET_LOG,
              new Proto.Writer()
                  .number(2, 100000)
                  .number(3, program)
                  .number(4, proc)
                  .toByteArray());
      if (reply == null) throw new IllegalStateException("reading the request log failed");
      for (Proto c : Proto.parse(reply).messages(2)) {
        Proto request = c.has(5) ? Proto.parse(c.bytes(5)) : Proto.parse(new byte[0]);
        out.add(new Call((int) c.number(4), request, c.has(6) ? c.number(6) : 0));
      }
    }
    return out;
  }
}
