// The tarpit list: peer addresses that filtering has put under the tarpit,
// each with the moment its entry runs out and the letter of the stage that
// added it ("S" antispam, "C" content filter). One process-wide table keyed
// by the address without regard to case, made on first use; every access
// takes global lock 3. Expired entries are swept now and then while adding,
// so the table stays bounded by the addresses still in force.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/DateTime.h"

struct TTarpitObject {
  platform::TDateTime Expires = 0;  // local date-time
  char Source = 0;
};

// Adds address or refreshes its entry: Expires := now + minutes (0: the
// default tarpit time, setting 29), Source := source. False, and the list
// untouched (not even made), for an empty address or when the tarpit is
// switched off (setting 307); false too when the update failed.
bool AddTarpitEntry(const std::string& address, char source, int32_t minutes);

// The entry of address (any case), whether or not it has run out yet;
// false when there is none.
bool FindTarpitEntry(const std::string& address, TTarpitObject& entry);

// Every entry with the address as first added, ordered by address (for
// listings).
struct TTarpitListing {
  std::string address;
  TTarpitObject entry;
};
std::vector<TTarpitListing> TarpitEntries();

// Whether the list has been made.
bool TarpitListExists();

// Tests: drops the list (as if never made).
void ResetTarpitListForTest();
