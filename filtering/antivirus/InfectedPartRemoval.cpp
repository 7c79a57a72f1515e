// Removal of infected parts: the line-by-line rewrite of a message file
// with matched parts replaced, renamed or emptied, on the part walk the
// extraction uses (so it meets the parts the scan examined).
//
// The copy goes to a new file in the message's own folder, written by the
// message file writer in the form of the message's lines (its end-of-data
// line kept), which replaces the message only once it is complete and only
// when a part was met: a queue entry's message through the claim that holds
// it (TMessageFileWriter::MoveOver). A rewrite that fails anywhere, or
// leaves an infected part it was given unmet, leaves the message as it was.
// Lines of any length are copied unchanged (each ended by CR LF); the
// delimiter and "begin" tests look at their first 255 characters.
#include "filtering/antivirus/InfectedPartRemoval.h"

#include <string_view>

#include "core/CommonRoutines.h"
#include "core/MessageFileWriter.h"
#include "core/MessageTexts.h"
#include "foundation/Base64.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

constexpr size_t kRewriteTestedLength = 255;
constexpr size_t kRewriteBuffer = 256 * 1024;

// The new message file, written in large blocks through the writer as
// lines of a message file; the first failed write marks the whole copy as
// failed.
class TRewriteOutput {
public:
  TMessageFileWriter file;
  bool failed = false;
  void Write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kRewriteBuffer) Flush();
  }
  void WriteLine(std::string_view line) {
    buffer_.append(line);
    buffer_.append("\r\n");
    if (buffer_.size() >= kRewriteBuffer) Flush();
  }
  void Flush() {
    if (!buffer_.empty() && !failed && !file.AppendStored(buffer_.data(), buffer_.size())) failed = true;
    buffer_.clear();
  }

private:
  std::string buffer_;
};

struct TRewriteState {
  TMimeFileReader in;
  TRewriteOutput out;
  TMessageFilePath messageFile;
  const TAttachmentObjects* objects = nullptr;
  std::vector<bool> matched;  // per object: a part or block of the message matched it
  bool rename = false;
  bool matchAll = false;
  std::string nameTemplate;
  bool changed = false;       // a part or block was met: the copy differs
  bool skipping = false;      // the body of a matched part is left out
  bool droppingBlock = false; // a matched uuencoded block is left out up to an empty line
  bool tooDeep = false;       // a multipart too deep to enter was copied as it stands
  // A matched part of parts (a named multipart, an attached message of
  // parts) is left out whole: its depth (-1: none), and whether its nested
  // level has ended (what follows up to the next delimiter is its epilogue).
  int droppedDepth = -1;
  bool droppedLevelEnded = false;
};

std::string_view Tested(const std::string& line) { return std::string_view(line).substr(0, kRewriteTestedLength); }

// The name as the part walk records it (judged, then cut and cleaned), so
// a part whose name lost characters there is still found.
std::string RecordedName(const std::string& judged) {
  std::string name = judged.size() > 255 ? judged.substr(0, 255) : judged;
  return SanitizeAttachmentName(name);
}

// Whether two parts were taken from one message (its name in either case).
bool SameMessage(const TMessageFilePath& a, const TMessageFilePath& b) {
  return a.SameFile(b);
}

// The first object that names the part; every object that does counts as
// met (two parts of one name give two objects of that name).
bool FindInfectedPart(TRewriteState& s, const std::string& name, std::string& virusName,
                      const TAttachmentObject*& object) {
  const std::string recorded = RecordedName(name);
  for (size_t i = 0; i < s.objects->size(); ++i) {
    const TAttachmentObject& o = (*s.objects)[i];
    if (o.state == 2 && SameMessage(o.messageFile, s.messageFile) &&
        (SameText(o.name, name) || SameText(o.name, recorded))) {
      if (!object) {
        virusName = o.virusName;
        object = &o;
      }
      s.matched[i] = true;
    }
  }
  return object != nullptr;
}

bool PartMatches(TRewriteState& s, const std::string& name, std::string& virusName,
                 const TAttachmentObject*& object) {
  virusName.clear();
  object = nullptr;
  if (s.matchAll) return true;
  return FindInfectedPart(s, name, virusName, object);
}

// The message's own header without its Content-* fields (and their
// continuation lines) and without the empty line that ends it.
std::string HeaderWithoutContentFields(const std::string& headerText) {
  std::string kept;
  bool dropping = false;
  size_t start = 0;
  while (start < headerText.size()) {
    size_t end = headerText.find('\n', start);
    end = end == std::string::npos ? headerText.size() : end + 1;
    const std::string_view line(headerText.data() + start, end - start);
    start = end;
    const std::string_view bare = line.substr(0, line.find_first_of("\r\n"));
    if (bare.empty()) break;
    const bool continuation = bare.front() == ' ' || bare.front() == '\t';
    if (!continuation) dropping = bare.size() >= 8 && SameText(bare.substr(0, 8), "Content-");
    if (!dropping) kept.append(line);
  }
  return kept;
}

