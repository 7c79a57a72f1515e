// Extracting a package into a folder all or nothing, also across a kill:
// the entries are extracted into a staging folder inside the target
// folder, every one checked, and only then put in place through the
// restore journal (core/RestoreJournal.h), the one routine of an
// all-or-nothing change of many files. What a killed extraction into the
// folder left is finished or undone by the next one before it starts.
#pragma once
#include <string>

// Extracts archive into targetFolder (made, 0700 with its missing parents,
// when missing) as ExtractArchive does with every existing file
// overwritten (foundation/ArchiveUnit.h: the same names, limits and
// checks), but all or nothing: nothing of the archive lands unless every
// wanted entry checked out and was written, and a failure (a wrong
// password, a damaged entry, one that inflates past its declared size, an
// entry landing on a folder, a linked folder or a read-only file, a full
// disk) leaves the folder as it was, folders the call made included.
// Entries are written as they are unpacked, never held whole in memory.
// The folder is locked (flock) while the call runs: a second extraction
// into it waits at most platform::kFileLockTimeout. extractList
// (";"-separated names, any letter case; empty: all) limits the entries.
// Without utf8Names the name arguments and the list are Windows-1252.
// errorCode gets ExtractArchive's codes (3 also for a plan that cannot be
// put in place). True when every wanted entry is in place.
bool ExtractArchiveWhole(const std::string& archive, const std::string& targetFolder, int& errorCode,
                         const std::string& extractList, const std::string& password, bool utf8Names);
