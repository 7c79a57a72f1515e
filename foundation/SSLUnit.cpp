// The OpenSSL binding: the row table, the loader of both libraries and the
// bound addresses. Everything that changes the table runs under gLoadMu;
// the addresses themselves are atomics, read without the lock.
#include "foundation/SSLUnit.h"
#include "platform/Mutex.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

const TSSLEntryRow kSSLEntryRows[kSSLEntryCount] = {
#define TOLVANE_SSL_ROW(lib, name, entry, optional, extra) {TSSLLibrary::lib, #name, entry, optional, extra},
    TOLVANE_SSL_ENTRIES(TOLVANE_SSL_ROW)
#undef TOLVANE_SSL_ROW
};

namespace {

constexpr const char* kSSLLibraryName = "libssl32.dll";
constexpr const char* kCryptoLibraryName = "libeay32.dll";

platform::Mutex gLoadMu;
platform::LibraryHandle gSSLLibrary = nullptr;     // under gLoadMu
platform::LibraryHandle gCryptoLibrary = nullptr;  // under gLoadMu
bool gAllBound = false;                            // under gLoadMu
std::atomic<bool> gBound{false};
std::atomic<uint32_t> gGeneration{0};
std::array<std::atomic<void*>, kSSLEntryCount> gEntries{};

void ClearEntries() {
  for (auto& e : gEntries) e.store(nullptr);
}

}  // namespace

void* BindSSLFunction(platform::LibraryHandle library, TSSLEntry which, bool optional) {
  if (which < 0 || which >= kSSLEntryCount) return nullptr;
  const TSSLEntryRow& row = kSSLEntryRows[which];
  void* address = platform::FindLibrarySymbol(library, row.entry ? row.entry : row.name);
  gEntries[which].store(address);
  if (!address && !optional) gAllBound = false;
  return address;
}

bool LoadSSLLibraries() {
  std::lock_guard<platform::Mutex> hold(gLoadMu);
  if (gSSLLibrary) return gAllBound;
  gAllBound = true;
  gSSLLibrary = platform::OpenLibrary(kSSLLibraryName);
  if (!gSSLLibrary) return gAllBound = false;
  if (!gCryptoLibrary) gCryptoLibrary = platform::OpenLibrary(kCryptoLibraryName);
  if (!gCryptoLibrary) {
    // libssl stays loaded, so later calls answer this result again.
    return gAllBound = false;
  }
  for (int32_t i = 0; i < kSSLEntryCount; ++i) {
    const auto which = static_cast<TSSLEntry>(i);
    const TSSLEntryRow& row = kSSLEntryRows[i];
    // The older algorithm-table name is looked up only when the newer one
    // is missing; one of the two must be there.
    if (which == eOpenSSL_add_all_algorithms && gEntries[eOPENSSL_add_all_algorithms_noconf].load()) continue;
    BindSSLFunction(row.library == TSSLLibrary::SSL ? gSSLLibrary : gCryptoLibrary, which, row.optional);
  }
  if (!gEntries[eOPENSSL_add_all_algorithms_noconf].load() && !gEntries[eOpenSSL_add_all_algorithms].load())
    gAllBound = false;
  gBound = gAllBound;
  return gAllBound;
}

void UnloadSSLLibraries() {
  std::lock_guard<platform::Mutex> hold(gLoadMu);
  gBound = false;
  ClearEntries();
  if (gSSLLibrary) platform::CloseLibrary(gSSLLibrary);
  if (gCryptoLibrary) platform::CloseLibrary(gCryptoLibrary);
  gSSLLibrary = nullptr;
  gCryptoLibrary = nullptr;
  gAllBound = false;
  ++gGeneration;
}

void* SSLEntryPoint(TSSLEntry which) {
  if (which < 0 || which >= kSSLEntryCount) return nullptr;
  return gEntries[which].load();
}

bool SSLLibrariesBound() { return gBound.load(); }

uint32_t SSLLoadGeneration() { return gGeneration.load(); }

TSSLEntry FindSSLEntry(std::string_view name) {
  for (int32_t i = 0; i < kSSLEntryCount; ++i)
    if (name == kSSLEntryRows[i].name) return static_cast<TSSLEntry>(i);
  return kSSLEntryCount;
}

int32_t ResetSSLBIO(void* bio) {
  using Fn = long (*)(void*, int, long, void*);
  Fn ctrl = SSLFunction<Fn>(eBIO_ctrl);
  if (!ctrl || !bio) return 0;
  return static_cast<int32_t>(ctrl(bio, 1, 0, nullptr));
}
