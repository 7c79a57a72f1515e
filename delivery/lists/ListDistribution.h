// The distribution of one posting to a mailing list or group account: the
// list's size limit and members-only rule, the moderation protocol (a
// password in the subject, an "X-Approved" header, or a held message the
// owner releases or discards), the archive and owner copies, and the
// preparation of the message for the members (sender headers, subject
// prefix, added headers, digest, header and footer texts) before the
// distribution thread is started.
//
// DeliverToMailingList, the entry of the account dispatcher, is declared in
// delivery/accounts/AccountHandlers.h beside the other handlers.
//
// Held messages: a new post to a list in hold mode is kept unchanged in the
// list folder (mail root + domain + "\" + list alias + "\") under a unique
// name that carries 64 random bits (stem + "-" + 16 hexadecimal digits +
// ".tmp"). That name is the release token the owner sends back in the
// subject as "$$msg-id:NAME$$", so only a reader of the owner's note can
// release or discard the post. A token counts only in that form, as a
// plain file name of an existing file directly in the list folder
// (IsHeldMessageName and an existing regular file); anything else, the
// day's digest files and posts held under a name without the random part
// included, names no held file.
#pragma once
#include <string>

#include "core/AccountRecord.h"
#include "core/HandOn.h"

class TSMTPConnection;

// Prepares the context's current message file for the members and starts
// the list's distribution thread with a copy of it (under global lock 0).
// Every header edit deletes the file before it and moves the context's path
// on, so the context must name a working copy of the caller's own; the
// caller deletes the file the context names on return. domain empty means
// the primary domain. A group account with group flags bits 0 and 2 gets
// the message stored once in its own mailbox instead, and no thread starts.
// True once the posting is handed on (stored, in the digest and with its
// distribution); false when it reached none of them: the digest did not
// take it, the group's store failed or the distribution's copy could not be
// made or started. The caller then settles the list's address as not
// reached.
THandOn StartListDistribution(TSMTPConnection& context, TAccountRecordView list, const std::string& domain);

// The list folder of a list account in domain: mail root + domain + "\" +
// the first alias + "\".
std::string ListFolderOf(TAccountRecordView list, const std::string& domain);

// Whether a release token may name a held message: a plain file name (no
// "\", "/", ":" or NUL) of the form stem + "-" + 16 hexadecimal digits +
// ".tmp" (ASCII case ignored).
bool IsHeldMessageName(const std::string& token);
