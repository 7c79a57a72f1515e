// tolvane-delivery: runs one routine of message delivery on an
// installation, for tests that check it from outside the process (and
// against reference tools). Built with the tests; not shipped.
//
//   tolvane-delivery INSTALL_DIR [OPTIONS] COMMAND [ARGS]
//
// The library is initialised on INSTALL_DIR (Init), a zero-filled message
// context is filled from the options, the command runs on it and prints
// its result (Booleans as 1 or 0).
//
// Options, applied in order (--missing and --now before Init):
//   --set ID=VALUE        a configuration setting, in memory only
//   --now "YYYY-MM-DD HH:MM:SS.mmm"   the clock, UTC, standing still
//   --virtual-time        a clock that stands still (at the real time
//                         unless --now gives one) and whose waits move it
//                         on at once instead of sleeping
//   --ctx NAME=VALUE      a context field (names as --dump prints them)
//   --attr I:F=VALUE      recipient attribute field F of recipient I
//   --sender-account ADDRESS   the account of ADDRESS as the sender's
//   --session             a session socket connected to a listener of the
//                         tool's own on 127.0.0.1
//   --missing NAME        run as if the library NAME could not be loaded
//   --capture DIR         delivery replaced: each message is copied to
//                         DIR/N.eml with DIR/N.env ("recipients=",
//                         "sender=", "depth=" lines)
//   --ra INDEX, --ra-set ID=VALUE, --password-stdin   the remote account
//                         of the session commands (anywhere after
//                         INSTALL_DIR; see delivery/remoteaccount.cpp)
//   --wait NAME=MS        a fixed wait of the library shortened (anywhere
//                         after INSTALL_DIR; see delivery/waits.cpp)
//   --random-seed N       challenge codes and folder ids from a replayed
//                         sequence (anywhere after INSTALL_DIR)
//   --setting-byte OFFSET=VALUE, --blocked-ext LIST, --scanner
//                         "PROGRAM|PARAMS|EXITCODES|COMPARESIZE"   the
//                         antivirus options (anywhere after INSTALL_DIR;
//                         see delivery/antivirus.cpp)
//   --content-filters FILE   the server-wide content filters read from FILE
//                         (anywhere after INSTALL_DIR)
//   --plugin PATH[,disabled][,reject=TEXT][,reply=LINE]   a filter
//                         plug-in appended to the list (repeatable, in
//                         order; anywhere after INSTALL_DIR)
//   --dump-tarpit         afterwards print the tarpit list, one
//                         "ADDRESS YYYY-MM-DD HH:MM:SS LETTER" line each
//   --dump                afterwards print the context's fields as
//                         NAME=VALUE lines, image= (the bytes an
//                         envelope file carries, in hexadecimal) and
//                         attr.I=... lines
//
// Running list distributions are waited for before the tool ends.
//
// Commands live in tests/tools/delivery/ (see ../ProbeCommands.h); --help
// lists them. Exit status: 0 done, 1 failed (Init, or the command said
// why on standard error), 2 bad use.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ProbeCommands.h"
#include "core/AccountUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListThread.h"
#include "delivery/queue/MessageDelivery.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Library.h"
#include "platform/Path.h"
#include "support/NetTestSupport.h"
#include "tolvane/api.h"
#include "support/MessageFileNames.h"

