// Removal of infected parts: rewrites stored message files, replacing each
// matched part by its repaired file or a short notice, or (rename) renaming
// it after a name template or emptying it.
#pragma once
#include <string>

#include "filtering/antivirus/MessagePartExtraction.h"

// Rewrites the message files of collection's objects when some object has
// state 2 and none state 1: a part matches when an object of its message
// file carries its name (without case) with state 2, or every named part and
// uuencoded block with matchAll. rename false replaces a matched part by the
// repaired copy or a notice; rename true renames it after nameTemplate, or
// leaves an empty part without one. The parts are walked as the extraction
// walks them (WalkMessageParts). True when the files were taken into the
// rewrite and every readable one was replaced by its completed copy in
// which every state-2 object of that file met its part (or block, or
// matchAll was given); a file that could not be rewritten, in which an
// infected part was not met, or whose structure the walk could not read
// whole (WalkMessageParts undecided, a multipart too deep to enter), stays
// as it was and the answer is false.
// collection may be null (false). The objects stay the caller's.
bool StripInfectedAttachments(TAttachmentObjects* collection, bool rename, bool matchAll,
                              const std::string& nameTemplate);

// The template with its first "*" replaced by name (cut to 255 characters);
// a template without "*" as it stands.
std::string ApplyNameTemplate(const std::string& name, const std::string& nameTemplate);
