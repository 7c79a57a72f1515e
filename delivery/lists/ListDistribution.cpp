// Mailing-list distribution of one posting. The file is divided into:
//  - small helpers: settings, encoded words, header edits on the context's
//    path, unique names that never replace a file;
//  - the moderation protocol (password, X-Approved, held messages and the
//    approval note);
//  - StartListDistribution, the rewrites before the thread starts;
//  - DeliverToMailingList, the handler the account dispatcher calls.
//
// Every step works on files in the temporary folder (setting 22) that this
// unit made; the message file the caller handed in is never changed or
// deleted, and the context names it again when DeliverToMailingList returns.
#include "delivery/lists/ListDistribution.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <string>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTextValues.h"
#include "core/MessageTexts.h"
#include "core/StructureUnit.h"
#include "delivery/accounts/AccountHandlers.h"
#include "delivery/accounts/AutoResponder.h"
#include "delivery/accounts/Forwarding.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/MessageTextEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/context/SystemVariables.h"
#include "delivery/lists/ListMembers.h"
#include "delivery/lists/ListSenderCheck.h"
#include "delivery/lists/ListServerReplies.h"
#include "delivery/lists/ListThread.h"
#include "delivery/queue/EntryJournal.h"
#include "delivery/queue/SettleStep.h"
#include "delivery/storage/MailboxStorage.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

using LS = TUserSettings::List;
using DL = TSMTPConnectionLayout;

constexpr int32_t kDistTempFolder = 22;
constexpr int32_t kDistArchiveOn = 153;
constexpr int32_t kDistArchiveMode = 323;
constexpr int32_t kDistArchiveNoSpam = 548;
constexpr uint8_t kDistDatabaseSource = 5;
// Attempts at a fresh unique name when a move finds its name taken.
constexpr int kDistNameAttempts = 100;

constexpr const char* kDistTokenMark = "$$msg-id:";
// The random part of a held message's name: "-" and this many hexadecimal
// digits (64 bits from the kernel's generator) before ".tmp".
constexpr size_t kDistHeldRandomDigits = 16;

void DistLog(const std::string& text) { WriteServiceLog(CurrentThreadId(), lkError, "smtp.exe", text); }

// A UTF-8 "Q" word when the text holds a byte of 128 or more, else the text.
std::string DistEncode(const std::string& text) {
  return HasHighByte(text) ? EncodeHeaderWord(text, "utf-8", mteQuotedPrintable) : text;
}

// The "%s" places of a message text filled in order.
std::string DistFillText(std::string text, const std::string& first, const std::string& second) {
  size_t at = text.find("%s");
  if (at != std::string::npos) {
    text.replace(at, 2, first);
    at = text.find("%s", at + first.size());
    if (at != std::string::npos) text.replace(at, 2, second);
  }
  return text;
}

// The context's message path and the edits on it: each edit writes a new
// file, deletes the one before and moves the context on. Its files are the
// distribution's working copies in the temporary folder.
// The header editors take the file through the editor route
// (EditMessageFileCopy), which names the edited file from then on.
class TDistFile {
public:
  explicit TDistFile(TSMTPConnection& c) : c_(c), path_(c.Get(DL::kMessageFile)) {}
  const TMessageFilePath& Path() const { return path_; }
  void MoveTo(const TMessageFilePath& path) {
    path_ = path;
    c_.Set(DL::kMessageFile, path_);
  }
  void Set(const std::string& name, const std::string& value, bool addIfMissing) {
    Edit([&](std::string& file) { return SetMessageHeader(file, name, value, true, addIfMissing); });
  }
  void Insert(const std::string& name, const std::string& value) {
    Edit([&](std::string& file) { return InsertMessageHeader(file, name, value, true); });
  }
  void Remove(const std::string& name) {
    Edit([&](std::string& file) { return RemoveMessageHeader(file, name, true, false); });
  }
  // Replaces the first occurrence of the header, or appends it at the end
  // of the header block when the message has none.
  void Put(const std::string& name, const std::string& value) {
    bool found = false;
    ReadHeaderField(path_, name, found, hfmFirst, "", "");
    if (found)
      Set(name, value, false);
    else
      Insert(name, value);
  }

private:
  TSMTPConnection& c_;
  TMessageFilePath path_;
  // An editor that edits the file in place (its name may move on): the
  // context follows, whatever it answered.
  template <typename Editor>
  void Edit(Editor edit) {
    EditMessageFileCopy(path_, [&](std::string& file) {
      edit(file);
      return true;
    });
    c_.Set(DL::kMessageFile, path_);
  }
};

