// Message part extraction: the extraction that rides on the walk over a
// message's parts (shared with the removal of infected parts), the
// uuencode pass, and the cleaning of part names.
//
// The message is read as mail readers read it: through the one walk of a
// message's structure (WalkMessageParts), every stored line without its
// stuffing dot.
//
// Limits: lines are read whole (encoded lines are decoded whole); a
// delimiter is compared whole; the "begin" test looks at the first 255
// characters. At most kMaxExtractedParts parts per walk; multiparts nested
// deeper than kMaxPartDepth levels are read over as body lines. A part left
// out by a limit, or whose file could not be written, or structure the
// reader cannot decide, makes the walk incomplete, so a scan never takes
// the message for examined whole. Every file the walk
// writes is a part file of its scan folder, named by the folder; the name
// the message gives a part is only recorded.
#include "filtering/antivirus/MessagePartExtraction.h"
#include "filtering/antivirus/PartScanFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

constexpr size_t kTestedLineLength = 255;
constexpr size_t kPartWriteBuffer = 256 * 1024;

// The open part file, written in large blocks. A write error closes it and
// is remembered until the next Open; the object stays (its file then holds
// what was written).
class TPartFileWriter {
public:
  // A new part file of folder, open for writing; nothing when none could
  // be made.
  std::optional<TPartFile> Open(TPartScanFolder& folder) {
    Close();
    failed_ = false;
    return folder.NewPartFile(file_);
  }
  bool IsOpen() const { return file_.IsOpen(); }
  bool Failed() const { return failed_; }
  void Append(std::string_view bytes) {
    if (!file_.IsOpen()) return;
    buffer_.append(bytes);
    if (buffer_.size() >= kPartWriteBuffer) Flush();
  }
  void Close() {
    if (!file_.IsOpen()) return;
    Flush();
    file_.Close();
  }
  ~TPartFileWriter() { Close(); }

private:
  void Flush() {
    if (!buffer_.empty() && file_.Write(buffer_.data(), buffer_.size()) != 0) {
      file_.Close();
      failed_ = true;
    }
    buffer_.clear();
  }
  platform::File file_;
  bool failed_ = false;
  std::string buffer_;
};

std::string_view TestedPart(const std::string& line) {
  return std::string_view(line).substr(0, kTestedLineLength);
}

bool IsUuencodeBegin(const std::string& line, std::string& name) {
  return ParseUuencodeBegin(TestedPart(line), name);
}

// One uuencoded line: its first character gives the count of bytes, each
// following group of four characters three of them.
std::string DecodeUuencodeLine(std::string_view line) {
  std::string out;
  if (line.empty()) return out;
  const auto value = [](char c) { return uint8_t((static_cast<unsigned char>(c) - 32) & 63); };
  const size_t count = value(line[0]);
  out.reserve(count + 2);
  for (size_t i = 1; out.size() < count; i += 4) {
    uint8_t v[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < 4; ++k)
      if (i + k < line.size()) v[k] = value(line[i + k]);
    out += char((v[0] << 2) | (v[1] >> 4));
    out += char(((v[1] & 15) << 4) | (v[2] >> 2));
    out += char(((v[2] & 3) << 6) | v[3]);
    if (i >= line.size()) break;
  }
  if (out.size() > count) out.resize(count);
  return out;
}

bool IsUuencodeEnd(const std::string& line) { return line.size() == 3 && LowerCase(line) == "end"; }

std::string DecodeBodyLine(TMimeTransferEncoding encoding, std::string_view line) {
  if (encoding != mteUUEncode) return DecodeTransferEncoding(encoding, line);
  std::string unused;
  if (ParseUuencodeBegin(line.substr(0, kTestedLineLength), unused)) return {};
  if (line.size() == 3 && SameText(line, "end")) return {};
  return DecodeUuencodeLine(line);
}

TMimeTransferEncoding EncodingOf(const std::string& value) {
  if (value == "base64") return mteBase64;
  if (value == "x-uuencode" || value == "uuencode") return mteUUEncode;
  if (value == "quoted-printable") return mteQuotedPrintable;
  return mteNone;
}

// ---- The extraction ------------------------------------------------------------

class TExtraction final : public TMessagePartVisitor {
public:
  TMimeFileReader in;
  TMessageFilePath messageFile;
  TPartScanFolder* folder = nullptr;  // where part files are made (none: listed only)
  TAttachmentObjects* collection = nullptr;
  int mode = 0;
  bool listOnly = false;
  TPartFileWriter part;
  TMimeTransferEncoding encoding = mteNone;
  int added = 0;
  bool uuencodeSeen = false;
  int namedAbove = -1;   // the depth of a named part of parts the walk is inside (-1: none)
  bool complete = true;  // every part meant to be taken was taken whole

