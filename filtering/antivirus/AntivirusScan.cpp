// The antivirus stage of delivery.
#include "filtering/antivirus/AntivirusScan.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "core/StructureUnit.h"
#include "core/UserGroups.h"
#include "filtering/antivirus/AntivirusEngines.h"
#include "filtering/antivirus/AntivirusFilter.h"
#include "filtering/antivirus/InfectedPartRemoval.h"
#include "filtering/antivirus/MessagePartExtraction.h"
#include "filtering/antivirus/PartScanFolder.h"
#include "filtering/antivirus/VirusReports.h"
#include "foundation/FileUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Path.h"
#include "platform/Thread.h"

namespace {

using AVL = TSMTPConnectionLayout;

// Bit 0 of this setting switches the per-recipient choice on; the remaining bits say how
// AvRecipientQualifies decides.
constexpr int32_t kAvScopeId = 231;
constexpr int32_t kAvScopeListId = 415;
constexpr int32_t kAvLocalOnlyId = 419;
constexpr int32_t kAvSizeLimitId = 467;
constexpr int32_t kAvScanModeId = 15;
constexpr int32_t kAvBlockedTypesId = 267;
constexpr int32_t kAvExternalSwitchId = 159;
constexpr int32_t kAvInfectedActionId = 14;
constexpr int32_t kAvRepairId = 158;
constexpr int32_t kAvFileLogId = 151;
constexpr int32_t kAvQuarantineId = 51;
constexpr int32_t kAvNotifyAdminId = 71;
constexpr int32_t kAvNotifySenderId = 96;
constexpr int32_t kAvNotifyRecipientsId = 75;
constexpr platform::ByteField kAvEngineSwitch{247};
constexpr int kAvAntivirusPool = 1;
constexpr uint8_t kAvFileLogKind = 4;
constexpr size_t kAvLogLineMax = 255;
constexpr size_t kAvContextVirusNameMax = 63;
// AvRunProgramScanner also compares against this value to recognise a scanner without a limit of
// its own, so an explicit timeout=30 is treated the same way.
constexpr int64_t kAvDefaultScannerSeconds = 30;

// Guards the two list pointers, not the lists. A published list is const: a setter builds a new
// one and swaps the pointer, so the lock is held only for a pointer copy or swap and not while
// scanners run.
platform::Mutex gAvListsMutex;
std::shared_ptr<const std::vector<TExternalScanner>> gAvScanners = std::make_shared<std::vector<TExternalScanner>>();
std::shared_ptr<const std::vector<std::string>> gAvBlocked = std::make_shared<std::vector<std::string>>();
std::atomic<int64_t> gAvScannerTimeoutMs{0};

std::shared_ptr<const std::vector<TExternalScanner>> AvScannerSnapshot() {
  std::lock_guard<platform::Mutex> g(gAvListsMutex);
  return gAvScanners;
}

std::shared_ptr<const std::vector<std::string>> AvBlockedSnapshot() {
  std::lock_guard<platform::Mutex> g(gAvListsMutex);
  return gAvBlocked;
}

std::string AvCut(const std::string& text, size_t limit) { return text.size() > limit ? text.substr(0, limit) : text; }

std::string AvFileNamePart(const std::string& name) {
  const size_t pos = name.find_last_of("\\/");
  return pos == std::string::npos ? name : name.substr(pos + 1);
}

std::string AvSizeInKB(int64_t bytes) { return FloatToTextDecimals(double(bytes) / 1024.0, 2); }

// The item at index of a ";" list, trimmed, without its angle brackets.
std::string AvRecipientAt(const std::string& list, int index) {
  // Skips index separators first; an index past the last item gives an empty string. For "a@x;
  // <b@y>" and index 1 the item is " <b@y>", which becomes "b@y" after trimming and removing the
  // brackets.
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    const size_t semi = list.find(';', start);
    if (semi == std::string::npos) return std::string();
    start = semi + 1;
  }
  const size_t semi = list.find(';', start);
  std::string item = Trim(list.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
  if (item.size() >= 2 && item.front() == '<' && item.back() == '>') item = item.substr(1, item.size() - 2);
  return item;
}

bool AvRecipientQualifies(const std::string& address) {
  std::string alias, domain;
  SplitAddressAliasDomain(address, alias, domain, false);
  // Recipients outside the local domains never reach the scope switch: they qualify unless setting
  // 419 is on.
  if (!IsLocalDomain(domain)) return !ConfigOn(kAvLocalOnlyId);
  std::array<uint8_t, kUserSettingsSize> account{};
  // A local address without an account has no flag to judge by, so it qualifies and the message is
  // scanned.
  if (!FindAccountByAddress(address, TAccountRecordSpan(account), true)) return true;
  const bool accountFlag = TUserSettings::kFlagAntivirus.Get(platform::RecordView(account));
  std::array<uint8_t, kDomainSettingsSize> domainRecord{};
  // A domain record that cannot be loaded counts as a domain with its flag off.
  const bool domainFlag = LoadDomainByName(domain, TDomainRecordSpan(domainRecord)) &&
                          TDomainSettings::kFlagKind11.Get(platform::RecordView(domainRecord));
  // IsAntivirusEnabledForRecipients has already tested bit 0, so it is masked off: a setting of 5
  // gives 4 (the domain flag), 9 gives 8 (the account flag) and 3 gives 2 (the address list). A
  // setting of 1 gives 0, which asks for both flags to be equal, whether set or clear.
  switch (int32_t(ConfigNumber(kAvScopeId)) & ~1) {
    case 0: return accountFlag == domainFlag;
    case 2: return IsAddressInList(address, ConfigText(kAvScopeListId));
    case 4: return domainFlag;
    case 8: return accountFlag;
    default: return false;
  }
}

// Long texts, such as a scanner's command line, are cut to 255 characters for the log only; what
// is run or stored elsewhere is unaffected.
void AvLog(uint8_t kind, const std::string& source, const std::string& text, uint8_t level) {
  WriteServiceLog(CurrentThreadId(), kind, source, AvCut(text, kAvLogLineMax), level);
}

// The status of the "Exit code" line: 1 infected, 0 clean, "unknown".
std::string AvStatusText(TVirusVerdict verdict) {
  switch (verdict) {
    case TVirusVerdict::Infected: return "1";
    case TVirusVerdict::Clean: return "0";
    case TVirusVerdict::Unknown: break;
  }
  return VirusVerdictText(verdict);
}

// Runs one external program on the file and turns its end into a verdict, either from the exit
// code or, with compareSize, from what happened to the file.
TVirusVerdict AvRunProgramScanner(uint8_t logKind, const TExternalScanner& s, const std::string& file) {
  int64_t seconds = kAvDefaultScannerSeconds;
  const std::string prepared = PrepareScannerExitCodes(s.exitCodes, seconds);
  // The program is a Linux one: it gets the file under its Linux name.
  const std::string commandLine = BuildScannerCommandLine(s.program, s.params, platform::ToLinuxPath(file));
  AvLog(logKind, "SYSTEM", "Antivirus - Checking '" + commandLine + "'", 1);
  // Must be read before the program starts, since the compareSize test below needs the size the
  // scanner was given.
  const int64_t sizeBefore = GetFileSizeByName(file, false);
  // A configured timeout of 0 seconds is passed on as -1, not as a limit of 0 ms; 45 seconds
  // become 45000 ms.
  int64_t timeoutMs = seconds == 0 ? -1 : seconds * 1000;
  // The test override replaces only the default limit; a scanner configured with another timeout
  // keeps it.
  if (seconds == kAvDefaultScannerSeconds && gAvScannerTimeoutMs.load() > 0) timeoutMs = gAvScannerTimeoutMs.load();
  int exitCode = -1;
  const TProgramEnd end = RunProcessToEnd(commandLine, exitCode, timeoutMs);
  // Only a program that exited by itself has answered; one killed at its
  // time limit, ended by a signal or never started has not (an exit whose
  // status was lost neither).
  TVirusVerdict verdict = TVirusVerdict::Unknown;
  if (end == TProgramEnd::Exited && exitCode >= 0) {
    bool infected;
    // With compareSize the exit code does not decide: a scanner that deleted the file or changed
    // its length counts as having found a virus. Without it, the configured codes decide.
    if (s.compareSize)
      infected = !(FileExistsByName(file, false) && GetFileSizeByName(file, false) == sizeBefore);
    else
      infected = !IsScannerExitCodeClean(prepared, exitCode);
    verdict = infected ? TVirusVerdict::Infected : TVirusVerdict::Clean;
  }
  AvLog(logKind, "SYSTEM", "Antivirus - Exit code: " + std::to_string(exitCode) + ", Status: " + AvStatusText(verdict),
        1);
  return verdict;
}

// The flags the function fills stay local and only bit 0 is read, as the infected mark; a non-zero
// return means it gave no answer, whatever flags it left.
TVirusVerdict AvRunFunctionScanner(const TExternalScanner& s, const std::string& file, std::string& virusName) {
  if (!s.function) return TVirusVerdict::Unknown;
  int32_t flags = 0;
  std::array<char, 256> name{};
  const std::string linuxName = platform::ToLinuxPath(file);
  if (s.function(linuxName.c_str(), s.userValue, &flags, name.data()) != 0) return TVirusVerdict::Unknown;
  if (!(flags & 1)) return TVirusVerdict::Clean;
  // The function writes into a fixed 256-byte buffer. Ending it by force keeps the string
  // constructor below from reading past the array when the name fills it completely.
  name.back() = 0;
  virusName = name[0] ? std::string(name.data()) : std::string("Unknown Virus");
  return TVirusVerdict::Infected;
}

// Deletes what the scan wrote: the written part files and repaired copies
// (the scan folder then goes whole).
void AvCleanUp(std::vector<TAttachmentInfo>& parts) {
  for (const TAttachmentInfo& p : parts) {
    // One failed deletion must not keep the files of the remaining parts from being deleted, nor
    // let an exception leave the scan after its result is settled.
    try {
      // Only files marked as written are deleted, because a part's file can also be the message
      // file itself, which must survive the scan.
      if (p.written && !p.file.empty()) DeleteFileByName(p.file, false);
      if (p.repaired && !p.repairedCopy.empty()) DeleteFileByName(p.repairedCopy, false);
    } catch (...) {
    }
  }
  parts.clear();
}

bool AvCanOpen(const std::string& file) {
  platform::File f;
  return f.Open(file, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) == 0;
}

// Whether ScanAttachmentsIfEnabled tests the parts at all: the engine
// switch is on or the external scanners are.
bool AvPartsAreTested() { return AntivirusEngineSwitchOn() || ConfigNumber(kAvExternalSwitchId) == 0; }

void InstallAntivirusScanHooks(TNeighbourHooks& hooks) { hooks.ScanMessageForViruses = ScanMessageForViruses; }

// The initialiser runs during static initialisation and registers the installer, which later puts
// ScanMessageForViruses into the hook table. The value itself is not read here.
const bool kAntivirusScanHooksInstalled = AddNeighbourHooksInstaller(InstallAntivirusScanHooks);

}  // namespace

