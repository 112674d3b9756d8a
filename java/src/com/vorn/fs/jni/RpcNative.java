package com.vorn.fs.jni;

import com.vorn.security.VornSecurityException;

/**
 * The RPC transport for Java. Requests and replies are raw bytes: Java serialises and parses its
 * own messages. Ports, and the program and procedure numbers of {@link #sendRequest}, are used as
 * unsigned 16-bit values. Handles (bindings, call contexts) are checked by the library; a handle it
 * did not hand out, or a call already answered, throws IllegalArgumentException.
 */
public final class RpcNative {
  static {
    NativeLibrary.load();
  }

  private RpcNative() {}

  /**
   * A binding to one IPv4 address (host byte order) and port; clusterName may be null. The
   * bindings of an endpoint share its ticket, so an endpoint belongs to one cluster: naming
   * another cluster for an endpoint that has a binding of one throws IllegalArgumentException
   * (the same holds for the other createBinding natives).
   */
  public static native long createBindingFor(int ip, int port, String clusterName, int keyType);

  /** A binding to up to five addresses of one endpoint; 0 for an empty array. */
  public static native long createBindingForIps(
      int[] ips, int port, String clusterName, int keyType);

  /** As {@link #createBindingForIps}, announcing srcPort as this side's listening port. */
  public static native long createBindingForIpsWithSrcPort(
      int[] ips, int port, int srcPort, String clusterName, int keyType);

  /** The binding's lowest address in the upper 32 bits and its port in the low 16. */
  public static native long getIpPortFromBinding(long binding);

  /**
   * Starts the RPC layer once, listening on port (0: the system chooses), and registers the
   * program ids for Java before it listens. Returns the port listened on, or a negative error. A
   * later call returns the first port and registers nothing.
   */
  public static native int initAndExport(int port, String clusterName, int[] programIds);

  /** Starts the RPC layer once, as {@link #initAndExport} without programs. */
  public static native int init(int port, String clusterName);

  /**
   * Sends a request and waits for its reply; null for an empty reply and for every failure but
   * the two ticket errors, which throw.
   */
  public static native byte[] sendRequest(long binding, int program, int procedure, byte[] request)
      throws VornSecurityException;

  /** Calls on the binding are never timed out; they fail when their connection closes. */
  public static native void doNotTimeout(long binding);

  /** Calls received over the binding report allowsImpersonation even when it is secure. */
  public static native void setAllowImpersonation(long binding);

  /**
   * Refuses a taken call (the caller sees a reject). Returns 0, or 116 (ESTALE) when the binding
   * the call came on is gone: nothing is sent.
   */
  public static native int rejectCall(long binding, long context);

  /** Answers a taken call with the reply bytes; returns once the reply was sent or dropped. */
  public static native void sendReply(long binding, long context, byte[] reply);

  /**
   * Serves the program id from Java on the running RPC layer; false for the reserved id 1 or
   * before the layer is started.
   */
  public static native boolean registerProgramId(int programId);

  /**
   * Blocks until a call for a Java program arrives, fills the holder and returns the request
   * bytes (null when they could not be made: the call is taken all the same and must be answered
   * through the holder's handles).
   */
  public static native byte[] waitForRequest(Object requestHolder);
}