// A copy of source under a new unique ".tmp" name in the temporary folder
// (the name created with O_EXCL first, so no file is ever written over),
// written as SMTP data by the message file writer; empty when it could not
// be made (none). The folder totals count the new file.
TMessageFilePath DistCopyToTemp(const platform::ReadOnlyPath& source) {
  TMessageFileWriter copy;
  if (!copy.CreateUnique(ConfigText(kDistTempFolder), ".tmp")) return {};
  const bool copied = copy.AppendMessageFile(source);
  if (!copy.Close() || !copied) {
    copy.Discard();
    return {};
  }
  TMessageFileWriter::AddToFolderSize(copy.Name());
  return copy.Name();
}

// Moves source to the name nextName makes (empty: give up) without ever
// replacing a file: a name taken meanwhile gives the next one. The folder
// totals move with the file. Empty when it failed.
template <typename F>
std::string DistMoveToFreeName(const TMessageFilePath& source, F nextName) {
  for (int attempt = 0; attempt < kDistNameAttempts; ++attempt) {
    const std::string name = nextName();
    if (name.empty()) return "";
    const int err = TMessageFileWriter::MoveOutNoReplace(source, name);
    if (err == 0) return name;
    if (err != EEXIST) return "";
  }
  return "";
}

// Moves a posting to hold into the list folder (created when missing)
// under a new name that is its release token: a unique stem, "-", 16
// random hexadecimal digits and ".tmp", made as the list server makes its
// confirmation tokens. A name is never replaced. Empty when it failed.
std::string DistMoveToHeldName(const TMessageFilePath& source, const std::string& folder) {
  ForceDirectoriesByName(folder, false);
  return DistMoveToFreeName(
      source, [&] { return folder + NewListConfirmationToken(MakeUniqueFileStem(".tmp"), false) + ".tmp"; });
}