std::string NoticeText(const std::string& name, const std::string& virusName) {
  std::string removed = GetMessageText(TMessageText::stVirusRemoved);
  const size_t slot = removed.find("%s");
  if (slot != std::string::npos) removed.replace(slot, 2, name);
  THeaderBlock head;
  head.Add(HeaderFieldLine("Content-Type", "text/plain; charset=\"utf-8\""));
  head.Add(HeaderFieldLine("Content-Transfer-Encoding", "8bit"));
  std::string t = head.Text() + "\r\n";
  t += GetMessageText(TMessageText::stVirusError) + "\r\n";
  t += removed + "\r\n";
  if (!virusName.empty()) t += GetMessageText(TMessageText::stVirusName) + virusName + "\r\n";
  t += "\r\n";
  return t;
}

// The text that stands in place of a matched part's header (and, unless
// renamed with a template, its body).
void WriteMatchedPart(TRewriteState& s, const std::string& headerText, const std::string& name,
                      const std::string& virusName, const TAttachmentObject* object, bool wholeMessage) {
  s.skipping = true;
  if (s.rename && !s.nameTemplate.empty()) {
    // The head is written again with every form of the name replaced; it
    // ends with its empty line, and the body follows unchanged.
    s.skipping = false;
    s.out.Write(RenamedPartHead(headerText, ApplyNameTemplate(name, s.nameTemplate)));
    return;
  }
  // A message that is itself the part keeps its other header fields.
  const std::string kept = wholeMessage ? HeaderWithoutContentFields(headerText) : std::string();
  if (s.rename) {
    const std::string b = "----=_" + MakeUniqueFileStem("");
    THeaderBlock head;
    head.Add(HeaderFieldLine("Content-Type", "multipart/alternative; boundary=\"" + b + "\""));
    s.out.WriteLine(kept + head.Text() + "\r\n--" + b + "--");
    return;
  }
  if (object && object->repaired) {
    std::string encoded;
    bool read = false;
    try {
      read = Base64EncodeFileToText(nullptr, object->repairedCopy, &encoded, false);
    } catch (const std::exception&) {
      read = false;
    }
    if (read) {
      // The name comes from the message (decoded, so it may hold line breaks
      // or quotes): it is written only as a recorded name, without them.
      THeaderBlock head;
      head.Add(HeaderFieldLine("Content-Type", "application/octet-stream; name=\"" + RecordedName(name) + "\""));
      head.Add(HeaderFieldLine("Content-Transfer-Encoding", "base64"));
      s.out.Write(kept + head.Text() + "\r\n");
      s.out.Write(encoded);
      s.out.Write("\r\n");
      return;
    }
    // An unreadable repaired copy: the part goes as if it were not repaired.
  }
  s.out.Write(kept + NoticeText(RecordedName(name), virusName));
}

// The rewrite rides on the part walk the extraction uses, so it meets the
// parts the scan examined: lines outside the part headers are copied (or
// left out), each part's header is copied or stands in for the part.
class TRewriteVisitor final : public TMessagePartVisitor {
public:
  explicit TRewriteVisitor(TRewriteState& state) : s(state) {}

  void Line(const std::string& line, TWalkLine kind) override {
    if (s.droppedDepth >= 0 && kind != TWalkLine::Rest) {
      // Inside a part of parts left out whole: its nested parts, their
      // delimiters and its epilogue go with it, up to the next delimiter
      // of its own level.
      if (!s.droppedLevelEnded || kind == TWalkLine::Body) return;
      s.droppedDepth = -1;
    }
    if (kind == TWalkLine::Rest) {  // after the walk: copied unchanged
      s.out.WriteLine(line);
      return;
    }
    if (kind != TWalkLine::Body) {
      // A delimiter ends a left-out body or block and is always copied.
      s.droppingBlock = false;
      s.skipping = false;
      s.out.WriteLine(line);
      return;
    }
    if (s.droppingBlock) {
      if (!line.empty()) return;
      s.droppingBlock = false;  // the empty line that ends the block is kept
    } else if (MatchedBegin(line)) {
      return;
    }
    if (!s.skipping) s.out.WriteLine(line);
  }

  void Part(const TWalkedPart& p) override {
    if (s.droppedDepth >= 0) {
      if (p.depth > s.droppedDepth) return;  // a part inside a part left out whole
      s.droppedDepth = -1;
    }
    s.droppingBlock = false;
    // Nested parts follow through the walk (or, too deep, as body lines).
    if (!p.nested.empty() && !p.entered) s.tooDeep = true;
    // The part's name as the scan and the content filters judged it: a
    // named part of parts is an attachment of that name as a leaf is.
    const std::string name = p.name.Empty() ? std::string() : p.name.Judged();
    std::string virusName;
    const TAttachmentObject* object = nullptr;
    if (!p.name.Empty() && PartMatches(s, name, virusName, object)) {
      s.changed = true;
      WriteMatchedPart(s, p.headerText, name, virusName, object, p.messageHeader);
      // Renamed by a template, the head alone changes and what it holds
      // follows; otherwise the part is left out with all it holds.
      if (!p.nested.empty() && s.skipping) {
        s.droppedDepth = p.depth;
        s.droppedLevelEnded = !p.entered;
      }
      return;
    }
    s.out.Write(p.headerText);
  }