  void Line(const std::string& line, TWalkLine kind) override {
    if (kind == TWalkLine::Delimiter || kind == TWalkLine::Closing) ClosePart();
    if (kind != TWalkLine::Body) return;
    if (part.IsOpen()) {
      std::string_view body(line);
      if (!body.empty() && body.front() == '.') body.remove_prefix(1);
      if (encoding == mteBase64)
        AppendBase64(body);
      else
        part.Append(DecodeBodyLine(encoding, body));
    }
    std::string unused;
    if (!uuencodeSeen && IsUuencodeBegin(line, unused)) uuencodeSeen = true;
  }

  void Part(const TWalkedPart& p) override {
    ClosePart();
    encoding = mteNone;
    if (p.truncated || p.undecided) complete = false;
    if (namedAbove >= 0 && p.depth <= namedAbove) namedAbove = -1;
    bool cut = false;
    std::string name = p.name.Empty() ? std::string() : RecordedPartName(p.name, &cut);
    if (!p.nested.empty()) {
      if (!p.entered) complete = false;
      // A named part of parts (a multipart, an attached message) is an
      // attachment a reader saves whole: its name is judged, and every
      // part inside it is taken.
      if (!p.name.Empty()) {
        if (namedAbove < 0) namedAbove = p.depth;
        if (added >= kMaxExtractedParts) {
          complete = false;
          return;
        }
        AddListedObject(name.empty() ? MakeUniqueFileStem(".tmp") : name, true, cut);
      }
      return;
    }
    bool notRemovable = false;
    if (name.empty() && p.contentType == "text/html") {
      name = MakeUniqueFileStem(".html");
      notRemovable = true;
    }
    // A named part is an attachment even when nothing of its name is left
    // to judge (a name that starts with a control byte): it is taken under
    // a generated name.
    // A part inside a named part of parts is written for the scan (a
    // listing has the container's name already).
    const bool taken = !name.empty() || !p.name.Empty() || (namedAbove >= 0 && !listOnly) ||
                       (mode == 1 && !p.searching);
    if (added >= kMaxExtractedParts) {
      if (taken) complete = false;
      return;
    }
    if (!taken) return;
    if (name.empty()) {
      name = MakeUniqueFileStem(".tmp");
      notRemovable = true;
    }
    encoding = EncodingOf(p.encoding);
    if (listOnly) {
      AddListedObject(name, notRemovable, cut);
      return;
    }
    const std::optional<TPartFile> file = part.Open(*folder);
    if (!file) {
      complete = false;
      return;
    }
    AddPartObject(*file, name, notRemovable, cut);
  }

  // A part written into its part file: the only object the scan deletes.
  void AddPartObject(const TPartFile& file, const std::string& name, bool notRemovable, bool nameCut = false) {
    AddObject(file.Path(), name, notRemovable, nameCut, 0).written = true;
  }
  // A part only listed: it has no file, and its size stays -1.
  void AddListedObject(const std::string& name, bool notRemovable, bool nameCut = false) {
    AddObject(std::string(), name, notRemovable, nameCut, -1);
  }
  // The whole message file as an object of its own.
  void AddMessageObject() {
    AddObject(MessageFileAsPartFile(messageFile), messageFile.FileName(), true, false, 0);
  }

  TAttachmentObject& AddObject(const std::string& file, const std::string& name, bool notRemovable, bool nameCut,
                               int32_t size) {
    TAttachmentObject o;
    o.name = name;
    o.nameCut = nameCut;
    o.file = file;
    o.messageFile = messageFile;
    o.notRemovable = notRemovable;
    o.size = size;
    collection->push_back(std::move(o));
    ++added;
    return collection->back();
  }

