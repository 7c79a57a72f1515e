// The part walk against Python's email package (policy.default) on hostile
// structures: a table of fixed cases and a seeded random round. For every
// message, every part the reference reader yields (its decoded bytes and its
// file name) reaches the scanner (a part file of the walk in mode 1) and the
// name checks (the object's name, as the judged name), or the walk says the
// message was not examined whole. A message the walk passes as examined
// whole while a reader gets a part it did not see fails, with its seed.
// The content filters' record rides on the same walk: every name the
// reader gives is among its attachment names, or the record says the
// structure could not be read whole. A rename or a removal of a part by
// its name either says it could not be made or leaves the reader the new
// name, or no part of the name, and every other part as it was.
//
// TOLVANE_STRUCTURE_SEED sets the seed (default 1, printed
// on failure), TOLVANE_STRUCTURE_ROUNDS the count of random messages.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/SMTPConnectionLayout.h"
#include "filtering/antivirus/AntivirusScan.h"
#include "filtering/antivirus/InfectedPartRemoval.h"
#include "filtering/antivirus/MessagePartExtraction.h"
#include "filtering/antivirus/PartScanFolder.h"
#include "filtering/record/ContentFilterRecord.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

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

// The spool form of a wire-form message: a line (ended by CR LF, LF or a CR
// alone, as the walk reads lines) starting with "." gets a second one.
std::string SpoolForm(const std::string& wire) {
  std::string out;
  bool lineStart = true;
  for (const char c : wire) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n' || c == '\r';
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
  TSMTPConnectionLayout::kMessageFile.Set(platform::RecordSpan(context), testsupport::MessageFile(file));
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

// Random messages that vary the syntax of the structure.
int SyntaxRoundsOfRun() {
  if (const char* s = std::getenv("TOLVANE_STRUCTURE_SYNTAX_ROUNDS"); s && *s) return std::atoi(s);
  return 150;
}

// The parts of the manifest's lines from at (one "<TAB>name<TAB>bytes<TAB>decoded" a line) up to a line
// that does not start with a tab.
std::vector<TReaderPart> ReadParts(const std::string& text, size_t& at) {
  std::vector<TReaderPart> parts;
  while (at < text.size() && text[at] == '\t') {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    const size_t t2 = line.find('\t', 1), t3 = line.find('\t', t2 + 1);
    TReaderPart p;
    const std::string name = line.substr(1, t2 - 1);
    p.named = name != "-";
    if (p.named) p.name = Unhex(name);
    p.bytes = Unhex(line.substr(t2 + 1, t3 - t2 - 1));
    p.decoded = line.substr(t3 + 1) == "1";
    parts.push_back(std::move(p));
  }
  return parts;
}

// The bytes a part file holds against the reader's: lines kept as lines
// (not decoded) end in CR LF in the part file, wherever a reader ended them
// (CR, LF or CR LF), and keep the line break before the next delimiter,
// which the reader gives to the delimiter.
bool SameBytes(const std::string& walked, const TReaderPart& p) {
  return walked == p.bytes ||
         (!p.decoded && (LinesOf(walked) == LinesOf(p.bytes) || LinesOf(walked) == LinesOf(p.bytes) + "\n"));
}

// The message's bytes, printable, for a failure's text.
std::string Shown(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes.substr(0, 4000)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '\n')
      out += "\\n\n";
    else if (ch == '\r')
      out += "\\r";
    else if (c < 32 || c > 126)
      out += "\\x" + testsupport::Hex(std::string(1, ch));
    else
      out += ch;
  }
  return out;
}

// The spool form made wire form again: a line's first "." removed.
std::string WireForm(const std::string& spool) {
  std::string out;
  bool lineStart = true;
  for (const char c : spool) {
    if (!(lineStart && c == '.')) out += c;
    lineStart = c == '\n' || c == '\r';
  }
  return out;
}

// A renamed message, or one with a part removed: the name given to the
// rewrite, and the parts the reader should read back (the renamed ones with
// their new names; without the removed ones, among the notices that stand
// in their place).
struct TRenamed {
  const TReaderMessage* message = nullptr;
  bool removed = false;
  std::string file;
  std::string target;
  std::vector<TReaderPart> want;
};

// The rewrites: the rename (to "*.txt"), the removal that leaves a notice
// (the scan's) and the one that leaves an empty part (a content filter's).
enum class TRewrite { Rename, Notice, Empty };