  void LevelEnded(int depth) override {
    if (s.droppedDepth >= 0 && depth == s.droppedDepth + 1) s.droppedLevelEnded = true;
  }

private:
  // A uuencode "begin" line whose file name matches: with a template the
  // name in the line is replaced (and the line copied), without one the
  // block is left out through the next empty line. False for any other line.
  bool MatchedBegin(const std::string& line) {
    std::string fileName;
    if (!ParseUuencodeBegin(Tested(line), fileName)) return false;
    fileName = JudgedPartName(fileName, TPartNameSource::BeginLine);
    std::string virusName;
    const TAttachmentObject* object = nullptr;
    if (!s.matchAll && !FindInfectedPart(s, fileName, virusName, object)) return false;
    s.changed = true;
    if (s.nameTemplate.empty()) {
      s.droppingBlock = true;
      return true;
    }
    if (!s.skipping)
      s.out.WriteLine(SubstituteText(line, fileName, ApplyNameTemplate(fileName, s.nameTemplate), kSubstituteAll));
    return true;
  }

  TRewriteState& s;
};

// Rewrites one message file; false (the file unchanged) when the copy
// could not be completed or an infected part of the file was not met. A
// copy that met no part is dropped: the message stays as it is.
bool RewriteMessageFile(const TMessageFilePath& messageFile, const TAttachmentObjects& objects, bool rename,
                        bool matchAll, const std::string& nameTemplate) {
  TRewriteState s;
  if (!s.in.Open(messageFile)) return false;
  // A hidden copy beside the message: never claimed or counted half-written.
  if (!s.out.file.CreateBeside(messageFile)) return false;
  s.messageFile = messageFile;
  s.objects = &objects;
  s.rename = rename;
  s.matchAll = matchAll;
  s.nameTemplate = nameTemplate;
  s.matched.assign(objects.size(), false);
  TRewriteVisitor visitor(s);
  // Structure the walk could not read as readers do, or parts too deep
  // for it: a reader may meet a part of the name the rewrite did not, or
  // read the rewritten head otherwise. The message stays as it was.
  const bool whole = WalkMessageParts(s.in, visitor, kScanPartWalk) && !s.tooDeep;
  s.out.Flush();
  bool ok = whole && !s.out.failed && s.out.file.Sync();
  // Every infected part the scan found in this message must have been met:
  // one that was not is still in the file, and the message stays as it was.
  if (!matchAll)
    for (size_t i = 0; i < objects.size(); ++i)
      if (objects[i].state == 2 && SameMessage(objects[i].messageFile, messageFile) && !s.matched[i]) ok = false;
  if (!s.out.file.Close()) ok = false;
  const bool replace = ok && s.changed;
  if (replace) ok = TMessageFileWriter::MoveOver(s.out.file.Name(), messageFile) == 0;
  if (!replace || !ok) s.out.file.Discard();
  return ok;
}

}  // namespace

bool StripInfectedAttachments(TAttachmentObjects* collection, bool rename, bool matchAll,
                              const std::string& nameTemplate) {
  if (!collection) return false;
  bool anyStaying = false, anyRemovable = false;
  std::vector<TMessageFilePath> files;
  for (const TAttachmentObject& o : *collection) {
    if (o.state == 1) anyStaying = true;
    if (o.state == 2) anyRemovable = true;
    bool listed = false;
    for (const TMessageFilePath& f : files) listed = listed || f == o.messageFile;
    if (!listed) files.push_back(o.messageFile);
  }
  if (!anyRemovable || anyStaying) return false;
  bool all = true;
  for (const TMessageFilePath& file : files)
    if (!RewriteMessageFile(file, *collection, rename, matchAll, nameTemplate)) all = false;
  return all;
}

std::string ApplyNameTemplate(const std::string& name, const std::string& nameTemplate) {
  std::string out = nameTemplate;
  const size_t star = out.find('*');
  if (star != std::string::npos) out.replace(star, 1, name);
  if (out.size() > 255) out.resize(255);
  return out;
}

namespace {

void InstallInfectedPartRemovalHooks(TNeighbourHooks& hooks) {
  hooks.StripInfectedAttachments = StripInfectedAttachments;
}

const bool kInfectedPartRemovalHooksInstalled = AddNeighbourHooksInstaller(InstallInfectedPartRemovalHooks);

}  // namespace