  // Base64 is decoded as one text, as readers decode it: the characters
  // of the alphabet are taken in groups of four whatever the lines they
  // stand on (a group a line leaves open is finished by the next), and the
  // padding that completes a group ends the part's data (what follows it,
  // an epilogue without its delimiter say, is not data). A "=" that does
  // not complete its group is skipped, and so is any other character.
  std::string base64Open;  // characters of the alphabet not yet decoded
  int base64Pads = 0;      // "=" met since the last character of the alphabet
  bool base64Ended = false;
  void AppendBase64(std::string_view body) {
    for (const char c : body) {
      if (base64Ended) break;
      if (c == '=') {
        const size_t inGroup = base64Open.size() % 4;
        if (inGroup >= 2 && inGroup + size_t(++base64Pads) >= 4) base64Ended = true;
      } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                 c == '/') {
        base64Open += c;
        base64Pads = 0;
      }
    }
    const size_t whole = base64Open.size() - base64Open.size() % 4;
    if (whole == 0) return;
    part.Append(DecodeTransferEncoding(mteBase64, std::string_view(base64Open).substr(0, whole)));
    base64Open.erase(0, whole);
  }

  // Closes the open part file; a part whose writing failed was not taken whole.
  void ClosePart() {
    if (!base64Open.empty()) part.Append(DecodeTransferEncoding(mteBase64, base64Open));
    base64Open.clear();
    base64Pads = 0;
    base64Ended = false;
    part.Close();
    if (part.Failed()) complete = false;
  }

  // A stored line without its stuffing dot; false at the end of the file.
  bool ReadStoredLine(std::string& line) {
    if (!in.ReadLine(line)) return false;
    if (line.starts_with('.')) line.erase(0, 1);
    return true;
  }

  // The second pass: every uuencoded block of the message becomes an
  // object named by its "begin" line, judged as any part's name is.
  void ExtractUuencodedParts() {
    std::string raw, line;
    bool haveLine = false;
    for (;;) {
      if (!haveLine && !ReadStoredLine(line)) return;
      haveLine = false;
      if (!IsUuencodeBegin(line, raw)) continue;
      if (added >= kMaxExtractedParts) {
        complete = false;
        continue;
      }
      bool cut = false;
      const std::string name = SanitizeAttachmentName(JudgedPartName(raw, TPartNameSource::BeginLine, &cut));
      if (listOnly) {
        AddListedObject(name, true, cut);
        continue;
      }
      const std::optional<TPartFile> file = part.Open(*folder);
      if (!file) {
        complete = false;
        continue;
      }
      AddPartObject(*file, name, true, cut);
      while (ReadStoredLine(line)) {
        if (IsUuencodeEnd(line)) break;
        if (IsUuencodeBegin(line, raw)) {
          haveLine = true;
          break;
        }
        part.Append(DecodeUuencodeLine(line));
      }
      ClosePart();
    }
  }
};

}  // namespace

bool ExtractMessageAttachments(const TMessageFilePath& messageFile, TPartScanFolder* folder,
                               TAttachmentObjects& collection, int mode, bool listOnly) {
  TExtraction s;
  s.messageFile = messageFile;
  s.folder = folder;
  s.collection = &collection;
  s.mode = mode;
  // Without a folder nothing is written; a folder that could not be made
  // takes no part, so a walk that meant to write is incomplete.
  s.listOnly = listOnly || !folder;
  if (!s.listOnly && mode != 2 && !folder->Ok()) s.complete = false;
  const size_t first = collection.size();

  if (mode == 0 || mode == 1) {
    if (!s.in.Open(messageFile)) return false;  // nothing of it was taken
    if (!WalkMessageParts(s.in, s, kScanPartWalk)) s.complete = false;
    s.ClosePart();
    if (s.uuencodeSeen) {
      s.in = TMimeFileReader();
      if (s.in.Open(messageFile))
        s.ExtractUuencodedParts();
      else
        s.complete = false;
    }
  }
  if (mode == 1 || mode == 2) s.AddMessageObject();

  for (size_t i = first; i < collection.size(); ++i) {
    TAttachmentObject& o = collection[i];
    if (o.file.empty()) continue;
    const int64_t size = GetFileSizeByName(o.file, false);
    o.size = size < 0 ? -1 : int32_t(std::min<int64_t>(size, INT32_MAX));
  }
  return s.complete;
}

std::string RecordedPartName(const TPartName& rawName, bool* cut) {
  return SanitizeAttachmentName(rawName.Judged(cut));
}

std::string SanitizeAttachmentName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32) continue;
    switch (c) {
      case '"': case '\'': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        continue;
      default: out += ch;
    }
  }
  return out;
}

std::string GetAttachmentNames(const TMessageFilePath& messageFile) {
  TAttachmentObjects objects;
  ExtractMessageAttachments(messageFile, nullptr, objects, 0, true);
  std::string text;
  for (const TAttachmentObject& o : objects) text += ", " + o.name;
  return text.size() >= 2 ? text.substr(2) : std::string();
}

namespace {

// The content filters' EXTRACT: the parts of the context's message file
// (mode 0), taken in a scan folder of their own and each exported into
// folder under a name made there; the files exported. Every export is a new
// file, so nothing in folder is ever replaced.
std::vector<std::string> ExtractContextParts(uint8_t* context, const std::string& folder, bool /*overwrite*/) {
  std::vector<std::string> files;
  if (!context) return files;
  const TMessageFilePath message =
      TSMTPConnectionLayout::kMessageFile.Get(platform::RecordView(context, kSMTPConnectionSize));
  if (message.Empty()) return files;
  TPartScanFolder scan;
  TAttachmentObjects objects;
  ExtractMessageAttachments(message, &scan, objects, 0, false);
  for (const TAttachmentObject& o : objects) {
    if (!o.written || o.file.empty()) continue;
    std::string exported = ExportPartFile(o.file, o.name, folder);
    if (!exported.empty()) files.push_back(std::move(exported));
  }
  return files;
}

void InstallPartExtractionHooks(TNeighbourHooks& hooks) {
  hooks.GetAttachmentNames = GetAttachmentNames;
  hooks.ExtractContextAttachments = ExtractContextParts;
}

const bool kPartExtractionHooksInstalled = AddNeighbourHooksInstaller(InstallPartExtractionHooks);

}  // namespace
