// The thread's current record of matches stopped at their own bound.
#include "core/MatchBounds.h"

#include "core/CommandUnit.h"
#include "core/TextHelpers.h"

namespace {

thread_local TMatchBoundRecord* t_matchBounds = nullptr;

// The one line for a message: how many rules stopped, then their names as
// far as the line holds them.
void LogMatchBoundsUsedUp(const TMatchBoundRecord& record) {
  std::string line = "Matching stopped at its own bound for " + std::to_string(record.names.size()) +
                     (record.names.size() == 1 ? " rule" : " rules") +
                     " of the message, taken as not matched (the message is not fully checked): ";
  for (size_t i = 0; i < record.names.size(); ++i) line += (i ? "; " : "") + record.names[i];
  // One line: a name holds no line break or control character.
  for (char& ch : line)
    if (static_cast<unsigned char>(ch) < ' ') ch = '?';
  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", CutTo(line, 255), 1);
}

}  // namespace

TMatchBoundScope::TMatchBoundScope(bool fresh)
    : dns_(fresh || !t_matchBounds), before_(t_matchBounds), set_(fresh || !t_matchBounds) {
  if (set_) t_matchBounds = &own_;
}

TMatchBoundScope::~TMatchBoundScope() {
  if (!set_) return;
  t_matchBounds = before_;
  try {
    if (!own_.names.empty()) LogMatchBoundsUsedUp(own_);
  } catch (...) {
  }
}

TMatchBoundRecord* CurrentMatchBoundRecord() { return t_matchBounds; }

int64_t MatchRefusals() {
  const TMatchBoundRecord* record = t_matchBounds;
  return record ? record->refusals + DnsBoundRefusals() : 0;
}

void CountMatchRefusal() {
  if (TMatchBoundRecord* record = t_matchBounds) ++record->refusals;
}

void ReportMatchBoundUsedUp(const std::string& who) {
  TMatchBoundRecord* record = t_matchBounds;
  if (!record) return;
  for (const std::string& noted : record->names)
    if (noted == who) return;
  record->names.push_back(who);
}