// The file name part of a path (after the last "\" or "/").
std::string DistBaseName(const std::string& path) {
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// ---------------------------------------------------------------------------
// Moderation

// What the moderation protocol decided.
struct TModeration {
  bool distribute = false;
  bool discarded = false;  // a held message was deleted on the owner's word
  bool token = false;      // the subject carries "$$msg-id:"
  // A held message the owner released: it goes only once its distribution
  // is handed on, so a release that is tried again still finds it.
  std::string released;
  bool notHeld = false;  // a post to hold that could not be kept
};

// The release token of a subject: the trimmed text between the first
// "$$msg-id:" (any case) and the next "$$".
std::string DistReleaseToken(const std::string& subject) {
  const size_t mark = LowerCase(subject).find(kDistTokenMark);
  if (mark == std::string::npos) return "";
  const std::string rest = subject.substr(mark + std::string(kDistTokenMark).size());
  return TrimWhiteSpace(rest.substr(0, rest.find("$$")));
}

// The held message a token names, or empty when it names none: a plain
// ".tmp" name of a regular file directly in the list folder.
std::string DistHeldFile(const std::string& listFolder, const std::string& token) {
  if (!IsHeldMessageName(token)) return "";
  const std::string file = listFolder + token;
  platform::FileInfo info;
  if (platform::GetEntryInfo(file, false, info) != 0 || info.isDir || info.isLink) return "";
  return file;
}

// The approval note on top of the copy: a new file (the copy stays). When
// the note text cannot be written, the note copy is a plain copy. The note
// is no message of a context: it is made under a name of this unit's own
// in the temporary folder, for the header editor that reads it.
TMessageFilePath DistApprovalNoteCopy(TSMTPConnection& c, const TMessageFilePath& copy, const std::string& recipient) {
  const std::string line = DistFillText(GetMessageText(TMessageText::stApprovalRequest), recipient,
                                        c.Get(DL::kSender));
  TMessageFileWriter note;
  std::string noteName;
  for (int attempt = 0; attempt < kDistNameAttempts && noteName.empty(); ++attempt) {
    std::string name = MakeUniqueFileName(ConfigText(kDistTempFolder), ".tmp", false, false);
    const int err = name.empty() ? ENOENT : note.CreateNew(name);
    if (err == 0)
      noteName = std::move(name);
    else if (err != EEXIST)
      break;
  }
  TMessageFilePath result = copy;
  bool noted = false;
  if (!noteName.empty()) {
    // Message data: the sender's text cannot end the copy's data early.
    const bool written = note.Append(SMTPDataText(line + "\r\n\r\n", true));
    note.Close();
    // The note holds the sender's own text: it is put in as it is, never
    // expanded as system variables (no context).
    if (written)
      noted = EditMessageFileCopy(result, [&](std::string& file) {
        std::string wrapped;
        AddHeaderFooterText(file, noteName, "", nullptr, false, wrapped);
        if (wrapped.empty() || wrapped == file) return false;
        file = std::move(wrapped);
        return true;
      });
    DeleteFileTracked(noteName);
  }
  return noted ? result : DistCopyToTemp(copy);
}

TModeration RunModeration(TSMTPConnection& c, TAccountRecordView list, TDistFile& file,
                          const std::string& recipient, const std::string& domain) {
  TModeration m;
  const std::string password = LS::kModerationPassword.Get(list);
  const bool hold = LS::kHoldMessages.Get(list);
  const std::string approved = GetHeaderFromFile(file.Path(), "X-Approved: ");
  std::string subject = DecodeHeaderWords(GetHeaderFromFile(file.Path(), "Subject: "), hdmUtf8, false);
  m.token = LowerCase(subject).find(kDistTokenMark) != std::string::npos;

  if (!approved.empty() && approved == password) {
    file.Remove("X-Approved: ");
    m.distribute = true;
    return m;
  }
  bool needApproval = false;
  if (!password.empty() && subject.find(password) == std::string::npos) {
    needApproval = true;
  } else {
    if (!password.empty()) subject.erase(subject.find(password), password.size());
    subject = TrimWhiteSpace(subject);
    if (hold && m.token) {
      const bool discard = UpperCase(subject).rfind("-DELETE", 0) == 0;
      const std::string held = DistHeldFile(ListFolderOf(list, domain), DistReleaseToken(subject));
      if (held.empty()) {
        DistLog("List release names no held message: " + subject);
        return m;  // nothing distributed; the message goes back to its sender
      }
      if (discard) {
        DeleteFileTracked(held);
        m.discarded = true;
        return m;
      }
      const TMessageFilePath copy = DistCopyToTemp(held);
      if (copy.Empty()) return m;
      TMessageFileWriter::Delete(file.Path());
      file.MoveTo(copy);
      m.distribute = true;
      m.released = held;
      return m;
    }
    file.Remove("Thread-Topic: ");
    file.Set("Subject: ", DistEncode(subject), true);
    needApproval = hold && !m.token && password.empty();
    if (!needApproval) {
      m.distribute = true;
      return m;
    }
  }

  // Approval needed: the note copy replaces the copy as the context's file.
  const TMessageFilePath copy = file.Path();
  const TMessageFilePath noteCopy = DistApprovalNoteCopy(c, copy, recipient);
  if (noteCopy.Empty()) return m;  // the copy itself goes on
  if (hold && !m.token) {
    const std::string held = DistMoveToHeldName(copy, ListFolderOf(list, domain));
    if (held.empty()) {
      // Without the held post the owner's note would release nothing: no
      // note goes, and the post is settled as not reached.
      DistLog("List message could not be held: " + copy.FileName());
      TMessageFileWriter::Delete(noteCopy);
      m.notHeld = true;
      return m;
    }
    file.MoveTo(noteCopy);
    file.Remove("Thread-Topic: ");
    file.Set("Reply-To: ", GetFieldByIndex(TUserSettings::kAliases.Get(list), 0, ';') + "@" + domain, true);
    file.Set("Subject: ", DistEncode(std::string(kDistTokenMark) + DistBaseName(held) + "$$ " + subject), true);
  } else {
    TMessageFileWriter::Delete(copy);
    file.MoveTo(noteCopy);
    if (hold) {
      file.Remove("Thread-Topic: ");
      file.Set("Reply-To: ", GetFieldByIndex(TUserSettings::kAliases.Get(list), 0, ';') + "@" + domain, true);
    }
  }
  return m;
}

}  // namespace

