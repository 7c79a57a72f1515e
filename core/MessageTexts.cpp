// Message texts: the table of replaceable texts with their defaults, the
// named-string registry, the strings.dat reader and the published text set.
#include "core/MessageTexts.h"

#include <mutex>

#include "core/CommandUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

// Serves the current message texts to readers and replaces them by name from strings.dat. A load
// fills the default registry from this table, looks up the names in the file through it, decodes
// the values into a copy of the current set and swaps that copy in under a mutex, while readers
// keep whichever set they took. The position of a row here is both its TMessageText value and its
// registered slot, so rows and enumerators must be added or moved together. Where both mutexes are
// needed, the registry's is taken first and the text one inside it.
const std::array<TMessageTextDef, kMessageTextCount> kMessageTextDefs = {{
    {"stApprovalRequest", "Approval request for list: %s from user: %s"},
    {"stDeliveryID", "(id %s) "},
    {"stDeliveryNotification", "Delivery notification (success)"},
    {"stDeliveryTo", "Your message %swas successfully delivered to:"},
    {"stRelayed", "Delivery notification (mail relayed)"},
    {"stRelayedTo", "Your message %swas successfully relayed to %s. The message was addressed to:"},
    {"stRelayedText",
     "Unfortunately, the remote mail system does not support confirmation of actual delivery. Unless the "
     "delivery fails, this will be the only delivery status notification sent."},
    {"stSystemWarning", "Warning: system report"},
    {"stServiceMonitorConn",
     "Service Monitor has detected that traffic on %s %s exceeded the 5 min. average of %s connections by %sx"},
    {"stServiceMonitorData",
     "Service Monitor has detected that traffic on %s %s exceeded the 5 min. average of %s kB by %sx"},
    {"stDiskSpace", "System Monitor has detected low free disk space on %s %s %s MB"},
    {"stCPUUsage", "System Monitor has detected a %s%% CPU utilization on %s for the last %s minutes"},
    {"stMemoryUsage", "System Monitor has detected low physical available memory on %s %s kB"},
    {"stRemoteServerMonitorSubject", "Remote Server Watchdog: server %s unreachable"},
    {"stRemoteServerMonitorSubjectBack", "Remote Server Watchdog: server %s back online"},
    {"stRemoteServerDown", "Remote Server Watchdog finds the server %s unreachable"},
    {"stRemoteServerDownBack", "Remote Server Watchdog finds the server %s back online"},
    {"stRemoteServerDownSince", "The server seems to be down since %s"},
    {"stRemoteServerDownSinceBack", "The server seems to be back online since %s and the down time was %s"},
    {"stReportURL", "URL Change Notification: %s %s"},
    {"stReportURLLastUpdate", "Last-Modified: "},
    {"stReportURLSize", "Size: "},
    {"stAccountExpire", "Your account %s will expire in %s days\r\nPlease, contact the postmaster of the domain"},
    {"stDomainExpire", "Your domain %s will expire in %s days\r\nPlease, contact the postmaster of the server"},
    {"stCatalogMessage", "Catalog server response"},
    {"stCatalogFile", "Enclosed item %s [%s] from the catalog %s"},
    {"stCatalogDir", "The %s catalog contains the following files:"},
    {"stCatalogDirItem", "%s, %s bytes, %s"},
    {"stCatalogDirDirItem", "%s"},
    {"stCatalogNoPass", "Incorrect password"},
    {"stCatalogNoItem", "Catalog or item %s not found"},
    {"stCatalogNoFile", "File %s not found"},
    {"stCatalogNoRights", "Insufficient rights"},
    {"stDeliveryProblems", "Delivery unsuccessful: "},
    {"stUnknownUser", "Unknown recipient "},
    {"stMaxList", "The message is too long"},
    {"stMaxSizeString", "Mailbox has exceeded the limit"},
    {"stRASessionProblems", "Remote account problem: "},
    {"stRASessionProblemsDesc",
     "There was a problem with your remote account connection or authentication.\r\nPlease, check your "
     "settings and make sure all is set properly."},
    {"stWarningSpace", "Warning: mailbox close to quota"},
    {"stWarningSpaceText",
     "Your mailbox is close to its quota. Please, empty your mailbox or you will not be able to receive new "
     "messages."},
    {"stWarningDomainSpace", "Warning: domain close to quota"},
    {"stWarningDomainSpaceText",
     "Your domain is close to its quota. Please, empty some mailboxes or this domain will not be able to "
     "receive new messages."},
    {"stReturnedMail", "Returned mail: "},
    {"stResponseError", "response error"},
    {"stServerDisconnected", "permanent problems with the remote server"},
    {"stCouldNotSend", "Warning: could not send message for past %s hours"},
    {"stInfoMess", "Unknown recipient: %s from: %s"},
    {"stMailRejected", "Mail has been rejected or forwarded"},
    {"stFollowingAddress", "  ----- The following addresses had permanent fatal errors -----"},
    {"stFollowingAddressTransient", "  ----- The following addresses had transient non-fatal errors -----"},
    {"stOriginalMessageAt", "The original message was received at %s"},
    {"stCouldNotSSLVerify", "could not verify SSL connection to %s (%s)"},
    {"stTranscript", "  ----- Transcript of session follows -----"},
    {"stWhileTalkingTo", "... while talking to %s"},
    {"stConnectionError", "... connection error: connection reset by peer/timeout"},
    {"stWhileMXTo", "... while issuing MX query to %s"},
    {"stCouldNotConnectHost", "could not connect and send the mail to %s"},
    {"stCouldNotConnectToDNSServer", "could not connect to DNS %s"},
    {"stTooManyHops", "too many hops"},
    {"stWarningOnlyA", "Warning: message still undelivered after %s hours"},
    {"stWarningOnlyB", "Will keep trying until message is %s days old"},
    {"stWarnLine", "    **********************************************"},
    {"stWarnLineA", "    **      THIS IS A WARNING MESSAGE ONLY      **"},
    {"stWarnLineB", "    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **"},
    {"stVirusAlert", "===================================================================="},
    {"stVirusError", "Warning: antivirus system report"},
    {"stVirusSystem", "The following message has been detected by the antivirus system"},
    {"stVirusResponse", "The antivirus module has responded with the following error code: "},
    {"stVirusName", "The virus found was: "},
    {"stSenderVirus", "The message was sent from: "},
    {"stRecipientVirus", "The message was sent to: "},
    {"stVirusRemoved",
     "There was a file infected with a virus in this message.\r\nThe file %s was removed by the antivirus "
     "system.\r\n"},
    {"stVirusUpdateProblem", "Warning: antivirus update problem"},
    {"stVirusUpdateProblemBody",
     "The antivirus engine was unable to complete the update process.\r\nPlease, check the following URL for "
     "more information.\r\n\r\n%s"},
    {"stMailBoxSize", "The size of this mailbox has exceeded the mailbox limit"},
    {"stMailListSize", "The size of the message exceeded the message size limit"},
    {"stRRA", "A message which requested delivery confirmation recently arrived at this server."},
    {"stRRB",
     "Note: This Return Receipt only acknowledges that the message was received by the server. There is no "
     "guarantee that the content has been read or understood."},
    {"stRRC", "Message Recipient: %s"},
    {"cLSError", "Unknown list server command: "},
    {"cLSListError", "List server command error: "},
    {"cLSChangedModeTo", "User %s has been successfully changed to %s in the the mailing list: "},
    {"cLSNoSuchMailingList", "No such mailing list: "},
    {"cLSBLWLUpdated", "Rules for %s were successfully updated with email: %s"},
    {"cLSJoin", "User %s has been successfully subscribed to the mailing list: "},
    {"cLSConfirm", "User %s [%s] has been added for the confirmation to the mailing list: "},
    {"cLSConfirmA",
     "Please, reply to this message so the user can be subscribed/unsubscribed to/from the mailing list."},
    {"cLSLeave", "User %s has been successfully unsubscribed from the mailing list: "},
    {"cLSNoLeave", "User %s was not found in the mailing list: "},
    {"cLSAlready", "User %s is already subscribed to the mailing list: "},
    {"cLSMaxMembers", "User %s cannot be subscribed to the mailing list: %s. Max number of members exceeded."},
    {"cLSRights", "You do not have the sufficient rights to perform the command: "},
    {"cLSPassword", "Incorrect password"},
    {"cLSNotAllowed", "User %s is not an allowed subscriber for the mailing list: "},
    {"cLSListServer", "List server report: "},
    {"lsAddress", "Recipient: "},
    {"lsAllRecipients", "All members of the mailing list: "},
    {"lsAllRecipientsTotal", "Members total: "},
    {"lsAllLists", "All public mailing lists served by this list server: "},
    {"lsAllWhich", "List of all subscribed mailing lists for: "},
    {"lsMaxMembers", "Mailing list %s exceeds the max number of members (%d)"},
    {"clsMessageDailyList", "Daily messages from mailing list %s: "},
    {"clsMessages", "Messages: "},
    {"clsMessageItem", "Message %d"},
    {"clsMessageDelimiter", "----------------------------"},
    {"stDigestList", "Digest list: "},
}};

