package com.vorn.fs.jni;

/**
 * The holder that {@link RpcNative#waitForRequest} fills with the call it took. The native looks
 * these fields up by name and signature; the handles are only to be passed back to {@link
 * RpcNative#sendReply} or {@link RpcNative#rejectCall}, once.
 */
public class RpcRequest {
  /** The binding the call came on. */
  public long binding;
  /** The call's context; answered exactly once. */
  public long context;
  /** The caller's lowest IPv4 address in the upper 32 bits, its port in the low 16. */
  public long peerIpPort;
  public int programId;
  public int procedureId;
  /** True on a binding that is not secure, or that lets callers act as other users. */
  public boolean allowsImpersonation;
  /** True when the call's ticket was issued for another cluster. */
  public boolean isCrossClusterCall;
  /** The caller's serialised credentials, when the call carried any; left as it was otherwise. */
  public byte[] credsArray;
}