std::string ListFolderOf(TAccountRecordView list, const std::string& domain) {
  return MailRoot() + domain + "\\" + GetFieldByIndex(TUserSettings::kAliases.Get(list), 0, ';') + "\\";
}

bool IsHeldMessageName(const std::string& token) {
  if (token.empty() || token == "." || token == "..") return false;
  if (token.find_first_of(std::string("\\/:\0", 4)) != std::string::npos) return false;
  // stem "-" random ".tmp": anything shorter has no random part.
  constexpr size_t kTail = 1 + kDistHeldRandomDigits + 4;
  if (token.size() <= kTail || LowerCase(token.substr(token.size() - 4)) != ".tmp") return false;
  const size_t dash = token.size() - kTail;
  if (token[dash] != '-') return false;
  for (size_t i = dash + 1; i < token.size() - 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(token[i]))) return false;
  return true;
}

THandOn StartListDistribution(TSMTPConnection& c, TAccountRecordView list, const std::string& givenDomain) {
  TDistFile file(c);
  const uint8_t posterMode = LS::kOriginalSenderHeader.Get(list);
  const uint8_t fixedMode = LS::kFixedSenderMode.Get(list);
  const bool swap = LS::kSwapSenderHeaders.Get(list) != 0;

  // 1. The poster's From text into Reply-To (or From), as read.
  if (posterMode != 0) {
    const std::string from = GetHeaderFromFile(file.Path(), "From: ");
    file.Put(posterMode == 2 || swap ? "From: " : "Reply-To: ", from);
    if (posterMode == 2) file.Put("Reply-To: ", from);
  }
  // 2. The fixed sender text, after the poster copy so it wins.
  if (fixedMode != 0) {
    const std::string fixed = LS::kFixedSender.Get(list);
    file.Put(fixedMode == 2 || !swap ? "From: " : "Reply-To: ", DistEncode(GetFieldByIndex(fixed, 0, '|')));
    if (fixedMode == 2) file.Put("Reply-To: ", DistEncode(GetFieldByIndex(fixed, 1, '|')));
  }

  // 3. The subject prefix, once in any letter case.
  const std::string extras = LS::kSubjectAndHeaders.Get(list);
  const char separator = extras.find('\xff') != std::string::npos ? '\xff' : '|';
  const std::string prefix = GetFieldByIndex(extras, 0, separator);
  if (!prefix.empty()) {
    bool found = false;
    const std::string subject =
        DecodeHeaderWords(ReadHeaderField(file.Path(), "Subject: ", found, hfmFirst, "", ""), hdmUtf8, false);
    if (!found)
      file.Insert("Subject: ", DistEncode(prefix));
    else if (LowerCase(subject).find(LowerCase(prefix)) == std::string::npos)
      file.Set("Subject: ", DistEncode(prefix + " " + subject), false);
  }

  // 4. Headers to add, one a line, appended in their order.
  std::string added = GetFieldByIndex(extras, 1, separator);
  if (!added.empty()) {
    // The administrator's text, split into its lines first; variables are
    // then filled in line by line as everywhere else in the server's own
    // texts, so a value stays in its line and the header writer keeps it in
    // its field.
    added = Trim(added) + "\r\n";
    size_t start = 0;
    while (start < added.size()) {
      size_t end = added.find('\n', start);
      if (end == std::string::npos) end = added.size();
      std::string line = Trim(std::string_view(added).substr(start, end - start));
      start = end + 1;
      if (line.empty()) break;
      if (line.find('%') != std::string::npos) line = Trim(ExpandSystemVariables(&c, line, false, false));
      const size_t blank = line.find(' ');
      const std::string name = line.substr(0, blank) + " ";
      // A name a value brought in is one word or no line at all.
      if (name.size() < 2 || std::any_of(name.begin(), name.end() - 1, [](char ch) {
            return static_cast<unsigned char>(ch) <= ' ' || ch == 0x7F;
          }))
        continue;
      const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
      file.Insert(name, DistEncode(Trim(value)));
    }
  }

  // 5. The domain.
  const std::string domain = givenDomain.empty() ? GetDomainNameByIndex(0) : givenDomain;

  // 6. The digest gets the message before the header and footer texts. A
  // posting the digest did not take goes to no member yet: tried again, it
  // reaches the digest and the members once.
  if (LS::kDigest.Get(list) != 0) {
    // An earlier try of the queue entry that added it is not repeated.
    const TEntryTarget digest("#digest");
    if (!digest.Done()) {
      if (!AddMessageToListDigest(c, list, domain)) {
        DistLog("List message could not be added to the digest: " + file.Path().FileName());
        return false;
      }
      digest.Record(TTargetOutcome::Taken);
    }
  }

  // 7. Header and footer texts (names resolved against the configuration
  // folder by the text edit).
  const std::string header = LS::kHeaderFile.Get(list);
  const std::string footer = LS::kFooterFile.Get(list);
  if (!header.empty() || !footer.empty()) {
    TMessageFilePath wrapped = file.Path();
    const bool made = EditMessageFileCopy(wrapped, [&](std::string& message) {
      std::string made;
      AddHeaderFooterText(message, header, footer, &c, true, made);
      if (made.empty()) return false;
      message = std::move(made);
      return true;
    });
    if (made) file.MoveTo(wrapped);
  }

  // 8. A group that keeps its messages: stored once in its own mailbox.
  if (LS::kGroupwareMirror.Get(list) && LS::kStoreInMailbox.Get(list)) {
    std::string item;
    GetRecipientAt(c.recipients, int(c.Get(DL::kCurrentRecipient)), item);
    return StoreMessageInMailbox(c, ExtractEmailAddress(item, true), list, false, "", 0, false);
  }

  // 9. The thread's own copy and its member argument.
  TListThreadStart start;
  start.messageFile = DistCopyToTemp(file.Path());
  if (start.messageFile.Empty()) {
    DistLog("List message could not be copied for its distribution: " + file.Path().FileName());
    return false;
  }
  start.memberArgument = LS::kMemberSource.Get(list) == kDistDatabaseSource ? ListDatabaseSourceOf(list)
                                                                              : ListMemberFileOf(list);
  start.poster = c.Get(DL::kSender);
  start.domain = domain;
  start.nestingDepth = c.Get(DL::kDepth);
  std::copy(list.begin(), list.end(), start.list.bytes.begin());
  start.spam = c.Get(DL::kSpam);
  start.messageId = c.Get(DL::kMessageId);

  // 10. A posting the incoming queue holds is distributed here, before the
  // queue lets it go; otherwise the thread starts under lock 0 and waits
  // for it before its work.
  if (c.undeliveredOwner != TUndeliveredOwner::None) {
    // A member's copy that could be neither queued again nor reported
    // keeps the posting whole with its owner.
    if (!RunListDistribution(start)) {
      c.keptWhole = true;
      DistLog("List message kept whole: a member's copy could be neither queued again nor reported");
    }
    return true;
  }
  TGlobalLockGuard lock(0);
  try {
    StartListThread(start);
  } catch (const std::exception&) {
    DistLog("List distribution thread could not be started");
    TMessageFileWriter::Delete(start.messageFile);
    return false;
  }
  return true;
}

