// Message part extraction: walks a stored message file (MIME parts, nested
// multiparts, attached messages, uuencoded blocks) and decodes the parts
// that are to be scanned into files of a folder, one object per part.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "foundation/MimePartUnit.h"

class TPartScanFolder;

// One extracted part (the record the hooks carry across core).
using TAttachmentObject = TAttachmentInfo;
// The caller owns the list; objects whose written flag is set name files the
// caller deletes when done.
using TAttachmentObjects = std::vector<TAttachmentObject>;

// At most this many parts are taken from one walk (the 201st is the last).
constexpr int kMaxExtractedParts = 201;

// Multiparts nested deeper than this are not entered: their lines are read
// as body lines of the part that holds them.
constexpr int kMaxPartDepth = 64;

// The walk the scan and the removal of infected parts share
// (WalkMessageParts, foundation/MimePartUnit.h), so the removal meets
// exactly the parts the scan examined: a message without a Content-Type
// finds its boundary in the body.
inline constexpr TPartWalkOptions kScanPartWalk{kMaxPartDepth, true};

// Walks messageFile and appends one object per part to collection.
// Decoded parts go into part files of folder (TPartScanFolder names them;
// the object keeps the part's name as data); mode 0 takes the parts, 1 the
// parts and the whole message file, 2 only the whole message file.
// listOnly, or no folder, records the parts and writes nothing (their file
// is empty, their size -1). An unreadable message adds nothing. The size of
// an object with a file is its file's, -1 when it cannot be read. True when
// every part the walk meant to take was taken whole; false when one was
// left out or cut: past kMaxExtractedParts, nested deeper than
// kMaxPartDepth, a header cut by the header reader's limits, a folder that
// could not be made, or a part file that could not be created or written;
// and false when the walk met structure it cannot decide as a reader would
// (WalkMessageParts false, a part's head undecided). A uuencoded block is
// named by its "begin" line, judged as a part's name is.
bool ExtractMessageAttachments(const TMessageFilePath& messageFile, TPartScanFolder* folder,
                               TAttachmentObjects& collection, int mode, bool listOnly);

// The name of a part as the extraction records it: the name as judged
// (TPartName::Judged: RFC 2047 words decoded whole, trimmed, cut at the
// first control byte, without trailing dots and blanks, and to
// kPartNameMax bytes) and cleaned
// (SanitizeAttachmentName). cut (when given) tells whether anything was cut.
std::string RecordedPartName(const TPartName& rawName, bool* cut = nullptr);

// The name without control characters and without " ' * / : < > ? \ |.
std::string SanitizeAttachmentName(const std::string& name);

// The part names of the message file, ", "-separated (empty when none);
// writes nothing.
std::string GetAttachmentNames(const TMessageFilePath& messageFile);