namespace {

using L = TSMTPConnectionLayout;

TSMTPConnection* g_context = nullptr;

// ---- The context fields by name ----

using TAnyField = std::variant<platform::ShortStringField, platform::ByteField, platform::BoolField,
                               platform::Int32Field, platform::UInt16Field, platform::UInt32Field, TMessageFileField>;

struct TNamedField {
  const char* name;
  TAnyField field;  // unused for "rcpts"
};

// In the order --dump prints them.
const TNamedField kFields[] = {
    {"file", L::kMessageFile},
    {"state", L::kState},
    {"envlines", L::kEnvelopeLines},
    {"avbits", L::kAntivirusBits},
    {"virus", L::kVirusName},
    {"current", L::kCurrentRecipient},
    {"rcptcmd", L::kCurrentRcptAddress},
    {"collected", L::kCollected},
    {"peer", L::kPeerAddress},
    {"envid", L::kDsnEnvelopeId},
    {"ret", L::kDsnReturn},
    {"keep", L::kKeep},
    {"relayhost", L::kRelayHost},
    {"sender", L::kSender},
    {"auth", L::kAuthenticated},
    {"tls", L::kTLS},
    {"senderloaded", L::kSenderAccountLoaded},
    {"senderlocal", L::kSenderDomainLocal},
    {"trusted", L::kTrusted},
    {"size", L::kMessageSize},
    {"esmtp", L::kESMTP},
    {"discard", L::kDiscard},
    {"relay", L::kRelay},
    {"qflags", L::kQueueFlags},
    {"msgid", L::kMessageId},
    {"genuine", L::kGenuine},
    {"spam", L::kSpam},
    {"bayes", L::kBayesResult},
    {"score", L::kSpamScore},
    {"details", L::kTestDetails},
    {"reason", L::kReasonBits},
    {"bypass", L::kBypassBits},
    {"action", L::kSpamAction},
    {"list", L::kListMessage},
    {"listfile", L::kListFile},
    {"count", L::kRecipientCount},
    {"depth", L::kDepth},
    {"origmsgid", L::kOriginalMessageId},
    {"archive", L::kSenderArchive},
    {"rulescore", L::kRulesScore},
    {"rcpts", L::kRecipientCount},
};

const TNamedField* FindField(std::string_view name) {
  for (const TNamedField& f : kFields)
    if (name == f.name) return &f;
  return nullptr;
}

std::string FieldText(const TSMTPConnection& c, const TNamedField& f) {
  if (std::string_view(f.name) == "rcpts") return c.recipients;
  return std::visit(
      [&](const auto& field) -> std::string {
        const auto value = c.Get(field);
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) return value;
        else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, TMessageFilePath>)
          return testsupport::PathText(value);
        else return std::to_string(int64_t(value));
      },
      f.field);
}

void SetFieldText(TSMTPConnection& c, const TNamedField& f, const std::string& text) {
  if (std::string_view(f.name) == "rcpts") {
    c.recipients = text;
    // The count follows the list unless a later --ctx count= says otherwise.
    uint16_t count = 0;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      if (!Trim(text.substr(start, end - start)).empty()) ++count;
      start = end + 1;
    }
    c.Set(L::kRecipientCount, count);
    return;
  }
  const int64_t n = TextToInteger(text, true);
  std::visit(
      [&](const auto& field) {
        using F = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<F, platform::ShortStringField>) c.Set(field, text.substr(0, field.capacity));
        else if constexpr (std::is_same_v<F, TMessageFileField>)
          c.Set(field, testsupport::MessageFile(text.substr(0, field.capacity)));
        else if constexpr (std::is_same_v<F, platform::BoolField>) c.Set(field, n != 0);
        else if constexpr (std::is_same_v<F, platform::ByteField>) c.Set(field, uint8_t(n));
        else if constexpr (std::is_same_v<F, platform::Int32Field>) c.Set(field, int32_t(n));
        else if constexpr (std::is_same_v<F, platform::UInt16Field>) c.Set(field, uint16_t(n));
        else c.Set(field, uint32_t(n));
      },
      f.field);
}

std::string Dump(const TSMTPConnection& c) {
  std::string out;
  for (const TNamedField& f : kFields) out += std::string(f.name) + "=" + FieldText(c, f) + "\n";
  // The bytes that travel in an envelope file, in hexadecimal.
  static const char kHex[] = "0123456789abcdef";
  out += "image=";
  for (size_t i = L::kStoredFirst; i < L::kStoredFirst + L::kStoredSize; ++i) {
    out += kHex[c.bytes[i] >> 4];
    out += kHex[c.bytes[i] & 15];
  }
  out += "\n";
  for (size_t i = 0; i < c.attributes.size(); ++i) {
    const TSMTPAttribute& a = c.attributes[i];
    out += "attr." + std::to_string(i) + "=" + std::to_string(a.verdict) + "," + std::to_string(a.flags) + "," +
           a.notify + "," + a.folder + "," + a.headerEdits + "," + std::to_string(a.wordFlags) + "\n";
  }
  return out;
}