// The extern declaration in the header gives this const object external linkage; without it a
// const at namespace scope would be local to this file and other files could not link to it.
const std::string_view kChallengeResponseBody =
    "Your message\r\n\r\n"
    "From: %%from%%\r\n"
    "To: %%to%%\r\n"
    "Subject: %%subject%%\r\n"
    "Date: %%date%%\r\n\r\n"
    "has been just received by %%to_domain%% mailserver.\r\n\r\n"
    "To prove that your message was sent by a human and not a computer, please\r\n"
    "visit the URL below and type in the alphanumeric text you will see in the\r\n"
    "image. You will be asked to do this only once for this recipient.\r\n\r\n"
    "%s\r\n\r\n"
    "Your message will be automatically deleted in a few days if you do not\r\n"
    "confirm this request.\r\n\r\n"
    "=====================================================\r\n"
    "DO NOT REPLY TO THIS MESSAGE. NO ONE WILL RECEIVE IT.\r\n"
    "=====================================================\r\n";

namespace {

// Applied when a name is stored, not when it is looked up, so names that differ only after
// character 127 become equal entries.
constexpr size_t kMaxNameLength = 127;
constexpr size_t kRegistryGrowth = 100;

// Copies the table into fresh strings on each call. The set is filled while it is still mutable
// and returned as a pointer to const, so whoever receives it cannot change a set that is already
// shared.
std::shared_ptr<const TMessageTextSet> DefaultTextSet() {
  auto set = std::make_shared<TMessageTextSet>();
  for (size_t i = 0; i < kMessageTextCount; ++i) (*set)[i] = std::string(kMessageTextDefs[i].defaultText);
  return set;
}

// The published set; the mutex guards only the pointer, never a text.
struct TTextState {
  platform::Mutex mu;
  std::shared_ptr<const TMessageTextSet> current = DefaultTextSet();
};

// The local static is built on the first call, and the language makes that construction
// thread-safe, so callers in other files' static initialisers also find the default texts in
// place.
TTextState& TextState() {
  static TTextState state;
  return state;
}

// LoadMessageTexts holds this mutex over a whole load, from emptying the registry to publishing
// the texts, which also keeps two loads from interleaving.
struct TDefaultRegistry {
  platform::Mutex mu;
  TLocalizationStrings registry;
};

TDefaultRegistry& DefaultRegistry() {
  static TDefaultRegistry r;
  return r;
}

// Takes no lock itself, so the caller must hold the registry's mutex when it passes the default
// one. Duplicates are not checked: a name added twice gets two entries, and FindIn then reports
// the earlier one.
void RegisterIn(TLocalizationStrings& registry, std::string_view name, int32_t slot) {
  // Reserving only when full makes the array grow in steps: the first name makes room for 100, the
  // 101st for 200. Growth moves the entries, so no reference to an item may be kept across a
  // registration.
  if (registry.items.size() == registry.items.capacity())
    registry.items.reserve(registry.items.size() + kRegistryGrowth);
  // The cut comes before the lower-casing, and substr accepts a name shorter than the limit.
  registry.items.push_back({LowerCase(name.substr(0, kMaxNameLength)), slot, 0});
  // The count is a separate field that DefaultNamedStringCount reads, so it has to follow every
  // change of the array.
  registry.count = int32_t(registry.items.size());
}

// Scans from the front and compares whole strings, so the earliest of several equal names wins.
// The searched name is lower-cased but not cut: one of 130 characters does not match the 127 that
// registration kept of it.
int FindIn(const TLocalizationStrings& registry, std::string_view name) {
  const std::string key = LowerCase(name);
  for (size_t i = 0; i < registry.items.size(); ++i)
    if (registry.items[i].name == key) return int(i);
  return -1;
}

// Clearing a vector keeps its capacity, so the registration that follows in a reload does not have
// to allocate the array again.
void ResetIn(TLocalizationStrings& registry) {
  registry.items.clear();
  registry.count = 0;
}

}  // namespace

