// The rules stage: the server's rules file, then for each local recipient
// the rules file of its domain and of its account, each with its bypass
// list; a matching rule sets a verdict, runs its action letters and ends
// the file unless it says to go on.
//
// Files (paths in the server's "\" form):
//   server   configuration folder + "filter.dat", bypass "gabypass.dat";
//   domain   configuration folder + domain + "\filter.dat", bypass "dabypass.dat";
//   account  the mailbox folder's "filter.dat", else configuration folder +
//            "antispam\" + the rules number as five digits + ".dat" (rules
//            number 0: none), bypass "uabypass.dat".
// Files are read on every call. Account and remote-account files are
// written by users: there a list file ("&" comparison) that is absolute or
// leaves the configuration folder matches nothing, and folders (O, P) that
// climb out of the mailbox ("..") are not used.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/MimeUnit.h"

enum class TRuleScope : uint8_t { Message = 0, Domain = 1, Account = 2 };

struct TRulesFileCall {
  std::string rulesPath;
  TRuleScope scope = TRuleScope::Message;
  int32_t recipientIndex = -1;  // the rule's recipient (domain and account scope)
  std::string bypassPath;       // empty: no bypass list
  std::string* title = nullptr;  // receives a matching rule's title (T)
  bool userWritten = false;      // account or remote-account rules
};

// One rules file over the message of context (a message context image).
// False when the message is rejected. A missing file passes without a
// bypass test.
bool EvaluateRulesFile(uint8_t* context, const TRulesFileCall& call);

// The rules stage: false when the message is rejected; title receives the
// title of a matching server rule.
bool ApplyMessageRules(uint8_t* context, std::string& title);
// One file with message-wide scope (the server file, or a remote account's
// ".rules.dat", which is user-written).
bool ApplyRulesFile(uint8_t* context, const std::string& rulesPath, std::string* title,
                    const std::string& bypassPath, bool userWritten);
// The domain's file with domain scope; true at once for a domain that is
// not local.
bool ApplyDomainRules(uint8_t* context, const std::string& domain, const std::string& bypassPath,
                      int32_t recipientIndex);
// The account's file with account scope; true at once when the rules
// number is 0 or neither file exists.
bool ApplyAccountRules(uint8_t* context, const uint8_t* account, const std::string& domain, int32_t recipientIndex,
                       const std::string& bypassPath);
// The rules file of an account ("" when it has none).
std::string AccountRulesFile(const uint8_t* account, const std::string& domain);

// The message a rule's M letter forwards, made from its text (trimmed).
// The text's head is its lines up to the first empty line, or up to the
// first line that is no field ("Name: value", where a line starting with a
// blank or tab goes on the field before it); the rest is the body. Each
// field's value is filled by expand (when given) on its own and written by
// the header writer, so whatever a value holds stays in its field; a
// "Date" field (date) goes in front when the head has none. With
// directives given and "$$" in the body, directives(text) sets fields of
// the head (the head made so far, an empty line, the body as written);
// the fields it gives are written by the header writer again, not filled
// a second time. Then the empty line, and the body filled by expand,
// trimmed, CR LF at its end: the whole in the form SMTPDataText makes.
using TRuleTextFill = std::function<std::string(const std::string&)>;
SMTPData ComposeRuleMessage(std::string_view text, const THeaderFieldLine& date, const TRuleTextFill& expand,
                            const std::function<void(std::string&)>& directives);
// ComposeRuleMessage with nothing filled; dateLine is "Date: " + a date.
SMTPData PrepareRuleMessageText(std::string_view text, const std::string& dateLine);

// Whether an address-pattern rule text matches the sender (bare,
// lower-cased) and peer address.
bool MatchRuleAddressPattern(const std::string& pattern, const std::string& sender, const std::string& peer);

// The flags attribute of a rule's E, Y and G letters.
int64_t RuleAttributeFlags(bool encrypt, int32_t priority, int32_t messageFlags);
