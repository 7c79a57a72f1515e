// The rules stage: rules files evaluated line by line over one message.
#include "filtering/rules/RulesEngine.h"

#include <cstdio>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/AccessUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/MatchBounds.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "filtering/content/ContentFilters.h"
#include "filtering/record/ContentFilterRecord.h"
#include "filtering/rules/PatternLists.h"
#include "filtering/rules/RuleConversion.h"
#include "filtering/rules/RuleLines.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Expression.h"

namespace rules_engine_detail {

using CL = TSMTPConnectionLayout;

constexpr int32_t kServerRulesSetting = 142;
constexpr size_t kTitleMax = 255;
constexpr uint8_t kLevelReject = 0;
constexpr uint8_t kLevelAccept = 1;
constexpr uint8_t kLevelDelete = 2;
constexpr uint8_t kLevelSpam = 3;
constexpr uint8_t kLevelActionsOnly = 4;
constexpr uint8_t kLevelQuarantine = 5;

platform::RecordSpan Image(uint8_t* context) { return platform::RecordSpan(context, kSMTPConnectionSize); }

// The context's recipients, bare and lower-cased, in list order.
std::vector<std::string> ContextRecipients(const uint8_t* context) {
  std::vector<std::string> out;
  const std::string list = NeighbourHooks().GetContextRecipients(context);
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    const std::string item = Trim(std::string_view(list).substr(pos, end - pos));
    pos = end + 1;
    if (!item.empty()) out.push_back(LowerCase(ExtractEmailAddress(item, true)));
  }
  return out;
}

// A user-written list file must name a file inside the configuration
// folder: no absolute name, no ".." component.
bool ListFileStaysInside(const std::string& name) {
  if (name.empty() || IsPatternGroupReference(name)) return true;
  if (IsAbsolutePath(name)) return false;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find_first_of("/\\", pos);
    if (end == std::string::npos) end = name.size();
    if (Trim(std::string_view(name).substr(pos, end - pos)) == "..") return false;
    pos = end + 1;
  }
  return true;
}

// A user-written folder stays inside the mailbox: no ".." component.
bool FolderStaysInside(const std::string& folder) {
  size_t pos = 0;
  while (pos <= folder.size()) {
    size_t end = folder.find_first_of("/\\", pos);
    if (end == std::string::npos) end = folder.size();
    if (Trim(std::string_view(folder).substr(pos, end - pos)) == "..") return false;
    pos = end + 1;
  }
  return true;
}

struct TRuleRun {
  uint8_t* context = nullptr;
  const TRulesFileCall* call = nullptr;
  bool fileResult = true;
  TContentFilterRecord record;
  bool bodyRegistered = false;
  std::string sender;
  std::string peer;
  // The context's recipients, read when a rule first needs them (a long
  // list is not parsed again for every file of the message).
  bool recipientsRead = false;
  std::vector<std::string> recipientList;
  const std::vector<std::string>& Recipients() {
    if (!recipientsRead) {
      recipientList = ContextRecipients(context);
      recipientsRead = true;
    }
    return recipientList;
  }
  // Values of the matching rule.
  bool encrypt = false;
  int32_t priority = 0;
  int32_t messageFlags = 0;
  std::string folder;
  std::string headerEdits;
  bool messageTextMode = false;
  bool messageMade = false;
  SMTPData message;
  std::vector<std::string> lines;
};

