// Mailbox storage: delivered messages as files in account mailboxes, in the
// POP3 layout (".tmp" files directly in the mailbox folder) or the IMAP
// layout (".imap" files in folders below it, the inbox in "inbox\"); the
// choice of folder, the folder bookkeeping (size records, "flagsext.dat",
// change notifications), the archive copy, the conversion of a mailbox
// between the layouts and the welcome message of a new account.
//
// Paths are system names ("\" separators). Message files are never written
// over: a file is written under a temporary ".partial" name in its folder and
// then moved to its final name only when that name is free, so processes
// that share a mailbox never overwrite each other's messages and a listing
// of a folder never shows a half-written message.
//
// Every routine runs on the caller's thread; none raises.
#pragma once
#include <cstdint>
#include <string>

#include "core/AccountRecord.h"
#include "core/FileBelow.h"
#include "core/HandOn.h"
#include "core/MessageFilePath.h"

class TSMTPConnection;

// Stores the context's message file for one account. address is the bare
// recipient (the primary domain is added when it has no "@"); folder an
// IMAP folder name ("\" as separator) or empty for the current recipient's
// target folder; flags (0 for none) goes into the file name as 8 hex
// digits; toSpam asks for "~spam\" when no folder applies; isSpam only
// decides the archive copy (setting 548). True when the message was written;
// storedName (when given) then receives the new file's full name.
THandOn StoreMessageInMailbox(TSMTPConnection& context, const std::string& address, TAccountRecordView account,
                           bool toSpam, const std::string& folder, int32_t flags, bool isSpam,
                           std::string* storedName = nullptr);

// The account of address (FindAccountByAddress) gets the message in folder
// (StoreMessageInMailbox, no spam, no flags); false when there is none.
THandOn DeliverToAccountFolder(TSMTPConnection& context, const std::string& address, const std::string& folder);

// Writes the IMAP-layout file target from messageFile: the SMTP
// dot-stuffing undone (a "." right after a line feed removed), the source's
// last-write time kept, the folder size records adjusted. The folder is
// created when missing. An existing target is never replaced: false, with
// *error (when given) EEXIST, and the caller takes another name. Other
// failures (source unreadable, folder not writable) give false and the
// error number. messageFile (a file listed in a mailbox folder, which
// another account may write) is opened once without following a link and
// must be a plain file (platform::File::OpenNoFollow).
bool StoreIMAPMessageFile(const std::string& target, const std::string& messageFile, int* error = nullptr);

// Copies source into folder (a TCopyFolder: judged for an account holder's
// text, or named as the administrator's) as target, or, with an empty target, under a
// new unique name there with extension (".tmp", ".imap"); the folder is
// created when missing. A file is never written over: a generated name that
// another writer took meanwhile is replaced by the next one, a given target
// that exists gives false (EEXIST in *error when given). Unless noArchive,
// the copy also goes to the archive (settings 153, 323, 548 with isSpam).
// True when the copy was written.
THandOn CopyMessageToFolder(const std::string& source, const TCopyFolder& folder, const std::string& target,
                         bool noArchive, const std::string& extension, bool isSpam, int* error = nullptr);
THandOn CopyMessageToFolder(const TMessageFilePath& source, const TCopyFolder& folder, const std::string& target,
                         bool noArchive, const std::string& extension, bool isSpam, int* error = nullptr);

// Converts the messages of a mailbox (its mailbox path field) between the
// layouts; true when a message file of the source layout was found.
// checkOnly finds without converting; allFolders walks every subfolder.
bool ConvertMailboxMessages(const std::string& mailboxPathField, bool toPOP3, bool checkOnly, bool allFolders);

// Writes a new account's welcome message for domain, as definitionFile
// ("messages.dat") names it; silent when anything is missing.
void PlaceWelcomeMessage(const std::string& definitionFile, const std::string& domain, TAccountRecordView account);

// Copies a stored or sent message into the archive tree (setting 154),
// below the path folder has below the mail root, else below
// domain\user\ of address; quoted date formats in the result take the
// current local time. imapExtension names the copy ".imap". Applies
// setting 438 (archive only matching addresses); the caller decides the
// rest. Nothing is reported.
void ArchiveMessageCopy(const TMessageFilePath& message, const std::string& folder, bool imapExtension,
                        const std::string& address);
// The same for a stored file.
void ArchiveMessageCopy(const std::string& messageFile, const std::string& folder, bool imapExtension,
                        const std::string& address);

// True when address matches one of the archive address patterns
// ("archivedomains.dat"; "*" and "?", case ignored), first match wins.
bool IsArchivedAddress(const std::string& address);
