// The content-filter stage of the incoming pipeline: the server-wide
// content-filter list and the actions of every filter that matches.
//
// The list is empty until a host fills it (SetServerContentFilters); it is
// replaced whole as an immutable snapshot, so a stage running meanwhile
// keeps the list it started with. Contexts are message context images
// (kSMTPConnectionSize bytes).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "filtering/content/ContentFilters.h"

// Replaces the server-wide list (an empty list empties it).
void SetServerContentFilters(TContentFilters filters);
// Reads an XML file into the server-wide list; false (the list emptied) when
// the file holds no filter.
bool LoadServerContentFilters(const std::string& fileName);
// The list as it stands (never null).
std::shared_ptr<const TContentFilters> ServerContentFilters();

// Walks the server-wide list: every active filter whose conditions hold has
// its actions run in their fixed order, until one says stop. True when the
// message is to be rejected; reply and customReply are cleared first and
// set by the last matching filter. Without a record one is made for the
// call (markers of the whole list); a caller's record only loses its
// marker text at the end.
bool ApplyContentFilters(uint8_t* context, std::string& reply, bool& customReply, TContentFilterRecord* record);

// The actions of one filter (steps DELETE to DB) on the stage state; true
// when the walk goes on to the next filter.
bool RunContentFilterActions(uint8_t* context, const TContentFilterItem& filter, bool& rejected,
                             std::string& reply, bool& customReply);

// Header edit lines ("0Name: value" sets or adds, "1Name" removes, "*" in a
// removed name is a mask); the first edit passes firstEdit as the header
// routine's deleteOld, later ones true.
void EditMessageHeaders(uint8_t* context, const std::string& editText, bool firstEdit);

// Appends text (variables expanded) as one CR LF line to fileName
// (variables and quoted date formats expanded; relative names below the
// configuration folder); rewrite starts the file anew. The expanded name
// must stay inside the folder its text names before the first variable,
// else nothing is written. False when nothing was written.
bool AppendFilterTextToFile(uint8_t* context, const std::string& fileName, const std::string& text, bool rewrite);

// Extracts the message's parts into folder (same containment rule as
// AppendFilterTextToFile); with unpackArchives ".zip" and ".zek" files are
// unpacked there and deleted when that succeeded: an entry replaces a file
// of its name only with overwrite, else it is written beside it under a new
// name; no entry lands outside the folder. False when the folder was
// refused.
bool ExtractAttachmentsToPackage(uint8_t* context, const std::string& folder, bool unpackArchives,
                                 bool overwrite);

// The delivery attributes of one filter: flags, target folder, folder copy.
void ApplyFilterDeliveryFlags(uint8_t* context, const TContentFilterActions& actions);

// The recipient of RESPOND: the envelope sender unless it is "<>", else the
// decoded Reply-To, else the decoded From; the one bare address parsed from
// that text (MessageValueAddress). "" (logged when the text was not empty)
// when it holds no single address: no answer is sent then.
std::string RespondRecipient(uint8_t* context);
// The subject of RESPOND: subject, or the message's decoded Subject with
// "Re: " in front unless it starts with "re:".
std::string RespondSubject(uint8_t* context, const std::string& subject);

// The path an expanded name (of a text that may hold "%%variables%%")
// resolves to, or empty when it leaves its base folder: the folder part of
// the text before the first variable, resolved against the configuration
// folder when relative. Names are compared after "." and ".." are resolved.
std::string ContainedFilterPath(const std::string& rawText, const std::string& expanded);