void SetExternalScanners(const std::vector<TExternalScanner>& scanners) {
  // The copy is made before the lock is taken, so readers do not wait for the allocation.
  auto copy = std::make_shared<const std::vector<TExternalScanner>>(scanners);
  std::lock_guard<platform::Mutex> g(gAvListsMutex);
  gAvScanners = std::move(copy);
}

void SetBlockedExtensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> cut;
  // Entries are stored without changing case or adding a dot. IsBlockedFileType compares them with
  // a lower-cased extension that includes its dot, so ".exe" can match while "exe" or ".EXE"
  // cannot.
  for (const std::string& e : extensions) cut.push_back(AvCut(e, 255));
  auto copy = std::make_shared<const std::vector<std::string>>(std::move(cut));
  std::lock_guard<platform::Mutex> g(gAvListsMutex);
  gAvBlocked = std::move(copy);
}

void SetScannerTimeoutForTest(int64_t milliseconds) { gAvScannerTimeoutMs = milliseconds > 0 ? milliseconds : 0; }

bool AntivirusEngineSwitchOn() { return ServerSettings().Get(kAvEngineSwitch) != 0; }

// One qualifying recipient is enough for the whole message to be scanned. Without a context, or
// with bit 0 of the scope clear, there is no choice to make and the answer is true; with the
// choice on and no recipients it is false.
bool IsAntivirusEnabledForRecipients(const uint8_t* context) {
  if (!context || !(ConfigNumber(kAvScopeId) & 1)) return true;
  const platform::RecordView c(context, kSMTPConnectionSize);
  const std::string list = NeighbourHooks().GetContextRecipients(context);
  const int count = AVL::kRecipientCount.Get(c);
  for (int i = 0; i < count; ++i)
    if (AvRecipientQualifies(AvRecipientAt(list, i))) return true;
  return false;
}

