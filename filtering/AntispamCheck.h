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
