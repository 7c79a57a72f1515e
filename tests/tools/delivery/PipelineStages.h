// Stage doubles of the filter pipeline for tolvane-delivery's commands that
// run it (test support only): each "--stage KIND=VALUE" option puts a
// double into the neighbour hooks; switches and bypass lists still apply.
//   virus=NAME                the scan finds NAME
//   spam=refuse               the antispam finalization refuses
//   static=V[:REPLY]          filter plug-ins loaded, answering V
//   content=reject[:TEXT]     the content filters reject (with TEXT)
//   content=custom:TEXT       TEXT as a custom reply (combines with reject)
//   content=discard           the content filters discard
//   rules=deny|discard|pass[:TEXT]   the rules, TEXT as the rule's title
//   hold=SECONDS              every pipeline run waits first
//   bayes=P                   the Bayesian stage stores P x 10000 and
//                             answers P >= the threshold
//   sa=X                      the rule run scores X points
//   lists=white|black         the sender lists authorise or refuse the sender
//   addressbook=1             every sender is in the address book
#pragma once
#include <string>
#include <vector>

namespace deliverytool {

// Takes every "--stage KIND=VALUE" pair out of args and installs its
// double. False, with why set, for an unknown kind or a bad value.
bool TakePipelineStageOptions(std::vector<std::string>& args, std::string& why);

// The antispam doubles above (spamcheck.cpp): true when installed; false
// with why set for a bad value, false with why empty for another kind.
bool InstallSpamCheckStage(const std::string& kind, const std::string& value, std::string& why);

}  // namespace deliverytool