// Only the pointer is copied under the lock. The copy shares ownership, so a set taken before a
// reload stays alive and unchanged until its last holder lets go; a caller that needs several
// matching texts should take the set once.
std::shared_ptr<const TMessageTextSet> MessageTexts() {
  TTextState& s = TextState();
  std::lock_guard<platform::Mutex> g(s.mu);
  return s.current;
}

std::string GetMessageText(TMessageText id) {
  const size_t index = size_t(id);
  // The enum is stored in a byte, so a cast value can reach 255 while the last text is at 106;
  // such an id gives an empty string.
  if (index >= kMessageTextCount) return {};
  // The temporary pointer lives until the end of this statement, so the string is copied before
  // the set could be released by a concurrent reload.
  return (*MessageTexts())[index];
}

// The new set is built before the lock is taken, so readers wait only for the pointer change. The
// name registry is left as it is.
void ResetMessageTexts() {
  auto set = DefaultTextSet();
  TTextState& s = TextState();
  std::lock_guard<platform::Mutex> g(s.mu);
  s.current = std::move(set);
}

// A registry passed in is used without any lock, so its owner must keep other threads away from it
// during the call. Only the default registry is locked here.
void RegisterNamedString(std::string_view name, int32_t slot, TLocalizationStrings* registry) {
  if (registry) return RegisterIn(*registry, name, slot);
  TDefaultRegistry& d = DefaultRegistry();
  std::lock_guard<platform::Mutex> g(d.mu);
  RegisterIn(d.registry, name, slot);
}

