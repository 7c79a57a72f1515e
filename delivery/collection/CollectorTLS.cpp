// The collection sessions' client TLS context.
#include "delivery/collection/CollectorTLS.h"

#include <mutex>

#include "foundation/SSLUseUnit.h"

namespace {

std::mutex g_collectorTLSMutex;
void* g_collectorTLSContext = nullptr;  // under g_collectorTLSMutex
int32_t g_collectorTLSMethod = 2;      // under g_collectorTLSMutex

}  // namespace

void* CollectorTLSContext() {
  std::lock_guard<std::mutex> hold(g_collectorTLSMutex);
  if (g_collectorTLSContext) return g_collectorTLSContext;
  const TClientTrust trust = GetClientTrust();
  void* context = nullptr;
  if (CreateSSLClientContext(g_collectorTLSMethod, context, "", trust.Configured(), trust.caFile, trust.caFolder))
    g_collectorTLSContext = context;
  return g_collectorTLSContext;
}

void SetCollectorTLSMethod(int32_t method) {
  std::lock_guard<std::mutex> hold(g_collectorTLSMutex);
  g_collectorTLSMethod = method;
}

int32_t CollectorTLSVerifyMode() { return GetClientTrust().Configured() ? 1 : 0; }

void ResetCollectorTLSContextForTest() {
  std::lock_guard<std::mutex> hold(g_collectorTLSMutex);
  if (g_collectorTLSContext) FreeSSLClientContext(g_collectorTLSContext);
  g_collectorTLSContext = nullptr;
}
