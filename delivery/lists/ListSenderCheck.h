// The sender check of mailing lists that accept postings only from their
// members: whether a message's envelope sender may post to a list.
//
// The answer depends on the list's member source (byte 1288):
//  - 0 (and any value above 5): the member file, the first ";" item of the
//    member-source text (offset 774) resolved against the configuration
//    folder;
//  - 1 to 4: the sender must be a local account (1 of the list's domain,
//    2 of any domain, 3 a domain administrator (byte 1022), 4 a server
//    administrator (byte 1284));
//  - 5: the list's database members, exported by the database back end into
//    a temporary member file that is deleted afterwards.
//
// A member line is "member;flags[;variables]". The member matches the sender
// when it is a group reference ("[group]") holding the sender, a pattern
// with "*" the sender fits, or the sender's address itself (ASCII case
// ignored). A matching line lets the sender post when its flags have bit 2
// (empty or 0 flags: the list's default flags, offset 2463, or 3) or when
// the list is a group account (type 7); otherwise the search goes on.
//
// Every failure (unknown sender, unreadable file, no back end) answers
// false. Runs on the caller's thread; the back end's call holds the
// database pool. No global lock is taken.
#pragma once
#include <string>

#include "core/AccountRecord.h"

class TSMTPConnection;

// CheckListSender: true when the envelope sender of context may post to the
// list account list, whose address is listAddress (its domain counts for
// member source 1).
bool CheckListSender(const TSMTPConnection& context, TAccountRecordView list, const std::string& listAddress);

// The address the member-file check compares: the envelope sender, or with
// the sender's account loaded in the context its first alias + "@" + the
// sender's domain; a rewritten (SRS) sender turned back into the address it
// stands for; bare and lower-cased. Empty when there is no sender.
std::string ListSenderAddress(const TSMTPConnection& context);

// The member-file check on its own: true when a line of fileName matches
// sender (bare, lower-cased, as ListSenderAddress gives it) and lets it post
// under the list's type and default flags. Lines are read up to 255 bytes
// (longer ones are cut). False for an empty sender or a file that cannot be
// opened.
bool CheckListMemberFileSender(const std::string& fileName, const std::string& sender, TAccountRecordView list);