// The result is a position in the registry, not the text slot bound to the name, and it holds only
// until the registry is reset.
int FindNamedString(std::string_view name, const TLocalizationStrings* registry) {
  if (registry) return FindIn(*registry, name);
  TDefaultRegistry& d = DefaultRegistry();
  std::lock_guard<platform::Mutex> g(d.mu);
  return FindIn(d.registry, name);
}

// Only the names go; the texts already published stay in use.
void ResetNamedStrings(TLocalizationStrings* registry) {
  if (registry) return ResetIn(*registry);
  TDefaultRegistry& d = DefaultRegistry();
  std::lock_guard<platform::Mutex> g(d.mu);
  ResetIn(d.registry);
}

int32_t DefaultNamedStringCount() {
  TDefaultRegistry& d = DefaultRegistry();
  std::lock_guard<platform::Mutex> g(d.mu);
  return d.registry.count;
}

// Walks the value once, with quoted telling whether position i is inside a run and runStart where
// that run began. For 'Hello'#13#10'World' the first run adds Hello, the two numbers add CR and
// LF, and the second run adds World. 'It''s' gives Its, because the doubled quote closes one run
// and opens the next.
std::string DecodeQuotedStringLiteral(std::string_view value) {
  std::string out;
  bool quoted = false;
  size_t runStart = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\'') {
      // Takes the characters between the quotes without the quotes themselves: for 'ab' the
      // opening quote at 0 sets runStart to 1, and the closing one at 3 appends two characters.
      if (quoted) out.append(value.substr(runStart, i - runStart));
      quoted = !quoted;
      // Set at closing quotes too, where it has no effect, because runStart is read only while a
      // run is open.
      runStart = i + 1;
    } else if (!quoted && c == '#') {
      // The number is taken modulo 256 digit by digit, so any length fits.
      unsigned code = 0;
      size_t j = i + 1;
      // For #321 the code goes 3, 32, then 321 % 256 = 65, which is "A"; for #256 it goes 2, 25,
      // 0, and nothing is appended.
      for (; j < value.size() && value[j] >= '0' && value[j] <= '9'; ++j)
        code = (code * 10 + unsigned(value[j] - '0')) % 256;
      // The first test tells a bare "#" from one with digits; the second keeps NUL characters out
      // of the text.
      if (j > i + 1 && code != 0) out.push_back(char(code));
      // Steps back one because the loop adds one, so the character after the digits is examined
      // next. After a bare "#" this leaves i where it was.
      i = j - 1;
    }
    // Anything else outside quotes is ignored; inside a run it waits for the
    // closing quote (a run left open at the end is dropped).
  }
  return out;
}

