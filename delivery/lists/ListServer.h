// The list server: a mailing-list account with the list-server flag whose
// mail is read as commands (subscribe, unsubscribe, change a subscription,
// list lists and members, edit a user's black and white lists, help), each
// answered by a report (delivery/lists/ListServerReplies.h). The handler itself,
// DeliverToListServer, is declared in delivery/accounts/AccountHandlers.h.
//
// Commands come from mail: nothing here runs a program or includes a file a
// message names. Member-file changes hold global lock 2 and the member
// file's flock from the read to the write (TListFileLock, so no change made
// by another process meanwhile is lost) and replace the file whole (a
// temporary file renamed over it); a write that fails answers
// "List server command error: " with the command line and leaves the file
// as it was.
//
// Every line written into a member, rules or confirmation file comes from a
// checked value: the requester is the one address of Reply-To (else From,
// else the envelope sender), with a display name only when it cannot add a
// field; a request without one is not answered (it is logged). A JOIN- or
// LEAVE-family command whose address is not one bare address, whose name
// could add a field or move the address, or with a control character in
// any argument is refused ("Unknown list server command: " with the line);
// BL and WL refuse such an address with "List server command error: ". A
// command read from the Subject ends at its first line end.
//
// The list server never answers mail that answers mail: a message no
// automatic answerer answers (AutomaticAnswerRefusal: Auto-Submitted other
// than "no", a List- field, bulk mail, the null sender), or one from its
// own address. Its replies carry "Auto-Submitted: auto-replied", written by
// the door of made messages.
#pragma once
#include <string>

#include "core/AccountRecord.h"
#include "delivery/lists/ListServerReplies.h"
#include "platform/FileSystem.h"

// The member-file edits of the LEAVE family and the mode and vacation
// changes.
enum class TListMemberEdit { Leave, Digest, Normal, Vacation, NoVacation };

// Under lock 2 and the file's flock, every line of the member file whose bare address equals
// address (ASCII case ignored) is dropped (Leave) or rewritten as field 0,
// the new flags (empty for the list's default) and the fields from field 2
// on; other lines stay as read. The file is replaced whole. False when it
// could not be read or replaced (it is then as it was).
bool EditListMemberFile(const std::string& memberFile, const std::string& address, TListMemberEdit edit,
                        uint8_t defaultFlags);

// Runs the request's current command line; confirmed for a command
// replayed from a confirmation.
void ProcessListServerCommands(TListServerRequest& request, bool confirmed);

// Reads the request message's headers into the request: Reply-To, From
// (decoded and as written) and Subject.
void ReadListServerRequestHeaders(TListServerRequest& request, const platform::ReadOnlyPath& messageFile);

// Sets requester (the one address of the decoded Reply-To, else From, else
// the envelope sender; "" when that field holds no single address), reply
// recipients, user, from (the sender identity of From as written,
// ParseSenderIdentity) and owner flag for the next command, from the
// headers the request holds.
void ResolveListServerRequester(TListServerRequest& request);

// Whether an item of from shares an address with the owner
// field (offset 516; group references expanded). Both sides are compared
// as alias@domain, the primary domain filled in where missing.
bool IsListServerOwner(TAccountRecordView listServer, const std::string& from);

// Whether the list server serves list: with no served-lists file or the
// whole-domain flag, lists of the server's own domain; otherwise the lists
// the served-lists file names (a file that cannot be read serves none).
bool IsServedList(TAccountRecordView listServer, const std::string& serverAddress, const std::string& list);