// The rewrite of the parts named target in the message whose wire form is
// wire, as the rewrite answers it: the message to read back, or nothing
// when the rewrite said it could not (the message then stays as it was).
std::optional<TRenamed> Rewritten(TempDir& dir, const TReaderMessage& m, const std::string& wire,
                                  const std::string& target, TRewrite how) {
  const bool remove = how != TRewrite::Rename;
  TRenamed r;
  r.message = &m;
  r.removed = remove;
  r.target = target;
  r.file = (remove ? "removed-" : "renamed-") + m.file;
  dir.Put(r.file, SpoolForm(wire));
  TAttachmentObjects infected(1);
  infected[0].name = r.target;
  infected[0].state = 2;
  infected[0].messageFile = testsupport::MessageFile(dir.Sys(r.file));
  infected[0].file = dir.Sys(r.file);
  if (!StripInfectedAttachments(&infected, how != TRewrite::Notice, false, remove ? "" : "*.txt"))
    return std::nullopt;
  dir.Put("wire-" + r.file, WireForm(testsupport::ReadWholeFile(dir.Lx(r.file))));
  for (TReaderPart p : m.parts) {
    if (p.named && !ExpectedName(p.name).empty() && SameText(ExpectedName(p.name), r.target)) {
      if (remove) continue;
      p.name = ApplyNameTemplate(JudgedName(p.name), "*.txt");
    }
    r.want.push_back(std::move(p));
  }
  return r;
}

