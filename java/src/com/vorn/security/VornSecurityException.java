package com.vorn.security;

import java.io.IOException;

/** A call could not be made because of the caller's ticket (missing, expired or refused). */
public class VornSecurityException extends IOException {
  private static final long serialVersionUID = 1L;

  public VornSecurityException(String message) {
    super(message);
  }
}
