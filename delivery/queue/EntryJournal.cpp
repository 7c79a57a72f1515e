// A queue entry's journal: the tokens at the end of its envelope, the
// thread's installed journal and its step chain.
#include "delivery/queue/EntryJournal.h"

#include <cstdio>

#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"

namespace {

constexpr int kJournalEnvelopeLines = 4;
constexpr char kJournalSeparator = ';';
constexpr char kJournalEnd = '!';
constexpr char kJournalKeptWhole = 'K';

thread_local TEntryJournal* t_entryJournal = nullptr;
// The names of the steps this thread is in, outermost first.
thread_local std::vector<std::string> t_entrySteps;

// A key in a token: what would end or split a token (and line ends, blanks
// and "%" itself) as %XX.
std::string EscapeJournalKey(std::string_view key) {
  std::string out;
  for (const char ch : key) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u <= ' ' || u == 0x7F || ch == '%' || ch == kJournalSeparator || ch == kJournalEnd) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", unsigned(u));
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

int JournalHexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

std::string UnescapeJournalKey(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = JournalHexDigit(text[i + 1]);
      const int lo = JournalHexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A step's name as the chain holds it: an address bare and in lower case, a
// "#"-name as given; ">" (the chain's separator) never inside a name.
std::string EntryStepName(std::string_view name) {
  std::string n;
  if (!name.empty() && name[0] == '#') {
    n = std::string(name);
  } else {
    n = LowerCase(ExtractEmailAddress(name, true));
    if (n.empty()) n = LowerCase(Trim(name));
  }
  for (char& ch : n)
    if (ch == '>') ch = '_';
  return n;
}

std::string JoinedSteps() {
  std::string chain;
  for (const std::string& s : t_entrySteps) {
    if (!chain.empty()) chain += '>';
    chain += s;
  }
  return chain;
}

std::string KeyBelowChain(std::string_view name) {
  const std::string chain = JoinedSteps();
  return chain.empty() ? EntryStepName(name) : chain + ">" + EntryStepName(name);
}

}  // namespace

TEntryJournalState ParseEntryJournal(std::string_view envelopeText) {
  TEntryJournalState state;
  size_t at = 0;
  for (int line = 0; line < kJournalEnvelopeLines; ++line) {
    const size_t lf = envelopeText.find('\n', at);
    if (lf == std::string_view::npos) return state;
    at = lf + 1;
  }
  const std::string_view tokens = envelopeText.substr(at);
  size_t start = 0;
  while (start < tokens.size()) {
    size_t end = tokens.find(kJournalSeparator, start);
    if (end == std::string_view::npos) end = tokens.size();
    const std::string_view token = tokens.substr(start, end - start);
    start = end + 1;
    // A token cut short has no end mark.
    if (token.size() < 2 || token.back() != kJournalEnd) continue;
    const std::string_view body = token.substr(1, token.size() - 2);
    if (token[0] == kJournalKeptWhole && body.empty())
      ++state.keptWholeTries;
    else if ((token[0] == char(TTargetOutcome::Taken) || token[0] == char(TTargetOutcome::Settled)) && !body.empty())
      state.done.insert(UnescapeJournalKey(body));
  }
  return state;
}

std::string EntryJournalToken(TTargetOutcome outcome, std::string_view key) {
  return std::string(1, kJournalSeparator) + char(outcome) + EscapeJournalKey(key) + kJournalEnd;
}

TEntryJournal::TEntryJournal(platform::OwnStateFile envelope, TEntryJournalState state)
    : envelope_(std::move(envelope)), state_(std::move(state)) {
  // Only this journal appends to the envelope while the entry is claimed:
  // its end is found once.
  int64_t size = 0;
  if (envelope_.IsOpen() && (envelope_.Handle().Size(size) != 0 || envelope_.Handle().Seek(size) != 0))
    envelope_ = platform::OwnStateFile::None();
}

void TEntryJournal::Append(const std::string& token) {
  // A token that cannot be written leaves its target to be handed on again
  // by a later try: the entry's try count bounds that. One written in part
  // lacks its end mark and the next one starts after it.
  if (envelope_.IsOpen()) envelope_.Handle().Write(token.data(), token.size());
}

void TEntryJournal::Record(const std::string& key, TTargetOutcome outcome) {
  if (!state_.done.insert(key).second) return;
  Append(EntryJournalToken(outcome, key));
}

void TEntryJournal::RecordKeptWholeTry() {
  ++state_.keptWholeTries;
  Append(std::string(1, kJournalSeparator) + kJournalKeptWhole + kJournalEnd);
}

std::string TEntryJournal::InheritedBy(const std::vector<std::string>& addresses, const std::string& chain) const {
  std::string tokens;
  const size_t last = chain.rfind('>');
  const std::string lastStep = last == std::string::npos ? chain : chain.substr(last + 1);
  for (const std::string& address : addresses) {
    const std::string name = EntryStepName(address);
    if (name.empty()) continue;
    // Below the address: the chain itself when it ends in the address (a
    // route's or a list's own address tried again), else the address as a
    // step below the chain (a list member, a walk's recipient).
    const std::string below =
        (lastStep == name ? chain : chain.empty() ? name : chain + ">" + name) + ">";
    for (auto it = state_.done.lower_bound(below); it != state_.done.end() && it->starts_with(below); ++it)
      tokens += EntryJournalToken(TTargetOutcome::Taken, name + ">" + it->substr(below.size()));
  }
  return tokens;
}

TEntryJournalScope::TEntryJournalScope(TEntryJournal* journal) : earlier_(t_entryJournal) {
  t_entryJournal = journal;
}

TEntryJournalScope::~TEntryJournalScope() { t_entryJournal = earlier_; }

TEntryTarget::TEntryTarget(std::string_view name) : key_(KeyBelowChain(name)) {
  t_entrySteps.push_back(EntryStepName(name));
}

TEntryTarget::~TEntryTarget() { t_entrySteps.pop_back(); }

bool TEntryTarget::Done() const { return t_entryJournal && t_entryJournal->Done(key_); }

void TEntryTarget::Record(TTargetOutcome outcome) const {
  if (t_entryJournal) t_entryJournal->Record(key_, outcome);
}

bool EntryTargetDone(std::string_view name) { return t_entryJournal && t_entryJournal->Done(KeyBelowChain(name)); }

void RecordEntryTarget(std::string_view name, TTargetOutcome outcome) {
  if (t_entryJournal) t_entryJournal->Record(KeyBelowChain(name), outcome);
}

std::string RepeatableEntryTarget(std::string_view name) {
  if (!t_entryJournal) return std::string(name);
  const int n = t_entryJournal->NamedAgain(KeyBelowChain(name));
  return n == 1 ? std::string(name) : std::string(name) + "#" + std::to_string(n);
}

TEntryJournal* CurrentEntryJournal() { return t_entryJournal; }

std::string CurrentEntryChain() { return JoinedSteps(); }
