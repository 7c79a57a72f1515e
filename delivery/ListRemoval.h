// The removal file of a mailing list: addresses of members that could not
// be reached, gathered for the list's next distribution to drop.
//
// For now AddListRemovalAddresses is a stand-in that records nothing; a
// test can put an observer in its place.
#pragma once
#include <functional>
#include <string>

class TSMTPConnection;

// Appends address (or, when empty, every recipient of the context) to the
// removal file of the context's list member file. False when nothing was
// recorded (always, until the member files are built).
bool AddListRemovalAddresses(TSMTPConnection& context, const std::string& address);

// Tests: an observer called in place of AddListRemovalAddresses, whose
// answer is returned (empty puts the routine back).
using TListRemovalObserver = std::function<bool(TSMTPConnection& context, const std::string& address)>;
void SetAddListRemovalAddressesForTest(TListRemovalObserver observer);