// Every judge against the reader, for every message: the scan's part files
// (the walk in mode 1), the blocked-type test on the walk's names, the
// content filters' names, and the rename or removal read back by the
// reader. Each one either meets every part the reader yields (its bytes and
// its name) or says the message was not examined whole; a rename that says
// it renamed leaves the reader every part's bytes and the new name on each
// part of the name, a removal every other part and none of the name, in
// messages examined whole or not.
TEST(MessageStructureReader, EveryPartAReaderGetsIsScannedOrTheMessageIsNotExaminedWhole) {
  TempDir dir;
  const uint64_t seed = SeedOfRun();
  const int rounds = RoundsOfRun();
  const int syntaxRounds = SyntaxRoundsOfRun();
  SCOPED_TRACE("TOLVANE_STRUCTURE_SEED=" + std::to_string(seed) + " TOLVANE_STRUCTURE_ROUNDS=" +
               std::to_string(rounds) + " TOLVANE_STRUCTURE_SYNTAX_ROUNDS=" + std::to_string(syntaxRounds));
  const std::string script = testsupport::SourceDir() + "/tests/filtering/antivirus/message_structures.py";
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, script, dir.path(), std::to_string(seed),
                                     std::to_string(rounds), std::to_string(syntaxRounds)},
                                    out, 600000),
            0)
      << out;
  std::vector<TReaderMessage> messages;
  const std::string manifest = testsupport::ReadWholeFile(dir.Lx("manifest"));
  for (size_t at = 0; at < manifest.size();) {
    const size_t nl = manifest.find('\n', at);
    const std::string line = manifest.substr(at, nl - at);
    at = nl == std::string::npos ? manifest.size() : nl + 1;
    const size_t tab = line.find('\t');
    messages.push_back({line.substr(0, tab) + ".eml", line.substr(tab + 1), ReadParts(manifest, at)});
  }
  ASSERT_GE(messages.size(), size_t(rounds + syntaxRounds));

  int notWhole = 0, syntaxWhole = 0;
  std::vector<TRenamed> renamed;
  std::vector<std::string> reread = {testsupport::kPython, script, "--read"};
  for (size_t index = 0; index < messages.size(); ++index) {
    const TReaderMessage& m = messages[index];
    const std::string wire = testsupport::ReadWholeFile(dir.Lx(m.file));
    const std::string where = m.file + " (" + m.label + "):\n" + Shown(wire) + "\n";
    dir.Put("spool-" + m.file, SpoolForm(wire));
    // The content filters' names.
    const TRecordNames record = RecordNames(dir.Lx("spool-" + m.file));
    for (const TReaderPart& p : m.parts) {
      if (!record.whole || !p.named) continue;
      const std::string want = LowerCase(JudgedName(p.name));
      if (want.empty() || record.names.find("\r\n" + want + "\r\n") != std::string::npos) continue;
      ADD_FAILURE() << where << "the reader's name '" << p.name
                    << "' is not among the content filters' names, yet they count the structure as read whole:"
                    << record.names;
    }
    TPartScanFolder folder(dir.Sys("scan"));
    TAttachmentObjects objects;
    const bool whole =
        ExtractMessageAttachments(testsupport::MessageFile(dir.Sys("spool-" + m.file)), &folder, objects, 1, false);
    if (!whole) {
      ++notWhole;
      // A rewrite of a message not examined whole either says it could not
      // be made, or leaves the reader what it says it made.
      std::vector<std::string> readerNames;
      for (const TReaderPart& p : m.parts)
        if (p.named && !ExpectedName(p.name).empty()) readerNames.push_back(ExpectedName(p.name));
      if (readerNames.empty()) continue;
      const std::string target = index % 2 ? readerNames.back() : readerNames.front();
      if (std::optional<TRenamed> r = Rewritten(dir, m, wire, target, TRewrite(index / 2 % 3))) {
        reread.push_back(dir.Lx("wire-" + r->file));
        renamed.push_back(std::move(*r));
      }
      continue;
    }
    if (m.label.starts_with("syntax ")) ++syntaxWhole;
    std::vector<std::string> scanned;
    for (const TAttachmentObject& o : objects) scanned.push_back(o.written ? LoadFileToString(o.file) : std::string());
    std::vector<std::string> names;  // the reader's names the walk met, as recorded
    for (const TReaderPart& p : m.parts) {
      if (!p.named && p.bytes.empty()) continue;  // nothing to scan, nothing to judge
      const std::string want = p.named ? ExpectedName(p.name) : std::string();
      size_t at = objects.size();
      for (size_t i = 0; i < objects.size() && at == objects.size(); ++i)
        if (objects[i].written && SameBytes(scanned[i], p) && (want.empty() || objects[i].name == want)) at = i;
      if (at == objects.size()) {
        std::string walked;
        for (size_t i = 0; i < objects.size(); ++i)
          walked += "\n  '" + objects[i].name + "' " + testsupport::Hex(scanned[i].substr(0, 48));
        ADD_FAILURE() << where << "the reader's part " << (p.named ? "'" + p.name + "'" : std::string("without a name"))
                      << " " << testsupport::Hex(p.bytes.substr(0, 48))
                      << " was not scanned, yet the message counts as examined whole; the walk's parts:" << walked;
        continue;
      }
      if (want.empty()) continue;
      names.push_back(want);
      // The blocked-type test, with the ending the reader's name has.
      const std::string judged = JudgedName(p.name);
      const size_t dot = judged.rfind('.');
      if (dot == std::string::npos || dot + 1 == judged.size()) continue;
      SetBlockedExtensions({LowerCase(judged.substr(dot))});
      std::string virus;
      EXPECT_TRUE(IsBlockedFileType(objects[at].name, virus, objects[at].nameCut))
          << where << "the reader's part '" << p.name << "' is not blocked by its ending " << judged.substr(dot)
          << " under the walk's name '" << objects[at].name << "'";
    }
    SetBlockedExtensions({});
    if (names.empty()) continue;
    // The rename of one of the names, or its removal (one rewrite a
    // message, by turns: each is synced to disk), read back by the reader.
    if (std::optional<TRenamed> r =
            Rewritten(dir, m, wire, index % 2 ? names.back() : names.front(), TRewrite(index / 2 % 3))) {
      reread.push_back(dir.Lx("wire-" + r->file));
      renamed.push_back(std::move(*r));
    }
  }
  ASSERT_EQ(testsupport::RunProgram(reread, out, 600000), 0) << out;
  size_t at = 0;
  for (const TRenamed& r : renamed) {
    const size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << out;
    at = nl + 1;
    const std::vector<TReaderPart> back = ReadParts(out, at);
    std::string read;
    for (const TReaderPart& p : back) read += "\n  '" + p.name + "' " + testsupport::Hex(p.bytes.substr(0, 48));
    const std::string where = r.message->file + " (" + r.message->label + ") " +
                              (r.removed ? "removed '" : "renamed '") + r.target + "':\n" +
                              Shown(testsupport::ReadWholeFile(dir.Lx("wire-" + r.file))) + "\nthe reader reads:" + read;
    if (r.removed) {
      // No part of the name is left; the others come back in their order,
      // notices between them.
      size_t next = 0;
      for (const TReaderPart& p : back) {
        EXPECT_FALSE(p.named && SameText(ExpectedName(p.name), r.target)) << where << "\nthe removed part is read back";
        if (next < r.want.size() && SameBytes(p.bytes, r.want[next]) && p.named == r.want[next].named &&
            JudgedName(p.name) == JudgedName(r.want[next].name))
          ++next;
      }
      EXPECT_EQ(next, r.want.size()) << where << "\nthe parts kept are not read back as they were before";
      continue;
    }
    if (back.size() != r.want.size()) {
      ADD_FAILURE() << where << "\nnot the " << r.want.size() << " parts it read before";
      continue;
    }
    for (size_t i = 0; i < back.size(); ++i) {
      const TReaderPart& want = r.want[i];
      EXPECT_TRUE(SameBytes(back[i].bytes, want)) << where << "\npart " << i << "'s bytes changed";
      EXPECT_EQ(back[i].named, want.named) << where << "\npart " << i;
      EXPECT_EQ(JudgedName(back[i].name), JudgedName(want.name)) << where << "\npart " << i;
    }
  }
  std::cout << "[ structure ] " << messages.size() << " messages, " << notWhole << " not examined whole, "
            << syntaxWhole << " of " << syntaxRounds << " varied in syntax examined whole, " << renamed.size()
            << " renamed or with a part removed\n";
  // The table's undecidable cases at least; and the syntax round is not
  // merely refused (about two in five of its messages are plain enough to
  // be read whole).
  EXPECT_GE(notWhole, 2);
  EXPECT_GE(syntaxWhole, syntaxRounds / 4);
}

}  // namespace message_structure_reader_test