namespace {

// A posting that reached neither the digest nor the members (nor a
// group's own mailbox): the list's address is settled as not reached, with
// the message the caller handed in (queued again with its try counted, or
// reported). When neither can be done, the message is kept whole.
void SettleListAddress(TSMTPConnection& c, const std::string& recipient) {
  const std::string address = ExtractEmailAddress(recipient, false);
  if (address.empty() || address == "<>" || SettleNotTaken(c, {address})) return;
  c.keptWhole = true;
  DistLog("List message for " + address + " could be neither queued again nor reported: it is kept whole");
}

}  // namespace

THandOn DeliverToMailingList(TSMTPConnection& c, TAccountRecordView list, const std::string& recipient) {
  ReportAccountHandlerCall("list", list, recipient);
  const TMessageFilePath entry = c.Get(DL::kMessageFile);
  // Whether the posting was handed on (held, distributed, refused or sent
  // back); false, also when a step throws before that, settles the list's
  // address as not reached.
  bool handedOn = false;
  try {
    // 1. Size limit (kilobytes, integer division).
    if (LS::kLimitSize.Get(list) && int64_t(c.Get(DL::kMessageSize)) / 1024 > int64_t(LS::kMaxSize.Get(list))) {
      SendAutoResponse(c, list, 0, recipient);
      return true;
    }
    // 2. Members only, for messages collected from remote accounts.
    if (LS::kMembersOnly.Get(list) && c.Get(DL::kCollected) && !CheckListSender(c, list, recipient)) return true;

    // 3. The domain of the list address.
    std::string domain = GetEmailDomain(ExtractEmailAddress(recipient, true));
    if (domain.empty()) domain = GetDomainNameByIndex(0);

    // 4. The working copy.
    const TMessageFilePath copy = DistCopyToTemp(entry);
    if (copy.Empty()) {
      DistLog("List message could not be copied: " + entry.FileName());
      SettleListAddress(c, recipient);
      return true;
    }
    TDistFile file(c);
    file.MoveTo(copy);

    // 5. Moderation.
    const bool moderated = LS::kModerated.Get(list);
    TModeration m;
    m.distribute = true;
    if (moderated) m = RunModeration(c, list, file, recipient, domain);
    handedOn = !m.notHeld;

    // 6. Distribution and the archive copy; a released message goes once
    // its distribution is handed on.
    if (m.distribute) {
      handedOn = false;
      handedOn = StartListDistribution(c, list, domain).Taken();
      if (handedOn && !m.released.empty()) DeleteFileTracked(m.released);
      const int64_t archiveMode = ConfigNumber(kDistArchiveMode);
      if (ConfigOn(kDistArchiveOn) && (archiveMode == 1 || archiveMode == 2) &&
          !(c.Get(DL::kSpam) && ConfigOn(kDistArchiveNoSpam)))
        ArchiveMessageCopy(c.Get(DL::kMessageFile), ListFolderOf(list, domain), false, "");
    }

    // 7. The owner copy.
    std::string target;
    const std::string owner = LS::kModerator.Get(list);
    if (moderated) {
      if (!m.distribute && !m.discarded && !m.notHeld) {
        // The envelope sender is the message's value: one address or none
        // (the forward's recipient routine parses it), never a list.
        if (LS::kHoldMessages.Get(list) && !m.token)
          target = owner.empty() ? MarkMessageText(c.Get(DL::kSender)) : owner;
        else
          target = MarkMessageText(c.Get(DL::kSender));
      }
    } else if (LS::kCopyToModerator.Get(list)) {
      target = owner;
    }
    if (!target.empty()) ForwardToAddressList(c, target, "", false);

    // 8. The working file goes; the context names its entry file again.
    const TMessageFilePath current = c.Get(DL::kMessageFile);
    if (current != entry) TMessageFileWriter::Delete(current);
  } catch (const std::exception& e) {
    DistLog(std::string("List distribution failed: ") + e.what());
    const TMessageFilePath current = c.Get(DL::kMessageFile);
    if (current != entry) TMessageFileWriter::Delete(current);
  }
  c.Set(DL::kMessageFile, entry);
  if (!handedOn) SettleListAddress(c, recipient);
  return true;
}
