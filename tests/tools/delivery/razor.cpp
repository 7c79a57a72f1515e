// tolvane-delivery commands of the Razor2 client: the Base64 form, the two
// signature engines on standard input, the signed parts of a message file,
// and whole queries on one session (the server list from
// TOLVANE_RAZOR_DISCOVERY).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "delivery/DeliveryTool.h"
#include "filtering/classifiers/Razor2Client.h"
#include "foundation/Numbers.h"
#include "platform/Clock.h"

namespace {

using deliverytool::PrintLine;
using deliverytool::TakeOption;

// Reads up to the end of input through stream buffer iterators, which skip no white space, so line
// ends and blanks reach the signature engines as they were given. The input is used up afterwards;
// a second call would return an empty string.
std::string StandardInput() {
  return std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
}

// Puts a comma between items and none at the ends; an empty list gives an empty string.
std::string Joined(const TStringArray& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// A whole decimal number within [low, high].
bool ReadNumber(const std::string& text, int64_t low, int64_t high, int64_t& value) {
  // The character check comes first so that text such as "12x" or "+5" is refused before
  // conversion. When only the range fails, value has already been overwritten, so callers use it
  // only after true.
  if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return false;
  value = TextToInteger(text, true);
  return value >= low && value <= high;
}

// razor-b64 HEX
int RazorBase64Command(const std::vector<std::string>& args) { return PrintLine(HexToRazorBase64(args[0])); }

// razor-e4 SEED SEP: the engine-4 signature of standard input.
int RazorEphemeralCommand(const std::vector<std::string>& args) {
  int64_t seed = 0, separator = 0;
  // The ranges make the later casts to int32_t lossless; a seed may be negative, a separator may
  // not.
  if (!ReadNumber(args[0], INT32_MIN, INT32_MAX, seed) || !ReadNumber(args[1], 0, 255, separator))
    return probe::BadUse("razor-e4 wants SEED (32-bit) and SEP (a character code 0-255)");
  return PrintLine(ComputeRazor2EphemeralSignature(int32_t(seed), int32_t(separator), StandardInput()));
}

// razor-e8: the engine-8 signatures of standard input, one a line.
int RazorWhiplashCommand(const std::vector<std::string>&) {
  // No signatures give empty output, with no marker line, unlike razor-parts, which prints "none".
  TStringArray signatures;
  ComputeRazor2WhiplashSignatures(StandardInput(), signatures);
  std::string out;
  for (const std::string& s : signatures) out += s + "\n";
  return probe::Written(out);
}

// razor-parts FILE SEED SEP: a line per part.
int RazorPartsCommand(const std::vector<std::string>& args) {
  int64_t seed = 0, separator = 0;
  if (!ReadNumber(args[1], INT32_MIN, INT32_MAX, seed) || !ReadNumber(args[2], 0, 255, separator))
    return probe::BadUse("razor-parts wants FILE, SEED (32-bit) and SEP (a character code 0-255)");
  std::vector<TRazor2_MessagePart> parts;
  const bool found = BuildRazor2MessageParts(args[0], parts, int32_t(seed), 3, int32_t(separator));
  // "none" stands for a false answer from BuildRazor2MessageParts, not for an empty list: a true
  // answer without parts prints nothing.
  std::string out = found ? "" : "none\n";
  for (const TRazor2_MessagePart& p : parts)
    out += "part=" + p.partId + " e4=" + p.ephemeralSignature + " e8=" + Joined(p.whiplashSignatures) + "\n";
  return probe::Written(out);
}

// razor-query FILE [--repeat N] [--interval S]
int RazorQueryCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  std::string repeatText = "1", intervalText = "0";
  TakeOption(args, "--repeat", repeatText, ok);
  TakeOption(args, "--interval", intervalText, ok);
  int64_t repeat = 0, interval = 0;
  if (!ok || args.size() != 1 || !ReadNumber(repeatText, 1, 1000, repeat) ||
      !ReadNumber(intervalText, 0, 86400 * 365, interval))
    return probe::BadUse("razor-query wants FILE [--repeat N (1-1000)] [--interval S]");
  // Only a FakeClock can be moved forward. On another kind of clock the cast gives null, which
  // matters just when an interval is asked for, so repeats without --interval also work on real
  // time.
  auto* clock = dynamic_cast<platform::FakeClock*>(&platform::Clock());
  if (interval > 0 && !clock) return probe::BadUse("razor-query: --interval needs --now or --virtual-time");

  // Set up once, outside the loop, so what one query leaves in the session is there for the next;
  // this is what --repeat and --interval let a test observe.
  TRazor2_Session session;
  InitRazor2Session(session);
  std::string out;
  for (int64_t run = 0; run < repeat; ++run) {
    // The clock moves between runs, not before the first: three runs with an interval of 60
    // advance it twice by 60000000 microseconds. The largest interval, 365 days, is about 3.2e13
    // microseconds and fits int64_t easily.
    if (run > 0 && interval > 0) clock->Advance(interval * 1000000);
    TRazor2_Verdict verdicts[2];
    const bool answered = QueryRazor2(session, args[0], verdicts);
    // The first verdict is printed as e4 and the second as e8, each as flag and confidence. Both
    // are printed for an unanswered query too, so the leading 1 or 0 has to be read first.
    out += std::string(answered ? "1" : "0") + " e4=" + std::to_string(verdicts[0].spamFlag) + "," +
           std::to_string(verdicts[0].confidence) + " e8=" + std::to_string(verdicts[1].spamFlag) + "," +
           std::to_string(verdicts[1].confidence) + "\n";
  }
  return probe::Written(out);
}

// razor-query takes up to 5 words: FILE and two options with a value each.
const ProbeCommand kRazorCommands[] = {
    {"razor-b64", 1, 1, "razor-b64 HEX   the Razor2 Base64 form of hexadecimal text", RazorBase64Command},
    {"razor-e4", 2, 2, "razor-e4 SEED SEP   the engine-4 signature of standard input", RazorEphemeralCommand},
    {"razor-e8", 0, 0, "razor-e8   the engine-8 signatures of standard input, one a line", RazorWhiplashCommand},
    {"razor-parts", 3, 3, "razor-parts FILE SEED SEP   per part: part=ID e4=SIGNATURE e8=SIGNATURES",
     RazorPartsCommand},
    {"razor-query", 1, 5,
     "razor-query FILE [--repeat N] [--interval S]   per run: ANSWERED e4=FLAG,CF e8=FLAG,CF (one session;\n"
     "      --interval moves the --now clock between runs)",
     RazorQueryCommand},
};

}  // namespace