// Builds the tail of a file log line: message id, sender, the first recipient only, and the
// recipient count that shows whether there were more.
std::string FormatScanLogDetails(const uint8_t* context) {
  if (!context) return std::string();
  const platform::RecordView c(context, kSMTPConnectionSize);
  const std::string list = NeighbourHooks().GetContextRecipients(context);
  const size_t semi = list.find(';');
  const std::string first = Trim(list.substr(0, semi));
  return ", " + FormatSenderForLog(AVL::kMessageId.Get(c)) + " '" + FormatSenderForLog(AVL::kSender.Get(c)) + "' '" +
         FormatSenderForLog(first) + "' " + std::to_string(AVL::kRecipientCount.Get(c));
}

bool IsBlockedFileType(const std::string& name, std::string& virusName, bool nameCut) {
  const size_t dot = name.rfind('.');
  // Only the last extension counts: "Report.EXE" gives ".exe" and "a.tar.gz" gives ".gz". A name
  // without a dot gives an empty text, which matches only an empty list entry.
  const std::string ext = dot == std::string::npos ? std::string() : LowerCase(name.substr(dot));
  // Holding the pointer in a local keeps this list alive through the loop even if
  // SetBlockedExtensions publishes another one meanwhile.
  const auto blockedList = AvBlockedSnapshot();
  // A shortened name may have lost its real extension, so it is blocked as soon as the list holds
  // any type at all.
  if (nameCut && !blockedList->empty()) {
    virusName = "Blocked File Type";
    return true;
  }
  for (const std::string& blocked : *blockedList)
    if (blocked == ext) {
      virusName = "Blocked File Type";
      return true;
    }
  return false;
}

