// Small repairs and checks of a message file: line ends rewritten, the
// block-wise format tests, and the sender-domain conversion of
// headerconvert.dat.
#include "delivery/context/MessageFormatChecks.h"

#include <array>
#include <cstring>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

using L = TSMTPConnectionLayout;

constexpr int32_t kFormatCheckTempFolder = 22;
// CheckMessageFormat reads the file in blocks of this size.
constexpr size_t kFormatBlockSize = 2048;
// Repaired lines are read and written in chunks of about this size.
constexpr size_t kLineFixChunk = 65536;

constexpr char kEndOfData[] = "\r\n.\r\n";
constexpr size_t kEndOfDataSize = 5;

// The address of a From value: [first, end) of the text between its last
// "<" and the next ">", or of its first word without one. False when there
// is none.
bool FindFromAddress(const std::string& value, size_t& first, size_t& end) {
  const size_t lt = value.rfind('<');
  if (lt != std::string::npos) {
    const size_t gt = value.find('>', lt);
    if (gt == std::string::npos) return false;
    first = lt + 1;
    end = gt;
  } else {
    first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    end = value.find_first_of(" \t(", first);
    if (end == std::string::npos) end = value.size();
  }
  return first < end;
}

// value with the domain of its address replaced by newDomain when that
// domain is oldDomain (without case); false when it is not.
bool ReplaceFromDomain(std::string& value, const std::string& oldDomain, const std::string& newDomain) {
  size_t first = 0, end = 0;
  if (!FindFromAddress(value, first, end)) return false;
  const size_t at = value.rfind('@', end - 1);
  if (at == std::string::npos || at < first) return false;
  size_t domainEnd = end;
  while (domainEnd > at + 1 && (value[domainEnd - 1] == ' ' || value[domainEnd - 1] == '\t')) --domainEnd;
  if (!SameText(std::string_view(value).substr(at + 1, domainEnd - at - 1), oldDomain)) return false;
  value.replace(at + 1, domainEnd - at - 1, newDomain);
  return true;
}

}  // namespace

