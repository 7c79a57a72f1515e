// Outgoing queue files: every message that leaves the server for a remote
// recipient is handed to the SMTP service as a file in the outgoing queue
// folder (or, deferred, in the retry folder). A file holds header lines
// (list origin, DSN data, message ids, relay host, queue flags, envelope
// sender, one "To: " line a recipient), each ended by CR LF, and the
// message's bytes right after the last "To: " line. It is written as
// ".tm$" and renamed to ".tmp" when complete: the rename is the hand-over,
// the service takes only ".tmp" files.
//
// Configuration files read here (configuration folder): smtplimitsexceptions.dat
// (recipients per file of a domain), srsbypass.dat (senders that keep their
// address) and dialheader.dat (header lines that ask for a dial-up).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/HandOn.h"
#include "platform/DateTime.h"

class TSMTPConnection;

// Writes the queue files for the recipients (";"-separated items as
// recipient processing builds them) and tells the SMTP service. True when
// every file was placed; a recipient that cannot be written (a file not
// created, a copy error, a CR, LF or NUL in it or in the sender) makes it
// false, the others are still written. senderOverride, when not empty, is
// the address whose statistics count. With placed, the final name of each
// file placed is appended to it; with notPlaced, the position in the list
// (from 0, empty items not counted) of each recipient whose file could not
// be created or written. The context's message file is signed (and its
// name changed) when DKIM signing is on.
THandOn PlaceInOutgoingQueue(TSMTPConnection& context, const std::string& recipients,
                          const std::string& senderOverride, std::vector<std::string>* placed = nullptr,
                          std::vector<size_t>* notPlaced = nullptr);

// How many recipients of domain (lower case) one file may hold: the count
// of the first line of smtplimitsexceptions.dat whose domain equals it,
// when not 0; else setting 421.
int32_t GetRecipientsPerFile(const std::string& domain);

// The local time of the message file's first "Deferred-Delivery: " header;
// 0 when there is none or it cannot be read.
platform::TDateTime GetDeferredDeliveryTime(const TSMTPConnection& context);

// A source-routed item (<@relay:user@domain>, @a,@b:user@domain) becomes
// its final address in angle brackets, and host its first relay ("#" read
// as ":", brackets removed). False, both unchanged, for any other item.
bool SplitSourceRoute(std::string& item, std::string& host);

// The SRS form of the envelope sender (through the neighbour hooks), for
// the sender's own domain when setting 407 is on and it is local, else for
// the primary domain.
std::string RewriteQueueSenderSRS(const std::string& sender);

// Sends service message 1290 to the Control service when forced, when the
// outgoing and retry folders hold at least setting 104 ".tmp" files, or
// (setting 112) when the queued file carries a line of dialheader.dat.
// True when the request was made (also when the Control service does not
// run and it is dropped).
bool TriggerDialUp(const std::string& queueFile, bool force);