// Only the first "%s" is replaced, and it is looked for in the program text as well as the
// parameters. Program "scan" with "-q %s -v" and file "/t/a" gives: scan -q "/t/a" -v. Without a
// "%s" the quoted name goes to the end.
std::string BuildScannerCommandLine(const std::string& program, const std::string& params, const std::string& file) {
  const std::string text = program + " " + params;
  const std::string quoted = "\"" + file + "\"";
  const size_t at = text.find("%s");
  if (at != std::string::npos) return text.substr(0, at) + quoted + text.substr(at + 2);
  return text + " " + quoted;
}

// Splits the configured text into a code list and a time limit. "1,2,timeout=60" becomes
// "1;2;timeout=60;", from which 60 is taken as seconds and "1;2;" is returned. A negative limit
// falls back to the default.
std::string PrepareScannerExitCodes(const std::string& text, int64_t& timeoutSeconds) {
  std::string codes = Trim(LowerCase(text));
  for (char& ch : codes)
    if (ch == ',') ch = ';';
  // The closing separator guarantees that the search for the end of "timeout=" succeeds even when
  // it is the last item.
  codes += ";";
  timeoutSeconds = kAvDefaultScannerSeconds;
  const size_t at = codes.find("timeout=");
  if (at != std::string::npos) {
    const size_t end = codes.find(';', at);
    timeoutSeconds = TextToInteger(Trim(codes.substr(at + 8, end - at - 8)), true);
    if (timeoutSeconds < 0) timeoutSeconds = kAvDefaultScannerSeconds;
    // The timeout item must go, or IsScannerExitCodeClean would count it as a listed code and no
    // longer treat the list as empty.
    codes.erase(at, end - at + 1);
  }
  return codes;
}