bool FixMessageLineEnds(std::string& messageFile) {
  platform::File in;
  if (in.Open(messageFile, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
  TMessageFileWriter out;
  if (!out.CreateUnique(ConfigText(kFormatCheckTempFolder), ".tmp")) return false;

  // Only a "." line that ends the file and follows a CR LF (or starts the
  // file) can be the end line of a dialogue's data: the copy ends with it
  // too, written as the writer's end-of-data line. Any other lone "." (one
  // a bare line feed started, which never ended the data, or one with lines
  // after it) is the body's and is kept, stuffed.
  std::string chunk(kLineFixChunk, '\0');
  std::string pending;
  SMTPData lines;
  bool ok = true;
  bool afterCRLF = true;  // the line to come starts the file or follows CR LF
  bool heldEnd = false;   // a "." line that ends the data if nothing follows
  const auto take = [&](std::string_view raw, bool hasLineFeed) {
    if (heldEnd) {
      lines.AddStuffedLine(".");
      heldEnd = false;
    }
    if (afterCRLF && (raw == ".\r" || (!hasLineFeed && raw == "."))) {
      heldEnd = true;
    } else {
      std::string text(raw);
      std::erase(text, '\r');
      lines.AddStuffedLine(text);
    }
    afterCRLF = !raw.empty() && raw.back() == '\r';
  };
  for (;;) {
    size_t got = 0;
    if (in.Read(chunk.data(), chunk.size(), got) != 0) {
      ok = false;
      break;
    }
    pending.append(chunk.data(), got);
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
      take(std::string_view(pending).substr(start, lf - start), true);
    pending.erase(0, start);
    if (got == 0 && !pending.empty()) take(pending, false);
    if (lines.Text().size() >= kLineFixChunk || got == 0) {
      ok = out.Append(lines);
      lines = SMTPData();
    }
    if (!ok || got == 0) break;
  }
  in.Close();
  if (ok && heldEnd) ok = out.AppendEndOfData();
  if (!out.Close() || !ok) {
    // The old file stays the message; the partial copy goes.
    out.Discard();
    return false;
  }
  // The repair takes the message's place (a queue entry's, held by its
  // claim, under the message's own name).
  return TMessageFileWriter::PutEditInPlace(out.Name(), messageFile);
}

bool CheckMessageFormat(const TSMTPConnection& c, int32_t tests) {
  if (tests == 0) return false;
  platform::File file;
  int64_t size = 0;
  if (file.Open(c.Get(L::kMessageFile), false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) !=
          0 ||
      file.Size(size) != 0)
    return false;

  std::array<char, kFormatBlockSize> block;
  // The last five bytes read, oldest first, so the end-of-data sequence is
  // seen across block borders.
  std::array<char, kEndOfDataSize> window{};
  size_t windowFill = 0;
  int64_t lineFeeds = 0, carriageReturns = 0, position = 0;
  bool ctrlZ = false, nullByte = false, endOfData = false;
  for (;;) {
    size_t got = 0;
    if (file.Read(block.data(), block.size(), got) != 0 || got == 0) break;
    for (size_t i = 0; i < got; ++i) {
      const char ch = block[i];
      if (ch == '\n') ++lineFeeds;
      else if (ch == '\r') ++carriageReturns;
      else if (ch == 26) ctrlZ = true;
      else if (ch == 0) nullByte = true;
      std::memmove(window.data(), window.data() + 1, kEndOfDataSize - 1);
      window[kEndOfDataSize - 1] = ch;
      if (windowFill < kEndOfDataSize) ++windowFill;
      // The sequence counts only with more of the file after it.
      if (windowFill == kEndOfDataSize && position + int64_t(i) + 1 < size &&
          std::memcmp(window.data(), kEndOfData, kEndOfDataSize) == 0)
        endOfData = true;
    }
    position += int64_t(got);
    // A CR that ends the block while more follows has its LF in the next
    // block: the counts are compared there.
    const bool counted = !(block[got - 1] == '\r' && position < size);
    if (((tests & kFormatTestLineEnds) && counted && lineFeeds != carriageReturns) ||
        ((tests & kFormatTestEndOfData) && endOfData) || ((tests & kFormatTestCtrlZ) && ctrlZ) ||
        ((tests & kFormatTestNullByte) && nullByte))
      return true;
  }
  return false;
}

void ApplyHeaderConvert(TSMTPConnection& c) {
  std::string rulesFile;
  ResolveConfigPath("headerconvert.dat", "", rulesFile, false);
  std::string rules;
  if (!TryLoadFileToString(rulesFile, rules)) return;

  std::string alias, domain;
  SplitAddressAliasDomain(ExtractEmailAddress(c.Get(L::kSender), true), alias, domain, false);
  size_t start = 0;
  while (start < rules.size()) {
    size_t end = rules.find('\n', start);
    if (end == std::string::npos) end = rules.size();
    const std::string line = Trim(StripLineComments(std::string_view(rules).substr(start, end - start)));
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || !SameText(Trim(line.substr(0, eq)), domain)) continue;

    const std::string newDomain = Trim(line.substr(eq + 1));
    if (!alias.empty()) c.Set(L::kSender, "<" + LowerCase(alias) + "@" + newDomain + ">");
    std::string path = c.Get(L::kMessageFile);
    std::string from = GetHeaderFromFile(path, "From: ");
    if (!domain.empty() && ReplaceFromDomain(from, domain, newDomain) &&
        SetMessageHeader(path, "From: ", from, true, false))
      c.Set(L::kMessageFile, path);
    return;
  }
}

namespace {

// The content filters reach the format test through the hook table.
bool HookCheckMessageFormat(const uint8_t* image, int32_t tests) {
  const TSMTPConnection* c = TSMTPConnection::FromImage(image);
  return c ? CheckMessageFormat(*c, tests) : false;
}

void InstallMessageFormatHooks(TNeighbourHooks& hooks) { hooks.CheckMessageFormat = HookCheckMessageFormat; }

const bool kMessageFormatHooksInstalled = AddNeighbourHooksInstaller(InstallMessageFormatHooks);

}  // namespace