// Changes texts in place and takes no lock, so it must be given a set that is not yet published
// and a registry that nobody else is changing. LoadMessageTexts meets both by passing a private
// copy and holding the registry mutex.
void ApplyMessageTextLines(std::string_view content, const TLocalizationStrings& registry,
                           TMessageTextSet& texts) {
  for (const std::string& raw : SplitTextLines(content)) {
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    const std::string name = Trim(std::string_view(line).substr(0, eq));
    // The test for a missing "=" must come before the next line, where npos + 1 would wrap to 0
    // and take the whole line as the value.
    if (name.empty() || eq == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(eq + 1);
    // The second "=" ends the value even between quotes, so a text that needs the character writes
    // it as a number: 'a'#61'b' decodes to a=b.
    const std::string value = Trim(rest.substr(0, rest.find('=')));
    if (value.empty()) continue;
    const int index = FindIn(registry, name);
    if (index < 0) continue;
    const int32_t slot = registry.items[size_t(index)].slot;
    // RegisterNamedString accepts any slot number, so a bound slot can lie outside the set; such a
    // line is skipped. The negative test comes first because the cast would turn a negative slot
    // into a huge index.
    if (slot < 0 || size_t(slot) >= texts.size()) continue;
    // The empty check above looks at the raw value, so '' passes it and sets the text to an empty
    // string.
    texts[size_t(slot)] = DecodeQuotedStringLiteral(value);
  }
}

void LoadMessageTexts() {
  const std::string fileName = GetConfigDir() + "strings.dat";
  // With an empty folder the path would be a bare file name, looked up in the current directory.
  // Returning here leaves the registry untouched as well as the texts.
  if (GetConfigDir().empty() || !FileExistsByName(fileName, false)) return;

  TDefaultRegistry& d = DefaultRegistry();
  std::lock_guard<platform::Mutex> g(d.mu);
  // Without the reset each reload would append all the names again. It also drops names that other
  // callers had put into the default registry.
  ResetIn(d.registry);
  for (size_t i = 0; i < kMessageTextCount; ++i) RegisterIn(d.registry, kMessageTextDefs[i].name, int32_t(i));

  std::string content;
  // By now the registry is filled again, so after a failed read the names can be found although
  // the texts have not changed.
  if (!TryLoadFileToString(fileName, content, false, false)) return;
  // The new set is built aside and published whole.
  auto next = std::make_shared<TMessageTextSet>(*MessageTexts());
  // Starting from the current set, not from the defaults, means that a name taken out of the file
  // keeps its last replacement until ResetMessageTexts runs.
  ApplyMessageTextLines(content, d.registry, *next);
  TTextState& s = TextState();
  // Held just for the swap, so reading and decoding the file do not hold up readers of the texts.
  std::lock_guard<platform::Mutex> publish(s.mu);
  s.current = std::move(next);
}
