// What a queue entry's delivery already did, so that a later try of the
// entry (put back after a failed try, kept whole, or re-made as a copy list
// or a list's distribution) hands the message on only to the targets not yet
// done. Each target is named by its path from the entry: the entry's
// recipient, then each step below it ("news>bob" for a list member,
// "r>#Copy:DIGEST>carol" for a route's copy). The outcomes are kept at the end of
// the entry's envelope, after its four lines, one token each, appended as
// they happen:
//   ";" kind key "!"   kind T taken, S settled (queued again or reported);
//   ";K!"              a try that kept the entry whole.
// A token cut short by a kill or a full disk lacks its "!" and counts for
// nothing. An envelope of an earlier form has no tokens: nothing is done.
//
// The marks are honoured only for an envelope read as the queue's own file
// (OwnStateFile); the queue installs the journal for the thread that runs
// the entry, and every delivery step asks it through TEntryTarget.
#pragma once
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/OwnStateFolder.h"

enum class TTargetOutcome : char {
  Taken = 'T',    // stored, or handed to the outgoing queue
  Settled = 'S',  // queued again as an entry of its own, or reported
};

// The tokens of an envelope's text, from after its fourth line.
struct TEntryJournalState {
  std::set<std::string> done;
  int keptWholeTries = 0;
};
TEntryJournalState ParseEntryJournal(std::string_view envelopeText);
// One token for key (as it is appended, and as a new entry starts with).
std::string EntryJournalToken(TTargetOutcome outcome, std::string_view key);

// The journal of the entry being delivered: its marks and the envelope it
// appends to (none: the marks are kept in memory only).
class TEntryJournal {
public:
  TEntryJournal(platform::OwnStateFile envelope, TEntryJournalState state);
  bool Done(const std::string& key) const { return state_.done.count(key) != 0; }
  void Record(const std::string& key, TTargetOutcome outcome);
  // Counts a try that kept the entry whole.
  void RecordKeptWholeTry();
  int KeptWholeTries() const { return state_.keptWholeTries; }
  // The tokens a new entry for addresses starts with, spooled from the
  // step chain: the marks below each address, named from the address.
  std::string InheritedBy(const std::vector<std::string>& addresses, const std::string& chain) const;
  // How many times key was named by NamedAgain in this try, this one
  // included.
  int NamedAgain(const std::string& key) { return ++named_[key]; }

private:
  void Append(const std::string& token);

  platform::OwnStateFile envelope_;
  TEntryJournalState state_;
  std::map<std::string, int> named_;
};

// Installs journal (nullptr: none) for this thread while it lives; the one
// before comes back after.
class TEntryJournalScope {
public:
  explicit TEntryJournalScope(TEntryJournal* journal);
  ~TEntryJournalScope();
  TEntryJournalScope(const TEntryJournalScope&) = delete;
  TEntryJournalScope& operator=(const TEntryJournalScope&) = delete;

private:
  TEntryJournal* earlier_;
};

// One step of the delivery at hand towards a target (an address, or a
// "#"-name of a made message or a route's own hand-on): the step chain
// below it names it while it lives. Without an installed journal nothing is
// done and nothing is recorded.
class TEntryTarget {
public:
  explicit TEntryTarget(std::string_view name);
  ~TEntryTarget();
  TEntryTarget(const TEntryTarget&) = delete;
  TEntryTarget& operator=(const TEntryTarget&) = delete;
  // Handed on by an earlier try of the entry.
  bool Done() const;
  void Record(TTargetOutcome outcome) const;

private:
  std::string key_;
};

// The same for a target named below the current chain without making it a
// step (the remote recipients of one walk, handed on in one call).
bool EntryTargetDone(std::string_view name);
void RecordEntryTarget(std::string_view name, TTargetOutcome outcome);

// The name of a target that one try may hand on more than once below the
// same step (two system messages to one instant-message target, two archive
// copies into one folder): name the first time, "name#N" the Nth, so each
// hand-on keeps its own mark and a later try, naming them in the same
// order, finds each done. Without an installed journal: name.
std::string RepeatableEntryTarget(std::string_view name);

// The journal installed for this thread and the current step chain.
TEntryJournal* CurrentEntryJournal();
std::string CurrentEntryChain();