// ---- Options ----

struct TOption {
  std::string name;
  std::string value;
};

// "YYYY-MM-DD HH:MM:SS.mmm" (UTC) as Unix microseconds.
std::optional<int64_t> ParseNow(const std::string& text) {
  platform::DateParts p;
  int n = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d%n", &p.year, &p.month, &p.day, &p.hour, &p.minute,
                  &p.second, &p.msec, &n) != 7 ||
      size_t(n) != text.size())
    return std::nullopt;
  const int msec = p.msec;
  p.msec = 0;
  platform::TDateTime value;
  if (!platform::TryEncodeDateTime(p, value) || msec < 0 || msec > 999) return std::nullopt;
  const int64_t seconds = int64_t(std::llround((value - platform::kUnixEpochDays) * 86400.0));
  return seconds * 1000000 + int64_t(msec) * 1000;
}

// --capture: each delivered message copied to DIR/N.eml, its envelope to
// DIR/N.env.
void CaptureDeliveries(const std::string& dir) {
  // One counter for every copy of the handler (the delivery layer copies it).
  SetDeliverMessageForTest([dir, counter = std::make_shared<int>(0)](TSMTPConnection& c,
                                                                     const std::string& recipients,
                                                                     bool deleteAfter, bool) {
    const int n = ++*counter;
    const std::string file = testsupport::PathText(c.Get(L::kMessageFile));
    std::string content;
    {
      std::ifstream in(platform::ToLinuxPath(file), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream(dir + "/" + std::to_string(n) + ".eml", std::ios::binary) << content;
    std::ofstream(dir + "/" + std::to_string(n) + ".env", std::ios::binary)
        << "recipients=" << recipients << "\nsender=" << c.Get(L::kSender) << "\ndepth=" << c.Get(L::kDepth)
        << "\n";
    if (deleteAfter) std::remove(platform::ToLinuxPath(file).c_str());
    return true;
  });
}

const char kUsage[] =
    "usage: tolvane-delivery INSTALL_DIR [OPTIONS] COMMAND [ARGS]\n"
    "options: --set ID=VALUE, --now \"YYYY-MM-DD HH:MM:SS.mmm\", --ctx NAME=VALUE, --attr I:F=VALUE,\n"
    "         --sender-account ADDRESS, --session, --missing NAME, --capture DIR, --virtual-time, --dump,\n"
    "         --ra INDEX, --ra-set ID=VALUE, --password-stdin, --spam KEY=VALUE (anywhere after INSTALL_DIR)\n"
    "         --rules KEY=VALUE (bayes_auto_learn, bayes_auto_learn_threshold_spam|_nonspam; anywhere)\n"
    "         --wait NAME=MS (anywhere after INSTALL_DIR; razor-piece, razor-exchange, service-pipe,\n"
    "                external-filter, dcc, avg, scanner, queue-retry)\n"
    "         --random-seed N (anywhere after INSTALL_DIR; challenge codes and folder ids replayed)\n"
    "         --setting-byte OFFSET=VALUE, --blocked-ext LIST, --scanner \"PROGRAM|PARAMS|EXITCODES|COMPARESIZE\"\n"
    "         --content-filters FILE (anywhere after INSTALL_DIR; the server-wide content filters)\n"
    "         --plugin PATH[,disabled][,reject=TEXT][,reply=LINE] (repeatable, in order; anywhere)\n"
    "         --dump-tarpit (after the command: ADDRESS YYYY-MM-DD HH:MM:SS LETTER per entry)\n"
    "commands:\n";

int BadUse(const std::string& why) {
  std::fprintf(stderr, "tolvane-delivery: %s\n", why.c_str());
  return probe::kBadUse;
}

int Run(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::string text = kUsage;
    for (const ProbeCommand* c : ProbeCommands()) text += std::string("  ") + c->usage + "\n";
    return probe::Written(text);
  }
  if (argc < 3) return BadUse("give the installation folder and a command");
  // The remote-account options may stand anywhere after the folder.
  std::vector<std::string> words(argv + 2, argv + argc);
  std::string raError;
  if (!deliverytool::TakeRemoteAccountOptions(words, raError)) return BadUse(raError);
  if (!deliverytool::TakeSpamOptions(words, raError)) return BadUse(raError);
  if (!deliverytool::TakeRulesOptions(words, raError)) return BadUse(raError);
  if (!deliverytool::TakeWaitOptions(words, raError)) return BadUse(raError);
  if (!deliverytool::TakeChallengeOptions(words, raError)) return BadUse(raError);
  if (!deliverytool::TakeAntivirusOptions(words, raError)) return BadUse(raError);
  if (!deliverytool::TakeContentFilterOptions(words, raError)) return BadUse(raError);
  if (!deliverytool::TakePluginOptions(words, raError)) return BadUse(raError);
  std::vector<char*> rebuilt = {argv[0], argv[1]};
  for (std::string& w : words) rebuilt.push_back(w.data());
  argc = int(rebuilt.size());
  argv = rebuilt.data();
  if (argc < 3) return BadUse("give the installation folder and a command");
  std::vector<TOption> options;
  bool dump = false, session = false, virtualTime = false;
  int i = 2;
  for (; i < argc && std::string_view(argv[i]).substr(0, 2) == "--"; ++i) {
    const std::string name = argv[i];
    if (name == "--dump") dump = true;
    else if (name == "--session") session = true;
    else if (name == "--virtual-time") virtualTime = true;
    else if (name == "--set" || name == "--now" || name == "--ctx" || name == "--attr" ||
             name == "--sender-account" || name == "--missing" || name == "--capture") {
      if (i + 1 >= argc) return BadUse(name + " needs a value");
      options.push_back({name, argv[++i]});
    } else {
      return BadUse("unknown option " + name);
    }
  }
  if (i >= argc) return BadUse("give a command");
  const ProbeCommand* command = FindProbeCommand(argv[i]);
  if (!command) return BadUse(std::string("unknown command ") + argv[i]);
  std::vector<std::string> args(argv + i + 1, argv + argc);

  // Before Init: libraries taken away and the clock.
  static std::unique_ptr<platform::FakeClock> clock;
  for (const TOption& o : options) {
    if (o.name == "--missing") {
      platform::SetLibraryMissingForTest(o.value, true);
    } else if (o.name == "--now") {
      const std::optional<int64_t> now = ParseNow(o.value);
      if (!now) return BadUse("--now wants \"YYYY-MM-DD HH:MM:SS.mmm\"");
      clock = std::make_unique<platform::FakeClock>(*now);
      platform::SetClock(clock.get());
    }
  }
  if (virtualTime && !clock) {
    clock = std::make_unique<platform::FakeClock>(platform::WallMicros());
    platform::SetClock(clock.get());
  }
  const int32_t init = Init(argv[1]);
  if (init != 0) {
    std::fprintf(stderr, "tolvane-delivery: Init of %s answered %d\n", argv[1], int(init));
    return probe::kFailed;
  }

  deliverytool::ApplySpamOptions();
  deliverytool::ApplyRulesOptions();
  deliverytool::ApplyAntivirusOptions();
  if (!deliverytool::ApplyRemoteAccountOptions(raError)) {
    std::fprintf(stderr, "tolvane-delivery: %s\n", raError.c_str());
    return probe::kBadUse;
  }
  TSMTPConnection context;
  g_context = &context;
  for (const TOption& o : options) {
    const size_t eq = o.value.find('=');
    if (o.name == "--set") {
      if (eq == std::string::npos || !SetConfigFromText(int32_t(TextToInteger(o.value.substr(0, eq))),
                                                        o.value.substr(eq + 1)))
        return BadUse("--set wants ID=VALUE of a settable setting");
    } else if (o.name == "--ctx") {
      const TNamedField* f = eq == std::string::npos ? nullptr : FindField(o.value.substr(0, eq));
      if (!f) return BadUse("--ctx wants NAME=VALUE with a known NAME");
      SetFieldText(context, *f, o.value.substr(eq + 1));
    } else if (o.name == "--attr") {
      const size_t colon = o.value.find(':');
      if (colon == std::string::npos || eq == std::string::npos || eq < colon)
        return BadUse("--attr wants I:F=VALUE");
      const int64_t index = TextToInteger(o.value.substr(0, colon), true);
      const int64_t field = TextToInteger(o.value.substr(colon + 1, eq - colon - 1), true);
      if (index < 0 || index > 65535 || field < 0 || field > 5) return BadUse("--attr: index or field out of range");
      SetRecipientAttribute(context, size_t(index), int(field), o.value.substr(eq + 1));
    } else if (o.name == "--sender-account") {
      TUserSettings account;
      if (FindAccountByAddress(o.value, account.bytes, true)) {
        context.SetSenderAccount(account.bytes);
        context.Set(L::kSenderAccountLoaded, true);
      }
    } else if (o.name == "--capture") {
      CaptureDeliveries(o.value);
    }
  }
  testsupport::Listener listener;
  TCustomWinSocket socket;
  if (session) {
    if (listener.port == 0 || socket.Connect("127.0.0.1", "127.0.0.1", listener.port) != 0)
      return BadUse("--session: no loopback connection could be made");
    context.socket = &socket;
  }

  if (int(args.size()) < command->minArgs || (command->maxArgs >= 0 && int(args.size()) > command->maxArgs))
    return BadUse(std::string("wrong number of arguments for ") + command->name);
  int code = command->handler(args);
  WaitForListThreads();
  code = deliverytool::PrintTarpitDump(code);
  if (code == probe::kOk && dump) code = probe::Written(Dump(context));
  context.socket = nullptr;
  ResetConnection(context, true);
  return code;
}

}  // namespace

