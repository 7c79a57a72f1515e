// The antispam check of a message: the words and letters of its reason,
// bypass and test-detail bits as the antispam log writes them.
#pragma once
#include <cstdint>
#include <string>

// The names of the reason bits, comma-separated, in the log's order:
// SpamAssassin, Bayes, Body, Charset, Quillon, StaticFilter, ContentFilter,
// AntiSpam, Rules, AntiVirus, Hash, Quarantine, Sender, Bypass, Blacklist.
// With a message context image (kSMTPConnectionSize bytes; null for none)
// six names carry "=" and a detail: the rules score and the Bayesian
// probability as percentages with two decimals, the body and charset test
// letters, the Quillon class letter and the bypass letters. At most 255
// characters.
std::string GetSpamReasonText(uint16_t reasons, const uint8_t* context);

struct TContentFilterRecord;

// The antispam stage of the incoming pipeline: decides whether the message
// bypasses antispam, scores it with the enabled tests and sets the action.
// context is a message context image (kSMTPConnectionSize bytes). Leaves in
// record the work record it made, or null when the message bypassed the
// check; the pipeline frees it with ReleaseContentFilterRecord.
void CheckMessageForSpam(uint8_t* context, TContentFilterRecord*& record);

// The action for the context's score (0 none, 1 spam, 2 quarantine, 3
// refuse); clamps the score to 0..SpamAssassinMaxScore and may set the
// spam flag.
uint8_t DecideSpamAction(uint8_t* context);

// The rule stage's bridge: loads the rule folder once (under global lock 3)
// and scores the message with the rules, in hundredths.
bool EnsureSpamAssassinRulesLoaded();
int32_t RunSpamAssassinCheck(uint8_t* context, TContentFilterRecord* record, const std::string& charset);

// The antispam finalization: false refuses the message; held is set only
// when the verdict step runs (true when challenge-response held it).
bool FinishSpamCheck(uint8_t* context, bool& held);

// The policy for spam with recipients outside the local domains
// (OutgoingRules not 0): false refuses the message.
bool ApplyOutgoingSpamPolicy(uint8_t* context);

// The log word of a spam action; with a context, action 2 reads "SPAM"
// when the spam flag is set, else "NONE". Above 4: empty.
std::string GetSpamActionName(uint16_t action, const uint8_t* context);

// The antispam log line (log kind 9) as the log mode (configuration id 351)
// asks; without a context, text is written as it stands.
void LogSpamResult(const uint8_t* context, const std::string& text);

// Prefixes the Subject of the context's message with the spam tag.
void TagSpamSubject(uint8_t* context);

// The verdict step of the finalization: bypass list, genuine flag, bypass
// keywords, challenge-response, address-book bypass, refusal and the
// Subject tag. False refuses the message; held is set false at its start
// and true when challenge-response held the message.
bool ApplySpamVerdict(uint8_t* context, bool& held);

// Whether the address-book bypass may trust the sender: always unless
// SpamSkipBypassLocalUntrusted; else when the sender's domain is not local
// and address is empty or not in a local domain; else only for an
// authenticated or trusted session.
bool IsAddressBookBypassAllowed(const uint8_t* context, const std::string& address);
