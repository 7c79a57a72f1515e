// Sending a message on from inside delivery: for now the copy of a message
// file into a folder, which mailbox storage and the folder items of forward
// lists use.
#pragma once
#include <string>

// Copies source into folder as target, or, with an empty target, under a
// new unique name there with extension (".tmp", ".imap"); the folder is
// created when missing. A file is never written over: a generated name that
// another writer took meanwhile is replaced by the next one, a given target
// that exists gives false (EEXIST in *error when given). Unless noArchive,
// the copy also goes to the archive (settings 153, 323, 548 with isSpam).
// True when the copy was written.
bool CopyMessageToFolder(const std::string& source, const std::string& folder, const std::string& target,
                         bool noArchive, const std::string& extension, bool isSpam, int* error = nullptr);