std::vector<std::string> ReadRuleLines(const std::string& path, bool& opened) {
  std::vector<std::string> lines;
  std::string text;
  // not a list file: the rules file the stage was given.
  opened = TryLoadFileToString(path, text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// Registers the markers of every coded condition of the file once, and
// scans the message when there are any.
void RegisterRuleFileMarkers(TRuleRun& run) {
  run.bodyRegistered = true;
  uint8_t current = 0;
  for (const std::string& line : run.lines) {
    if (StripLineComments(line).empty()) continue;
    std::string ruleText, actionText;
    uint8_t level = current;
    if (ParseRuleLine(line, ruleText, level, current, actionText) != uint8_t(TRuleLineKind::CodedConditions))
      continue;
    for (std::string piece : SplitRuleConditions(ruleText).texts) {
      uint8_t kind = 0, comparison = 0, modifiers = 0;
      bool negate = false;
      ParseRuleConditionCode(piece, kind, comparison, modifiers, negate);
      RegisterConditionMarker(run.record, kind, comparison, piece, modifiers);
    }
  }
  run.record.markersRegistered = true;
  if (!run.record.markers.empty()) EnsureMessageParsed(run.context, run.record);
}

bool EvaluateRuleCondition(TRuleRun& run, std::string text) {
  uint8_t kind = 0, comparison = 0, modifiers = 0;
  bool negate = false;
  ParseRuleConditionCode(text, kind, comparison, modifiers, negate);
  if (!run.bodyRegistered && (kind == 6 || kind == 8 || kind == 11 || kind == 12 || kind == 14))
    RegisterRuleFileMarkers(run);
  if ((comparison == 12 || comparison == 13) && run.call->userWritten && !ListFileStaysInside(text)) text.clear();
  TContentFilterCondition condition;
  condition.headerType = kind;
  condition.containType = comparison;
  condition.contain = text;
  condition.modifiers = modifiers;
  bool result = false;
  const int64_t refusedBefore = MatchRefusals();
  try {
    result = EvaluateFilterCondition(run.context, condition, run.record);
  } catch (...) {
    result = false;
  }
  // A condition whose match stopped at its own bound is unknown: not
  // matched, and not matched negated either.
  if (negate && !result && MatchRefusals() != refusedBefore) return false;
  return negate ? !result : result;
}

bool EvaluateRuleConditionChain(TRuleRun& run, const std::string& ruleText) {
  const TRuleConditionPieces pieces = SplitRuleConditions(ruleText);
  if (pieces.texts.size() == 1) return EvaluateRuleCondition(run, pieces.texts[0]);
  // The pieces' words joined for the expression evaluator, where AND binds
  // closer than OR: the chain is an OR of AND groups. A piece (other than
  // the last) whose group is already false, or that follows a true group,
  // cannot change the value: it is written as FALSE without being tested.
  std::string expression;
  bool last = false;
  bool anyGroupTrue = false;
  bool groupValue = true;
  for (size_t i = 0; i < pieces.texts.size(); ++i) {
    if (i > 0) {
      if (!pieces.andJoin[i]) {
        anyGroupTrue = anyGroupTrue || groupValue;
        groupValue = true;
      }
      expression += pieces.andJoin[i] ? "  AND  " : "  OR  ";
    }
    const bool needed = i + 1 == pieces.texts.size() || (!anyGroupTrue && groupValue);
    last = needed && EvaluateRuleCondition(run, pieces.texts[i]);
    groupValue = groupValue && last;
    expression += last ? "TRUE" : "FALSE";
  }
  int64_t value = 0;
  std::string error;
  if (!platform::EvaluateExpression(expression, value, error)) return last;
  return value > 0;
}

// The recipients a rule's attributes reach.
std::vector<size_t> AttributeTargets(TRuleRun& run) {
  std::vector<size_t> out;
  const int32_t index = run.call->recipientIndex;
  switch (run.call->scope) {
    case TRuleScope::Message:
      for (size_t i = 0; i < run.Recipients().size(); ++i) out.push_back(i);
      break;
    case TRuleScope::Domain: {
      if (index < 0 || size_t(index) >= run.Recipients().size()) break;
      const std::string domain = GetEmailDomain(run.Recipients()[size_t(index)]);
      for (size_t i = 0; i < run.Recipients().size(); ++i)
        if (GetEmailDomain(run.Recipients()[i]) == domain) out.push_back(i);
      break;
    }
    case TRuleScope::Account:
      if (index >= 0) out.push_back(size_t(index));
      break;
  }
  return out;
}

void ApplyRuleAttributes(TRuleRun& run, uint8_t level) {
  const int64_t flags = RuleAttributeFlags(run.encrypt, run.priority, run.messageFlags);
  for (size_t i : AttributeTargets(run)) {
    NeighbourHooks().SetContextRecipientRuleAttributes(run.context, i, run.folder, run.headerEdits, flags);
    uint8_t verdict = rvNone;
    switch (level) {
      case kLevelAccept: verdict = rvGenuine; break;
      case kLevelDelete: verdict = rvDrop; break;
      case kLevelSpam:
      case kLevelQuarantine: verdict = rvSpam; break;
      case kLevelReject:
        // With several recipients only these are dropped; the message goes
        // on for the others.
        if (run.Recipients().size() > 1) {
          verdict = rvDrop;
          run.fileResult = true;
        }
        break;
      default: break;
    }
    if (verdict != rvNone) NeighbourHooks().SetContextRecipientVerdict(run.context, i, verdict);
  }
}

// Expands %%variables%% with the rule's recipient as the current one; a
// recipient list (asRecipients) through delivery's one recipient routine.
std::string ExpandForRecipient(TRuleRun& run, const std::string& value, bool asRecipients = false) {
  if (value.find("%%") == std::string::npos) return value;
  auto image = Image(run.context);
  const uint16_t savedIndex = CL::kCurrentRecipient.Get(image);
  const std::string savedAddress = CL::kCurrentRcptAddress.Get(image);
  const int32_t index = run.call->recipientIndex;
  const bool set = run.call->scope != TRuleScope::Message && index >= 0 && size_t(index) < run.Recipients().size();
  if (set) {
    CL::kCurrentRecipient.Set(image, uint16_t(index));
    CL::kCurrentRcptAddress.Set(image, run.Recipients()[size_t(index)]);
  }
  const std::string out = asRecipients ? NeighbourHooks().ExpandContextRecipients(run.context, value, false)
                                       : NeighbourHooks().ExpandContextVariables(run.context, value);
  if (set) {
    CL::kCurrentRecipient.Set(image, savedIndex);
    CL::kCurrentRcptAddress.Set(image, savedAddress);
  }
  return out;
}

std::string WithExtensionNoSep(std::string value) {
  const std::string lower = LowerCase(value);
  const std::string key = "%%extension%%";
  const size_t at = lower.find(key);
  if (at != std::string::npos) value.replace(at, key.size(), "%%extensionnosep%%");
  return value;
}

// Runs the letters of a matching rule; true when the file goes on.
bool ExecuteRuleActions(TRuleRun& run, const std::string& actionText) {
  run.encrypt = false;
  run.priority = 0;
  run.messageFlags = 0;
  run.folder.clear();
  run.headerEdits.clear();
  bool goOn = false;
  const bool userWritten = run.call->userWritten;
  for (TRuleActionItem& item : SplitRuleActionItems(actionText)) {
    if (item.letter == 'O' || item.letter == 'P') item.value = WithExtensionNoSep(item.value);
    if (item.letter == 'F' || item.letter == 'O' || item.letter == 'P')
      item.value = ExpandForRecipient(run, item.value, item.letter == 'F');
    switch (item.letter) {
      case 'C': goOn = true; break;
      case 'R': run.fileResult = TextToInteger(Trim(item.value)) == 1; break;
      case 'E':
        run.encrypt = true;
        ApplyRuleAttributes(run, kLevelActionsOnly);
        break;
      case 'Y':
        run.priority = int32_t(TextToInteger(Trim(item.value)));
        ApplyRuleAttributes(run, kLevelActionsOnly);
        break;
      case 'G':
        run.messageFlags = int32_t(TextToInteger(Trim(item.value)));
        ApplyRuleAttributes(run, kLevelActionsOnly);
        break;
      case 'H': run.headerEdits = item.value; break;
      case 'O':
        if (!userWritten || FolderStaysInside(item.value)) run.folder = item.value;
        break;
      case 'M':
        run.messageTextMode = true;
        run.messageMade = false;
        if (!CL::kMessageFile.Get(Image(run.context)).Empty()) {
          // Users' files get no message values in their directives; no
          // file is included and no program run for any file.
          uint8_t* const context = run.context;
          try {
            run.message = ComposeRuleMessage(
                item.value, HeaderFieldLine("Date", Rfc822DateNow(false, false)),
                [context](const std::string& text) { return NeighbourHooks().ExpandContextVariables(context, text); },
                [context, userWritten](std::string& text) {
                  NeighbourHooks().ApplyMessageHeaderDirectives(userWritten ? nullptr : context, text);
                });
            run.messageMade = true;
          } catch (const std::exception&) {
            run.messageMade = false;
          }
        }
        break;
      case 'F':
        if (run.messageTextMode) {
          // Without a made text (no message file) the copy finds no file,
          // as a text that could not be written.
          const SMTPData text = run.messageMade ? run.message : SMTPData();
          // The copy's recipients it does not reach are settled by the copy.
          static_cast<void>(NeighbourHooks().ForwardRuleCopy(run.context, item.value, &text));  // settled by: the made message
        } else {
          static_cast<void>(NeighbourHooks().ForwardRuleCopy(run.context, item.value, nullptr));  // settled by: the made message
        }
        break;
      case 'P':
        if (run.call->scope == TRuleScope::Account && run.call->recipientIndex >= 0 && FolderStaysInside(item.value))
          // A folder copy has no recipient of its own to queue again for: its
          // failure is named in the log.
          if (!NeighbourHooks().StoreRuleFolderCopy(run.context, size_t(run.call->recipientIndex), item.value))
            WriteServiceLog(CurrentThreadId(), lkError, "smtp.exe",
                            "Rule copy to folder " + item.value.substr(0, 255) + " could not be stored");
        break;
      case 'T':
        if (!item.value.empty() && run.call->title) *run.call->title = item.value.substr(0, kTitleMax);
        break;
      case 'S':
        run.fileResult = true;
        return true;
      case 'X': return goOn;
      default: break;
    }
  }
  return goOn;
}

void ApplyMessageWideVerdict(TRuleRun& run, uint8_t level) {
  auto image = Image(run.context);
  switch (level) {
    case kLevelAccept:
      CL::kSpam.Set(image, false);
      CL::kSpamAction.Set(image, kSpamActionNone);
      CL::kGenuine.Set(image, true);
      break;
    case kLevelDelete: CL::kDiscard.Set(image, true); break;
    case kLevelSpam:
    case kLevelQuarantine:
      CL::kSpam.Set(image, true);
      CL::kReasonBits.Set(image, uint16_t(CL::kReasonBits.Get(image) | kReasonRules));
      CL::kSpamAction.Set(image, level == kLevelSpam ? kSpamActionSpam : kSpamActionQuarantine);
      break;
    default: break;
  }
}

std::string ConfigFile(const std::string& name) { return GetConfigDir() + name; }

}  // namespace rules_engine_detail

namespace rules_engine_detail {

// A rule's message text taken apart: its head's fields (name, value as
// written, folds kept) and its body as written.
struct TRuleTemplate {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

TRuleTemplate SplitRuleTemplate(std::string_view text) {
  TRuleTemplate out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    size_t next = end;
    if (next < text.size()) next += text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n' ? 2 : 1;
    if (line.empty()) {
      pos = next;  // the empty line ends the head
      break;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !out.fields.empty()) {
      out.fields.back().second += "\r\n" + std::string(line);
    } else {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || !IsHeaderFieldName(line.substr(0, colon))) break;  // the body starts here
      out.fields.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    pos = next;
  }
  out.body = std::string(text.substr(std::min(pos, text.size())));
  return out;
}

// The head of fields, each written by the header writer; a field the
// writer refuses (no field name) is left out. "Date" in front when none of
// them is one.
THeaderBlock RuleTemplateHead(const TRuleTemplate& t, const THeaderFieldLine& date, const TRuleTextFill& expand) {
  THeaderBlock head;
  bool dated = false;
  for (const auto& field : t.fields) dated = dated || SameText(field.first, "Date");
  if (!dated) head.Add(date);
  for (const auto& [name, value] : t.fields) {
    try {
      head.Add(HeaderFieldLine(name, expand ? expand(value) : value));
    } catch (const EHeaderField&) {
    }
  }
  return head;
}

}  // namespace rules_engine_detail

SMTPData ComposeRuleMessage(std::string_view text, const THeaderFieldLine& date, const TRuleTextFill& expand,
                            const std::function<void(std::string&)>& directives) {
  using namespace rules_engine_detail;
  const TRuleTemplate t = SplitRuleTemplate(Trim(text));
  THeaderBlock head = RuleTemplateHead(t, date, expand);
  if (directives && t.body.find("$$") != std::string::npos) {
    // The directives rewrite fields of the head made so far; what comes back
    // is written again as fields, each value as it stands.
    std::string whole = head.Text() + "\r\n" + t.body;
    directives(whole);
    head = RuleTemplateHead(SplitRuleTemplate(whole), date, nullptr);
  }
  std::string body = expand ? expand(t.body) : t.body;
  while (!body.empty() && static_cast<unsigned char>(body.back()) <= ' ') body.pop_back();
  TMimeComposer message(head, head.Text().size() + body.size() + 4);
  message.Body(body);
  message.Body("\r\n");
  // As message data: every line break CR LF, every dot that starts a line
  // doubled.
  return SMTPDataText(message.Take(), true);
}

SMTPData PrepareRuleMessageText(std::string_view text, const std::string& dateLine) {
  return ComposeRuleMessage(text, HeaderFieldLineFromText(dateLine), nullptr, nullptr);
}

bool MatchRuleAddressPattern(const std::string& patternText, const std::string& sender, const std::string& peer) {
  const std::string pattern = LowerCase(patternText);
  if (IsIPAddressPattern(pattern)) return !peer.empty() && MatchAddressAgainstList(peer, pattern, "");
  if (IsPatternGroupReference(pattern)) return MatchPatternList(sender, pattern, peer, false, false, false, false);
  std::string bare = ExtractEmailAddress(pattern, true);
  if (!bare.empty() && bare[0] == '@') bare.erase(0, 1);
  if (bare.empty()) return false;
  if (bare.find('@') != std::string::npos) return WildcardMatch(sender, bare);
  const size_t at = sender.find('@');
  return WildcardMatch(at == std::string::npos ? std::string() : sender.substr(at + 1), bare);
}

int64_t RuleAttributeFlags(bool encrypt, int32_t priority, int32_t messageFlags) {
  int64_t flags = 0;
  if (encrypt) flags |= 1;
  if (priority > 0) flags |= 2 | (int64_t(priority & 7) << 2);
  if (messageFlags > 0) flags |= 0x20 | (int64_t(messageFlags) << 6);
  return flags;
}

bool EvaluateRulesFile(uint8_t* context, const TRulesFileCall& call) {
  using namespace rules_engine_detail;
  if (!context || call.rulesPath.empty() || !FileExistsByName(call.rulesPath, false)) return true;
  TRuleRun run;
  run.context = context;
  run.call = &call;
  run.peer = NeighbourHooks().GetContextPeerAddress(context);
  run.sender = LowerCase(ExtractEmailAddress(CL::kSender.Get(Image(context)), true));
  bool opened = false;
  run.lines = ReadRuleLines(call.rulesPath, opened);
  // Each match is bounded on its own; the rules whose bound was used up are
  // logged once for the message (for the file outside a message's run).
  TMatchBoundScope bounds;
  uint8_t current = 0;
  size_t lineNumber = 0;
  for (const std::string& line : run.lines) {
    ++lineNumber;
    if (StripLineComments(line).empty()) continue;
    std::string ruleText, actionText;
    uint8_t level = current;
    const uint8_t kind = ParseRuleLine(line, ruleText, level, current, actionText);
    bool matched = false;
    if (kind == uint8_t(TRuleLineKind::LevelOnly)) continue;
    if (kind == uint8_t(TRuleLineKind::AddressPattern)) {
      matched = MatchRuleAddressPattern(ruleText, run.sender, run.peer);
    } else {
      const std::string trimmedActions = Trim(actionText);
      if (!trimmedActions.empty() && (trimmedActions[0] == 'X' || trimmedActions[0] == 'x')) continue;
      const int64_t refusedBefore = MatchRefusals();
      matched = EvaluateRuleConditionChain(run, ruleText);
      // A rule that matched is known (a stopped match never makes one
      // hold), however many of its lines stopped at their bound.
      if (!matched && MatchRefusals() != refusedBefore)
        ReportMatchBoundUsedUp("the rule at line " + std::to_string(lineNumber) + " of " + call.rulesPath);
    }
    if (!matched) continue;
    run.fileResult = level >= kLevelAccept && level <= kLevelQuarantine;
    const bool goOn = ExecuteRuleActions(run, actionText);
    if (call.scope == TRuleScope::Message) {
      ApplyRuleAttributes(run, kLevelActionsOnly);
      ApplyMessageWideVerdict(run, level);
    } else {
      ApplyRuleAttributes(run, level);
    }
    if (!goOn) break;
  }
  FreeContentFilterRecord(run.record);
  auto image = Image(context);
  const bool discard = CL::kDiscard.Get(image);
  if ((!run.fileResult || discard) && !call.bypassPath.empty()) {
    const bool matched = NeighbourHooks().MatchContextAddressListFile(context, call.bypassPath);
    if (!discard) {
      run.fileResult = matched;
    } else if (matched) {
      CL::kDiscard.Set(image, false);
      run.fileResult = true;
    }
  }
  return run.fileResult;
}

bool ApplyRulesFile(uint8_t* context, const std::string& rulesPath, std::string* title,
                    const std::string& bypassPath, bool userWritten) {
  TRulesFileCall call;
  call.rulesPath = rulesPath;
  call.title = title;
  call.bypassPath = bypassPath;
  call.userWritten = userWritten;
  return EvaluateRulesFile(context, call);
}

bool ApplyDomainRules(uint8_t* context, const std::string& domain, const std::string& bypassPath,
                      int32_t recipientIndex) {
  if (!IsLocalDomain(domain)) return true;
  TRulesFileCall call;
  call.rulesPath = GetConfigDir() + domain + "\\filter.dat";
  call.scope = TRuleScope::Domain;
  call.recipientIndex = recipientIndex;
  call.bypassPath = bypassPath;
  return EvaluateRulesFile(context, call);
}

std::string AccountRulesFile(const uint8_t* account, const std::string& domain) {
  const platform::RecordView rec(account, kUserSettingsSize);
  const uint16_t number = TUserSettings::kRulesNumber.Get(rec);
  if (number == 0) return std::string();
  const std::string folder = GetSafeAccountFolder(TAccountRecordView(account, kUserSettingsSize), "rules@" + domain);
  if (!folder.empty() && FileExistsByName(folder + "filter.dat", false)) return folder + "filter.dat";
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05u", unsigned(number));
  const std::string numbered = GetConfigDir() + "antispam\\" + digits + ".dat";
  return FileExistsByName(numbered, false) ? numbered : std::string();
}

bool ApplyAccountRules(uint8_t* context, const uint8_t* account, const std::string& domain, int32_t recipientIndex,
                       const std::string& bypassPath) {
  if (!account) return true;
  const std::string file = AccountRulesFile(account, domain);
  if (file.empty()) return true;
  TRulesFileCall call;
  call.rulesPath = file;
  call.scope = TRuleScope::Account;
  call.recipientIndex = recipientIndex;
  call.bypassPath = bypassPath;
  call.userWritten = true;
  return EvaluateRulesFile(context, call);
}

bool ApplyMessageRules(uint8_t* context, std::string& title) {
  using namespace rules_engine_detail;
  if (ConfigOn(kServerRulesSetting) &&
      !ApplyRulesFile(context, ConfigFile("filter.dat"), &title, ConfigFile("gabypass.dat"), false))
    return false;
  const std::vector<std::string> recipients = ContextRecipients(context);
  std::string previousDomain;
  bool first = true;
  for (size_t i = 0; i < recipients.size(); ++i) {
    std::string alias, domain;
    SplitAddressAliasDomain(recipients[i], alias, domain, true);
    if (domain.empty() || !IsLocalDomain(domain)) continue;
    if (first || domain != previousDomain) {
      first = false;
      previousDomain = domain;
      if (!ApplyDomainRules(context, domain, ConfigFile("dabypass.dat"), int32_t(i))) return false;
    }
    TUserSettings account;
    if (FindAccountByAddress(recipients[i], account.bytes, true) &&
        !ApplyAccountRules(context, account.bytes.data(), domain, int32_t(i), ConfigFile("uabypass.dat")))
      return false;
  }
  if (!recipients.empty()) NeighbourHooks().MergeContextRecipientVerdicts(context);
  return true;
}

namespace rules_engine_detail {

bool HookApplyAccountRules(uint8_t* context, const uint8_t* account, const std::string& domain, int32_t index, bool,
                           const std::string& bypassFile) {
  return ApplyAccountRules(context, account, domain, index, bypassFile);
}
bool HookApplyMessageRules(uint8_t* context, std::string& title) { return ApplyMessageRules(context, title); }
// Delivery calls this entry for the rules file of a collected remote
// account: user-written, message-wide.
bool HookApplyRulesFile(uint8_t* context, const std::string& rulesPath, std::string* title,
                        const std::string& bypassPath, bool) {
  return ApplyRulesFile(context, rulesPath, title, bypassPath, true);
}

void InstallRulesEngineHooks(TNeighbourHooks& hooks) {
  hooks.ApplyAccountRules = HookApplyAccountRules;
  hooks.ApplyMessageRules = HookApplyMessageRules;
  hooks.ApplyRulesFile = HookApplyRulesFile;
}

const bool kRulesEngineHooksInstalled = AddNeighbourHooksInstaller(InstallRulesEngineHooks);

}  // namespace rules_engine_detail
