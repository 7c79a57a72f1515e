// The part walk against Python's email package (policy.default) on hostile
// structures: a table of fixed cases and a seeded random round. For every
// message, every part the reference reader yields (its decoded bytes and its
// file name) reaches the scanner (a part file of the walk in mode 1) and the
// name checks (the object's name, as the judged name), or the walk says the
// message was not examined whole. A message the walk passes as examined
// whole while a reader gets a part it did not see fails, with its seed.
// The content filters' record rides on the same walk: every name the
// reader gives is among its attachment names, or the record says the
// structure could not be read whole.
//
// TOLVANE_STRUCTURE_SEED sets the seed (default 1, printed
// on failure), TOLVANE_STRUCTURE_ROUNDS the count of random messages.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/SMTPConnectionLayout.h"
#include "filtering/antivirus/MessagePartExtraction.h"
#include "filtering/antivirus/PartScanFolder.h"
#include "filtering/record/ContentFilterRecord.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "support/TestSupport.h"

namespace message_structure_reader_test {

using testsupport::TempDir;

struct TReaderPart {
  bool named = false;
  std::string name;   // as the reader gives it (UTF-8)
  std::string bytes;  // the decoded body
  bool decoded = false;
};

struct TReaderMessage {
  std::string file;
  std::string label;
  std::vector<TReaderPart> parts;
};

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The spool form of a wire-form message: a line starting with "." gets a
// second one.
std::string SpoolForm(const std::string& wire) {
  std::string out;
  bool lineStart = true;
  for (const char c : wire) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

// text with every line end (CR LF, LF, a CR alone) made one LF.
std::string LinesOf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The name the checks should judge for the reader's name: cut at a control
// byte, without trailing dots and blanks, at most kPartNameMax bytes.
std::string JudgedName(std::string name) {
  size_t control = 0;
  while (control < name.size() && static_cast<unsigned char>(name[control]) >= 32 && name[control] != 127) ++control;
  name.resize(control);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.size() > kPartNameMax) name.resize(kPartNameMax);
  return name;
}

// ... and cleaned as a recorded name is.
std::string ExpectedName(const std::string& name) { return SanitizeAttachmentName(JudgedName(name)); }

// The content filters' record of the message: its attachment names (one a
// line, lower-cased) and whether it read the structure whole.
struct TRecordNames {
  std::string names;
  bool whole = false;
};
TRecordNames RecordNames(const std::string& file) {
  std::array<uint8_t, kSMTPConnectionSize> context{};
  TSMTPConnectionLayout::kMessageFile.Set(platform::RecordSpan(context), file);
  TContentFilterRecord record;
  record.wordsWanted = true;
  PrepareContentFilterRecord(context.data(), record);
  return {"\r\n" + record.attachmentNames, !record.structureUnread};
}

uint64_t SeedOfRun() {
  if (const char* s = std::getenv("TOLVANE_STRUCTURE_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
  // A fixed seed by default, so a run is repeatable; other seeds by hand.
  return 1;
}

int RoundsOfRun() {
  if (const char* s = std::getenv("TOLVANE_STRUCTURE_ROUNDS"); s && *s) return std::atoi(s);
  return 150;
}

TEST(MessageStructureReader, EveryPartAReaderGetsIsScannedOrTheMessageIsNotExaminedWhole) {
  TempDir dir;
  const uint64_t seed = SeedOfRun();
  const int rounds = RoundsOfRun();
  SCOPED_TRACE("TOLVANE_STRUCTURE_SEED=" + std::to_string(seed) + " TOLVANE_STRUCTURE_ROUNDS=" +
               std::to_string(rounds));
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython,
                                     testsupport::SourceDir() + "/tests/filtering/antivirus/message_structures.py",
                                     dir.path(), std::to_string(seed), std::to_string(rounds)},
                                    out, 600000),
            0)
      << out;
  std::vector<TReaderMessage> messages;
  const std::string manifest = testsupport::ReadWholeFile(dir.Lx("manifest"));
  for (size_t at = 0; at < manifest.size();) {
    const size_t nl = manifest.find('\n', at);
    const std::string line = manifest.substr(at, nl - at);
    at = nl == std::string::npos ? manifest.size() : nl + 1;
    if (!line.starts_with('\t')) {
      const size_t tab = line.find('\t');
      messages.push_back({line.substr(0, tab) + ".eml", line.substr(tab + 1), {}});
      continue;
    }
    const size_t t2 = line.find('\t', 1), t3 = line.find('\t', t2 + 1);
    TReaderPart p;
    const std::string name = line.substr(1, t2 - 1);
    p.named = name != "-";
    if (p.named) p.name = Unhex(name);
    p.bytes = Unhex(line.substr(t2 + 1, t3 - t2 - 1));
    p.decoded = line.substr(t3 + 1) == "1";
    messages.back().parts.push_back(std::move(p));
  }
  ASSERT_GE(messages.size(), size_t(rounds));

  int notWhole = 0;
  for (const TReaderMessage& m : messages) {
    dir.Put("spool-" + m.file, SpoolForm(testsupport::ReadWholeFile(dir.Lx(m.file))));
    // The content filters' names.
    const TRecordNames record = RecordNames(dir.Lx("spool-" + m.file));
    for (const TReaderPart& p : m.parts) {
      if (!record.whole || !p.named) continue;
      const std::string want = LowerCase(JudgedName(p.name));
      if (want.empty() || record.names.find("\r\n" + want + "\r\n") != std::string::npos) continue;
      ADD_FAILURE() << m.file << " (" << m.label << "): the reader's name '" << p.name
                    << "' is not among the content filters' names, yet they count the structure as read whole:"
                    << record.names;
    }
    TPartScanFolder folder(dir.Sys("scan"));
    TAttachmentObjects objects;
    const bool whole = ExtractMessageAttachments(dir.Sys("spool-" + m.file), &folder, objects, 1, false);
    if (!whole) {
      ++notWhole;
      continue;
    }
    std::vector<std::string> scanned;
    for (const TAttachmentObject& o : objects) scanned.push_back(o.written ? LoadFileToString(o.file) : std::string());
    for (const TReaderPart& p : m.parts) {
      bool found = false;
      for (size_t i = 0; i < objects.size() && !found; ++i) {
        if (!objects[i].written) continue;
        // Lines that pass as written keep the line break before the next
        // delimiter, which the reader gives to the delimiter.
        // Lines kept as lines end in CR LF in the part file, wherever a
        // reader ended them (CR, LF or CR LF).
        const bool sameBytes = scanned[i] == p.bytes || (!p.decoded && (LinesOf(scanned[i]) == LinesOf(p.bytes) ||
                                                                       LinesOf(scanned[i]) == LinesOf(p.bytes + "\n")));
        if (!sameBytes) continue;
        const std::string want = p.named ? ExpectedName(p.name) : std::string();
        found = !p.named || want.empty() || objects[i].name == want;
      }
      if (found) continue;
      std::string walked;
      for (size_t i = 0; i < objects.size(); ++i)
        walked += "\n  '" + objects[i].name + "' " + testsupport::Hex(scanned[i].substr(0, 48));
      ADD_FAILURE() << m.file << " (" << m.label << "): the reader's part "
                    << (p.named ? "'" + p.name + "'" : std::string("without a name")) << " "
                    << testsupport::Hex(p.bytes.substr(0, 48))
                    << " was not scanned, yet the message counts as examined whole; the walk's parts:" << walked;
    }
  }
  // The table's undecidable cases at least.
  EXPECT_GE(notWhole, 2);
}

}  // namespace message_structure_reader_test
