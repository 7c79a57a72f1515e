// The collection sessions' client TLS method.
#include "delivery/collection/CollectorTLS.h"

#include <atomic>

#include "foundation/SSLUseUnit.h"

namespace {

// Atomic, so one thread can change the method while sessions on other threads read it, without a
// lock.
std::atomic<int32_t> g_collectorTLSMethod{2};

}  // namespace

bool CollectorTLSAvailable() { return ClientTLSAvailable(); }

void SetCollectorTLSMethod(int32_t method) { g_collectorTLSMethod = method; }

int32_t CollectorTLSMethod() { return g_collectorTLSMethod.load(); }
