// Domain store entry points used by the settings unit.
#include "core/DomainUnit.h"

#include <mutex>

namespace {

std::mutex gListMutex;
bool gListLoaded = false;
std::string gListImage;  // count x kDomainListItemSize bytes

}  // namespace

// Stub until the domain store is built: no list is read.
void LoadDomainList() {}

// Stub until the domain cache is built: nothing to create.
void InitDomainCache() {}

bool GetDomainListImage(std::string& bytes) {
  std::lock_guard<std::mutex> g(gListMutex);
  if (!gListLoaded) {
    bytes.clear();
    return false;
  }
  bytes = gListImage;
  return true;
}

int32_t GetDomainCount() {
  std::lock_guard<std::mutex> g(gListMutex);
  return gListLoaded ? int32_t(gListImage.size() / kDomainListItemSize) : 0;
}

// Stub until the domain store is built: no flag is cached.
void ResetPrimaryDomainBindingFlag() {}

// Stub until the record text routines are built: the URL is left as stored.
void NormalizeSyncMLURL() {}

// Stub until the share routines are built: nothing is connected.
void ConnectNetworkShares(const std::string&) {}

void SetDomainListImageForTest(const std::string& image, bool loaded) {
  std::lock_guard<std::mutex> g(gListMutex);
  gListLoaded = loaded;
  gListImage = loaded ? image.substr(0, image.size() - image.size() % kDomainListItemSize) : std::string();
}
