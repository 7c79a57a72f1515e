// tolvane-delivery's cf-scan: the conditions of a content-filter XML file
// registered as markers of one work record, the scan of the context's
// message file, then the record's figures and each condition's answer.
//
// The conditions are read here with a small reader of the same XML (every
// CONDITION element in file order; HEADERTYPE, CONTAINTYPE, CONTAIN, CASE),
// which is all the markers need.
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "delivery/SMTPUnit.h"
#include "filtering/ContentFilterRecord.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "foundation/XMLUnit.h"

namespace {

using deliverytool::Context;
using deliverytool::TakeFlag;

struct TScanCondition {
  uint8_t kind = 0;
  uint8_t comparison = 0;
  uint8_t modifiers = 0;
  std::string text;
};

// An element's value cut to a byte, as the filter reader cuts integers.
uint8_t ByteOf(TXMLType& scanner, std::string_view tag) {
  std::string value;
  XMLScannerGetTagValue(scanner, tag, false, xtmEscapedAnsi, value);
  return uint8_t(TextToInteger(Trim(value)));
}

bool ReadScanConditions(const std::string& file, std::vector<TScanCondition>& conditions) {
  TXMLType doc;
  if (!XMLScannerLoadFile(doc, file)) return false;
  XMLScannerSelectTag(doc, "CONDITION");
  std::string inner;
  while (XMLScannerNextTagValue(doc, false, xtmRaw, inner)) {
    TXMLType c;
    XMLScannerInit(c, inner, "");
    TScanCondition sc;
    sc.kind = ByteOf(c, "HEADERTYPE");
    sc.comparison = ByteOf(c, "CONTAINTYPE");
    sc.modifiers = ByteOf(c, "CASE");
    XMLScannerGetTagValue(c, "CONTAIN", false, xtmEscapedAnsi, sc.text);
    conditions.push_back(std::move(sc));
  }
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
