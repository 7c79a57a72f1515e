// The client TLS of the collection sessions (POP3 and IMAP): the method
// their contexts are made with (2 unless set otherwise). Each TLS start
// makes its context with the builder every TLS client of the system shares
// (CreateClientTLSContext, foundation/SSLUseUnit.h), so the server is
// verified by the server trust in force at that start: the system's store
// unless a CA is named, the certificate's name against the host asked for.
// Without the TLS libraries there is no context, and the sessions take
// their "no context" paths.
#pragma once
#include <cstdint>

// True when client contexts can be made (the TLS libraries are there).
bool CollectorTLSAvailable();

// The method the contexts are made with (0-3; 2 at the start). Affects the
// TLS starts after the call.
void SetCollectorTLSMethod(int32_t method);
int32_t CollectorTLSMethod();
