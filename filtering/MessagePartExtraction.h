// Message part extraction: walks a stored message file (MIME parts, nested
// multiparts, attached messages, uuencoded blocks) and decodes the parts
// that are to be scanned into files of a folder, one object per part.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"

// One extracted part (the record the hooks carry across core).
using TAttachmentObject = TAttachmentInfo;
// The caller owns the list; objects whose written flag is set name files the
// caller deletes when done.
using TAttachmentObjects = std::vector<TAttachmentObject>;

// At most this many parts are taken from one walk (the 201st is the last).
constexpr int kMaxExtractedParts = 201;

// Walks messageFile and appends one object per part to collection.
// folder is where decoded parts go ("\" or "/" at its end, or empty); mode 0
// takes the parts, 1 the parts and the whole message file, 2 only the whole
// message file. Without overwrite a taken file name gets a unique file (the
// object keeps its name). listOnly records the parts and writes nothing; a
// walk that writes needs a folder (an empty one records only). An unreadable
// message adds nothing. Each object's size is its file's (-1: no file).
void ExtractMessageAttachments(const std::string& messageFile, const std::string& folder,
                               TAttachmentObjects& collection, int mode, bool overwrite, bool listOnly);

// The name without control characters and without " ' * / : < > ? \ |.
std::string SanitizeAttachmentName(const std::string& name);

// The part names of the message file, ", "-separated (empty when none);
// writes nothing.
std::string GetAttachmentNames(const std::string& messageFile);
