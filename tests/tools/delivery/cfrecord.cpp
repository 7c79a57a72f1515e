// tolvane-delivery's cf-scan: the conditions of a content-filter XML file
// registered as markers of one work record, the scan of the context's
// message file, then the record's figures and each condition's answer.
//
// The conditions are those of every filter of the file, in file order, as
// the content-filter reader gives them.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/content/ContentFilters.h"
#include "filtering/record/ContentFilterRecord.h"
#include "foundation/FileUnit.h"

namespace {

using deliverytool::Context;
using deliverytool::TakeFlag;

struct TScanCondition {
  uint8_t kind = 0;
  uint8_t comparison = 0;
  uint8_t modifiers = 0;
  std::string text;
};

bool ReadScanConditions(const std::string& file, std::vector<TScanCondition>& conditions) {
  // A file without filters is a list without conditions; one that cannot
  // be read is bad use.
  std::string text;
  if (!TryLoadFileToString(file, text)) return false;
  TContentFilters filters;
  LoadContentFilters(file, filters);
  for (const TContentFilterItem& filter : filters)
    for (const TContentFilterCondition& c : filter.conditions)
      conditions.push_back({c.headerType, c.containType, c.modifiers, c.contain});
  return true;
}

std::string Shown(const std::string& names) {
  std::string out;
  for (const char ch : names) {
    if (ch == '\r') out += "\\r";
    else if (ch == '\n') out += "\\n";
    else out += ch;
  }
  return out;
}

// cf-scan FILE [--words]
int CfScanCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool words = TakeFlag(args, "--words");
  if (args.size() != 1) return probe::BadUse("cf-scan wants FILE [--words]");
  std::vector<TScanCondition> conditions;
  if (!ReadScanConditions(args[0], conditions)) return probe::BadUse("cf-scan: cannot read " + args[0]);
  uint8_t* context = Context().bytes.data();
  TContentFilterRecord record;
  for (const TScanCondition& c : conditions) RegisterConditionMarker(record, c.kind, c.comparison, c.text, c.modifiers);
  record.markersRegistered = true;
  record.wordsWanted = record.wordsWanted || words;
  EnsureMessageParsed(context, record);
  const TWordList* list = record.wordList.get();
  std::string out = "html=" + std::to_string(record.htmlParts) + " plain=" + std::to_string(record.plainParts) +
                    " bodywords=" + (record.bodyGaveWords ? "1" : "0") +
                    " words=" + std::to_string(list ? list->words.size() : 0) +
                    " skipped=" + (list && list->skippedCharset ? "1" : "0") +
                    " missing=" + (list && list->missingCharset ? "1" : "0") + "\n";
  out += "names=" + Shown(record.attachmentNames) + "\n";
  for (size_t i = 0; i < conditions.size(); ++i) {
    const TScanCondition& c = conditions[i];
    const bool answer = EvaluateBodyCondition(context, c.kind, c.comparison, record, c.text, c.modifiers);
    out += std::to_string(i) + (answer ? " 1\n" : " 0\n");
  }
  FreeContentFilterRecord(record);
  return probe::Written(out);
}

const ProbeCommand kContentFilterRecordCommands[] = {
    {"cf-scan", 1, 2,
     "cf-scan FILE [--words]    FILE's conditions as markers, the scan of the context's message: html= plain= "
     "bodywords= words= skipped= missing=, names=, then N 0|1 per condition",
     CfScanCommand},
};

}  // namespace
