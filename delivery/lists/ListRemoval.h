// The removal file of a mailing list: addresses of members that could not
// be reached, gathered for the list's next distribution to drop (see
// delivery/lists/ListMembers.h, which holds the routine and the rest of the
// member files).
#pragma once
#include <string>

class TSMTPConnection;

// Appends the bare address (or, when empty, the bare address of every item
// of the context's recipient list), one a line, to the removal file of the
// context's list member file ("ListFile" + ".rem", cut to 131 bytes), its
// folder created when missing; under global lock 2 and the removal file's
// flock, the file replaced whole. False, and nothing
// written, when the context has no list member file.
bool AddListRemovalAddresses(TSMTPConnection& context, const std::string& address);
