// tolvane-delivery's --wait NAME=MS option: shortens one of the fixed waits
// of the library for a test. Each name has a row below.
#include <string>
#include <vector>

#include "core/PipeUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/queue/IncomingQueue.h"
#include "filtering/antivirus/AntivirusEngines.h"
#include "filtering/antivirus/AntivirusScan.h"
#include "filtering/classifiers/Razor2Client.h"
#include "filtering/content/ContentFilters.h"
#include "filtering/spamrules/SpamRuleTests.h"
#include "foundation/Numbers.h"

namespace {

// The Razor2 waits are set together; 0 keeps a default.
int32_t gRazorPieceMs = 0;
int32_t gRazorExchangeMs = 0;

// The setter is a plain function pointer, so a row's lambda can capture nothing; what two rows
// share has to live in the globals above.
struct TWaitHook {
  const char* name;
  void (*set)(int32_t ms);
};

const TWaitHook kWaitHooks[] = {
    {"razor-piece",
     [](int32_t ms) {
       gRazorPieceMs = ms;
       // Passes the other wait's last value along, so the two options work in either order:
       // razor-piece=50 sends (50, 0), then razor-exchange=200 sends (50, 200).
       SetRazor2WaitsForTest(gRazorPieceMs, gRazorExchangeMs);
     }},
    {"razor-exchange",
     [](int32_t ms) {
       gRazorExchangeMs = ms;
       SetRazor2WaitsForTest(gRazorPieceMs, gRazorExchangeMs);
     }},
    {"service-pipe", [](int32_t ms) { SetServicePipeTimeoutForTest(ms); }},
    {"external-filter", [](int32_t ms) { SetExternalFilterWaitForTest(ms); }},
    {"dcc", [](int32_t ms) { SetDCCWaitForTest(ms); }},
    {"avg", [](int32_t ms) { SetAVGReplyWaitForTest(ms); }},
    {"scanner", [](int32_t ms) { SetScannerTimeoutForTest(ms); }},
    {"queue-retry", [](int32_t ms) { SetQueueRetryIntervalForTest(ms); }},
};

}  // namespace

namespace deliverytool {

// Applies each --wait pair and removes it from words, leaving the rest in order. On false, error
// is set, but pairs before the bad one have already taken effect and are gone from words.
bool TakeWaitOptions(std::vector<std::string>& words, std::string& error) {
  // No increment here: after an erase, the next unread word sits at i.
  for (size_t i = 0; i < words.size();) {
    if (words[i] != "--wait") {
      ++i;
      continue;
    }
    // A trailing --wait gets an empty value, which has no '=' and so fails below, before the
    // two-word erase could run past the end.
    const std::string value = i + 1 < words.size() ? words[i + 1] : std::string();
    const size_t eq = value.find('=');
    const TWaitHook* hook = nullptr;
    for (const TWaitHook& h : kWaitHooks)
      if (eq != std::string::npos && value.compare(0, eq, h.name) == 0 && eq == std::string(h.name).size())
        hook = &h;
    const int64_t ms = eq == std::string::npos ? 0 : TextToInteger(value.substr(eq + 1), true);
    // The upper bound also keeps the cast to int32_t below lossless.
    if (!hook || ms <= 0 || ms > 3600000) {
      std::string names;
      for (const TWaitHook& h : kWaitHooks) names += (names.empty() ? "" : ", ") + std::string(h.name);
      error = "--wait wants NAME=MS (" + names + "; 1 to 3600000 ms)";
      return false;
    }
    hook->set(int32_t(ms));
    words.erase(words.begin() + long(i), words.begin() + long(i) + 2);
  }
  return true;
}

}  // namespace deliverytool
