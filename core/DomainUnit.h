// The domain store: the in-memory domain list (domains.cfg, 96-byte
// TDomainListItem entries, index 0 the primary domain), the domain record
// cache and the routines around them.
//
// Only the entry points the settings unit calls exist so far.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kDomainListItemSize = 96;

// Loads the domain list (domains.cfg or the database back end) into memory.
void LoadDomainList();

// Creates (or empties) the domain record cache; the caller holds global
// lock 0.
void InitDomainCache();

// The loaded domain list as stored in domains.cfg: count x 96 bytes, not
// scrambled. False (bytes left empty) when no list is loaded, so that a
// save does not overwrite domains.cfg with an empty list.
bool GetDomainListImage(std::string& bytes);

// Number of entries in the loaded domain list (0 when none is loaded).
int32_t GetDomainCount();

// Forgets the cached IP-binding flag of the primary domain so the next
// query reads it again.
void ResetPrimaryDomainBindingFlag();

// Rewrites the public SyncML URL setting (offset 30793) into its canonical
// form after a settings load.
void NormalizeSyncMLURL();

// Connects the network shares of path.dat line 5: "|"-separated items of
// the form share;user;password.
void ConnectNetworkShares(const std::string& items);

// Puts a domain list in place as if it had been loaded (tests): image is
// count x 96 bytes; an empty image with loaded false removes the list.
void SetDomainListImageForTest(const std::string& image, bool loaded);