// The listed codes are the infected ones. With "1;3-5;" exit code 4 is infected, while 2 is clean
// although it is not zero.
bool IsScannerExitCodeClean(const std::string& prepared, int exitCode) {
  bool any = false;
  size_t start = 0;
  while (start < prepared.size()) {
    size_t end = prepared.find(';', start);
    if (end == std::string::npos) end = prepared.size();
    const std::string item = Trim(prepared.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    any = true;
    auto number = [](const std::string& t) {
      // A single item that is not a whole number turns into -1, which cannot equal an exit code
      // from AvRunProgramScanner, since that passes on only codes of 0 or more.
      bool ok = !t.empty();
      for (size_t i = 0; i < t.size(); ++i)
        if (!(std::isdigit(static_cast<unsigned char>(t[i])) || (i == 0 && t[i] == '-' && t.size() > 1))) ok = false;
      return ok ? TextToInteger(t, true) : int64_t(-1);
    };
    // The search starts at the second character so that a leading minus stays a sign: "-1" is one
    // number, "3-5" a range with both ends included.
    const size_t dash = item.find('-', 1);
    if (dash != std::string::npos) {
      const int64_t low = number(Trim(item.substr(0, dash))), high = number(Trim(item.substr(dash + 1)));
      if (exitCode >= low && exitCode <= high) return false;
    } else if (number(item) == exitCode) {
      return false;
    }
  }
  // With codes listed, a code that matched none is clean; with an empty list only 0 is clean.
  return any || exitCode == 0;
}

TVirusVerdict ScanFileWithExternalScanners(uint8_t logKind, const std::string& file, std::string& virusName,
                                           int32_t& flags) {
  // Starting from Clean means that an empty scanner list leaves the file clean.
  TVirusVerdict verdict = TVirusVerdict::Clean;
  for (const TExternalScanner& s : *AvScannerSnapshot()) {
    TVirusVerdict one;
    if (s.kind == 0) {
      one = AvRunProgramScanner(logKind, s, file);
      if (one == TVirusVerdict::Infected) virusName = "Unknown Virus";
    } else {
      one = AvRunFunctionScanner(s, file, virusName);
    }
    // An Unknown does not end the loop, since a later scanner may still find the file infected,
    // but a later Clean cannot lift it.
    verdict = CombineVirusVerdicts(verdict, one);
    if (verdict == TVirusVerdict::Infected) {
      flags |= 1;
      break;
    }
  }
  return verdict;
}

// Tests the parts in order and returns true only when none was found infected or left without a
// verdict. A part set to state 2 can be cut out or replaced, so testing goes on; state 1 means it
// must stay, which settles the message and ends the loop. The result is false even if every find
// is removable.
bool ScanAttachments(uint8_t logKind, TPartScanFolder* folder, std::vector<TAttachmentInfo>& parts,
                     std::string& virusName, uint8_t* context) {
  bool clean = true;
  TAttachmentInfo* current = nullptr;  // the part being tested
  try {
    const bool blockedTypes = ConfigOn(kAvBlockedTypesId);
    const bool engines = AntivirusEngineSwitchOn();
    const bool external = ConfigNumber(kAvExternalSwitchId) == 0;
    const bool fileLog = ConfigNumber(kAvFileLogId) != 0;
    const std::string source =
        context ? NeighbourHooks().GetContextPeerAddress(context) : std::string("SYSTEM");
    for (TAttachmentInfo& part : parts) {
      current = &part;
      TVirusVerdict verdict = TVirusVerdict::Clean;
      int32_t flags = 0;
      if (blockedTypes && IsBlockedFileType(part.name, virusName, part.nameCut)) verdict = TVirusVerdict::Infected;
      // A part written for the scan, or the message file, whose file cannot
      // be read was never examined: no verdict. A part only listed is
      // judged by its name alone.
      const bool hasFile = part.written || (!part.file.empty() && platform::SameName(part.file, part.messageFile));
      if (hasFile && part.size < 0 && verdict != TVirusVerdict::Infected) verdict = TVirusVerdict::Unknown;
      // An empty file holds nothing to scan and keeps the verdict so far; a negative size marks a
      // file that could not be read and was handled above.
      if (part.size > 0) {
        // Engines are Linux libraries: they get the Linux name of the file.
        if (engines && verdict != TVirusVerdict::Infected)
          verdict = CombineVirusVerdicts(
              verdict, ScanFileWithAntivirusEngines(platform::ToLinuxPath(part.file), virusName, flags));
        // The external scanners also run after an Unknown from the engines: they can still turn it
        // into Infected, but not into Clean.
        if (external && verdict != TVirusVerdict::Infected)
          verdict = CombineVirusVerdicts(verdict, ScanFileWithExternalScanners(logKind, part.file, virusName, flags));
      }
      // Done before the verdict is looked at, so the archive mark reaches the content filters even
      // when the part counts as clean.
      if ((flags & 2) && context) SetAntivirusFlag(context, kAntivirusProtectedArchive);
      const std::string sizeText = AvSizeInKB(part.size);
      // A part no engine or scanner could give a verdict on was not
      // examined: it is never clean, and never cut out as if it were known.
      const bool unknown = verdict == TVirusVerdict::Unknown;
      // Replaces any name an engine or scanner may have left, so that logs and reports do not show
      // a virus for a part that was never judged.
      if (unknown) virusName = kUnscannableMessage;
      if (verdict == TVirusVerdict::Clean) {
        if (fileLog)
          AvLog(kAvFileLogKind, source,
              "No virus in '" + AvFileNamePart(part.name) + "' (" + sizeText + "kB)" + FormatScanLogDetails(context),
              1);
        continue;
      }
      if (context)
        AVL::kVirusName.Set(platform::RecordSpan(context, kSMTPConnectionSize), AvCut(virusName, kAvContextVirusNameMax));
      AvLog(logKind, source, "Antivirus - Virus found '" + virusName + "'", 1);
      if (fileLog)
        AvLog(kAvFileLogKind, source,
            "Virus '" + virusName + "' in '" + AvFileNamePart(part.name) + "' (" + sizeText + "kB)" +
                FormatScanLogDetails(context),
            2);
      part.virusName = virusName;
      clean = false;
      if (unknown) {
        part.state = 1;
        break;
      }
      // Removal needs action 2 and a part that allows it. A successful repair below can make the
      // part removable under other actions too, because the repaired copy can then take its place.
      bool removable = ConfigNumber(kAvInfectedActionId) == 2 && !part.notRemovable;
      // The repair works on the part file itself, so the copy is taken only after it succeeds. If
      // no copy can be made, the decision from the infected action stands.
      if (!part.notRemovable && ConfigOn(kAvRepairId) && RepairFileWithAntivirusEngine(platform::ToLinuxPath(part.file))) {
        // The repaired copy is a part file of the scan's own folder; without
        // it the part cannot be put back repaired.
        const std::optional<TPartFile> copy = folder ? folder->CopyAsPartFile(part.file) : std::nullopt;
        if (copy) {
          removable = true;
          part.repaired = true;
          part.repairedCopy = copy->Path();
        }
      }
      if (!removable) {
        part.state = 1;
        break;
      }
      part.state = 2;
    }
  } catch (...) {
    // A test that broke off gave no verdict: the part stays, and the parts
    // after it were never tested.
    clean = false;
    virusName = kUnscannableMessage;
    // No part is current yet when the exception came from reading the settings; then only the
    // overall result and the name report the failure.
    if (current) {
      current->virusName = virusName;
      current->state = 1;
    }
    if (context) AVL::kVirusName.Set(platform::RecordSpan(context, kSMTPConnectionSize), virusName);
  }
  return clean;
}

bool ScanAttachmentsIfEnabled(uint8_t logKind, TPartScanFolder* folder, std::vector<TAttachmentInfo>& parts,
                              std::string& virusName, uint8_t* context) {
  // With engines and external scanners both off, blocked file types are not tested either.
  // ScanMessageForViruses asks the same question before it calls a message unscannable, so the two
  // must keep using one condition.
  if (!AvPartsAreTested()) return true;
  return ScanAttachments(logKind, folder, parts, virusName, context);
}

// Returns true only when something was found, or could not be examined, and the message was not
// put right by stripping. False covers skipped, clean and stripped messages alike; the result bits
// in the context tell them apart.
bool ScanMessageForViruses(uint8_t* context, const TMessageFilePath& messageFile, uint32_t& errorCode,
                           uint8_t logKind) {
  bool result = false;
  if (!IsAntivirusEnabledForRecipients(context)) return false;
  if (ConfigOn(kAvLocalOnlyId) && context) {
    const platform::RecordView c(context, kSMTPConnectionSize);
    if (!TestAddressListLocal(NeighbourHooks().GetContextRecipients(context), AVL::kRecipientCount.Get(c), false))
      return false;
  }
  const int64_t limit = ConfigNumber(kAvSizeLimitId);
  // The size is rounded down to whole kB: with a limit of 100, a file of 102399 bytes is scanned
  // and one of 102400 is skipped. A limit of 0 or less means no limit.
  if (limit > 0 && ReadableFileSize(messageFile) / 1024 >= limit) return false;
  // Set only after the checks that skip the scan, because without this bit
  // GetAntivirusFilterResult answers false for any mask.
  SetAntivirusFlag(context, kAntivirusScanned);
  std::string virusName;
  // The scan's own folder: its part files are named by it and go with it.
  TPartScanFolder folder;

  int mode = int(ConfigNumber(kAvScanModeId));
  bool listOnly = false;
  // Blocked types are judged by part names, which need a walk over the parts, so mode 2 is
  // exchanged for a mode 1 walk that only lists them.
  if (mode == 2 && ConfigOn(kAvBlockedTypesId)) {
    mode = 1;
    listOnly = true;
  }
  std::vector<TAttachmentInfo> parts;
  bool collected = false;
  bool whole = false;  // the walk took every part it meant to take
  {
    // The pool slot covers only the walk; the guard's scope ends before the engines and scanners
    // run, which can take far longer.
    TPoolGuard slot(kAvAntivirusPool);
    try {
      // If the file cannot be opened, whole stays false and the part list empty, so the
      // unscannable branch below decides instead of an empty list passing as clean.
      if (mode == 2 || AvCanOpen(MessageFileForProgram(messageFile)))
        whole = ExtractMessageAttachments(messageFile, &folder, parts, mode, listOnly);
    } catch (...) {
      whole = false;  // the walk broke off: what it took is still tested
    }
    // A message that could not be opened or walked was not examined: it goes
    // on as one that cannot be scanned, never as clean.
    collected = true;
  }
  if (collected) {
    bool clean = ScanAttachmentsIfEnabled(logKind, &folder, parts, virusName, context);
    // Parts the walk left out were never tested: the message is not known
    // to be clean, and it cannot be cleaned by cutting out what was found.
    const bool unscannable = !whole && AvPartsAreTested();
    // Only a clean result is overridden; when a tested part was already found infected, its virus
    // name is kept for the reports.
    if (clean && unscannable) {
      clean = false;
      virusName = kUnscannableMessage;
      if (context)
        AVL::kVirusName.Set(platform::RecordSpan(context, kSMTPConnectionSize), virusName);
      AvLog(logKind, context ? NeighbourHooks().GetContextPeerAddress(context) : std::string("SYSTEM"),
            "Antivirus - Virus found '" + virusName + "'", 1);
    }
    if (clean) {
      SetAntivirusFlag(context, kAntivirusClean);
    } else {
      // An unscannable message gets the infected bit as well, so the content filters see both
      // cases alike and the virus name tells them apart.
      SetAntivirusFlag(context, kAntivirusInfected);
      TVirusScanSubject subject{messageFile, context, virusName, &parts};
      // Comes before the stripping step, so quarantine is handed the message with what was found
      // still in it.
      if (ConfigOn(kAvQuarantineId)) QuarantineInfectedMessage(subject);
      // The order of the two tests matters: for an unscannable message StripInfectedAttachments is
      // not called at all and the result is true at once.
      if (unscannable || !StripInfectedAttachments(&parts, false, false, std::string())) result = true;
      if (ConfigOn(kAvNotifyAdminId) || ConfigOn(kAvNotifySenderId) || ConfigOn(kAvNotifyRecipientsId))
        SendVirusNotifications(subject, errorCode);
    }
    // Has to come last: the subject points to this list, and stripping may still need the part
    // files and repaired copies it deletes.
    AvCleanUp(parts);
  }
  return result;
}
