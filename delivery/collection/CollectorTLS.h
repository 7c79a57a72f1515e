// The client TLS context of the collection sessions (POP3 and IMAP): one
// per process, made at first use with the client method (2 unless set
// otherwise) and the system's client trust (foundation/SSLUseUnit.h): with
// a CA file or folder the server is verified, without one nothing is.
// Without the TLS libraries there is no context, and the sessions take
// their "no context" paths.
#pragma once
#include <cstdint>

// The context (an OpenSSL SSL_CTX), made on the first call; nullptr when
// TLS is not available. A failed attempt is tried again on the next call.
// The context lives until the process ends (or the reset below).
void* CollectorTLSContext();

// The method the context is made with (0-3; 2 at the start). Affects a
// context made after the call.
void SetCollectorTLSMethod(int32_t method);

// Whether the sessions ask for the peer's verification (a CA is set).
int32_t CollectorTLSVerifyMode();

// Tests: frees the context so the next call makes a new one.
void ResetCollectorTLSContextForTest();