namespace deliverytool {

TSMTPConnection& Context() { return *g_context; }

int PrintBool(bool value) { return probe::Written(value ? "1\n" : "0\n"); }

int PrintLine(const std::string& text) { return probe::Written(text + "\n"); }

bool TakeFlag(std::vector<std::string>& args, const std::string& flag) {
  for (auto it = args.begin(); it != args.end(); ++it)
    if (*it == flag) {
      args.erase(it);
      return true;
    }
  return false;
}

bool TakeOption(std::vector<std::string>& args, const std::string& option, std::string& value, bool& ok) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == option) {
      if (i + 1 >= args.size()) {
        ok = false;
        args.erase(args.begin() + long(i));
        return false;
      }
      value = args[i + 1];
      args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
      return true;
    }
  return false;
}

}  // namespace deliverytool

int main(int argc, char** argv) {
  probe::SetProgramName("tolvane-delivery");
  if (const char* n = std::getenv("TOLVANE_DIE_AFTER_CHANGES"); n != nullptr && *n != 0)
    deliverytool::DieAfterChanges(std::atoi(n));
  if (const char* folder = std::getenv("TOLVANE_HOLD_REMOVAL_IN"), *gate = std::getenv("TOLVANE_HOLD_GATE");
      folder != nullptr && *folder != 0 && gate != nullptr && *gate != 0)
    deliverytool::HoldFirstEnvelopeRemoval(folder, gate);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvane-delivery: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tolvane-delivery: unexpected failure\n");
  }
  return probe::kFailed;
}
