// Header and footer texts in message files, and tags.dat. In three parts:
// the text file lists and the encoding of a text for the part it lands
// in; the walk over the message's MIME structure that copies the file line
// by line and writes the texts into the target parts; the tags.dat rule.
#include "delivery/context/MessageTextEdits.h"

#include <optional>
#include <string_view>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/MessageFileWriter.h"
#include "core/StructureUnit.h"
#include "delivery/context/SystemVariables.h"
#include "foundation/Base64.h"
#include "foundation/CharsetUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

constexpr int32_t kTextEditTempFolder = 22;

// Nested multiparts deeper than this are copied as lines of their parent.
constexpr int kTextEditMaxDepth = 100;

// Output is gathered and written in blocks of about this size.
constexpr size_t kTextEditWriteBlock = 64 * 1024;

constexpr std::string_view kTextEditPreOpen = "<HTML><BODY><PRE>";
constexpr std::string_view kTextEditPreClose = "</PRE></BODY></HTML>";

bool NamesHtmlVersion(std::string_view name) { return LowerCase(name).find(".htm") != std::string::npos; }

// One inserted line in the form it is decoded to: for Base64 blanks fill
// the line and its CR LF to a multiple of 3 bytes, so a line encoded on its
// own carries no pad and the encoded lines join into one valid body (the
// form of the template lines).
std::string TextEditBase64LineBytes(const std::string& line) {
  std::string bytes = line;
  bytes.append((3 - (line.size() + 2) % 3) % 3, ' ');
  bytes += "\r\n";
  return bytes;
}

// A text as it goes into one part: its lines expanded and converted to the
// part's charset, then encoded line by line.
class TPartText {
public:
  // Reads the version of the texts the part takes (html: the HTML
  // version, or the plain one between the PRE lines).
  TPartText(const TTextFiles& files, bool html, TSMTPConnection* context, const std::string& charset) {
    std::vector<std::string> raw;
    if (html && !files.html.empty()) {
      TryLoadFileLines(files.html, raw);
    } else if (html) {
      if (TryLoadFileLines(files.plain, raw)) {
        raw.insert(raw.begin(), std::string(kTextEditPreOpen));
        raw.emplace_back(kTextEditPreClose);
      }
    } else {
      TryLoadFileLines(files.plain, raw);
    }
    for (std::string& line : raw) {
      if (context) line = ExpandSystemVariables(context, line, false, false);
      if (!charset.empty() && HasHighByte(line)) line = ConvertCharset("utf-8", charset, line);
      lines_.push_back(std::move(line));
    }
  }
  bool Empty() const { return lines_.empty(); }

  // The lines encoded one by one, dot-stuffed, each followed by CR LF.
  std::string Encoded(TMimeTransferEncoding encoding) const {
    std::string out;
    for (const std::string& line : lines_) {
      std::string e = encoding == mteBase64 ? EncodeTransferEncoding(mteBase64, TextEditBase64LineBytes(line))
                      : encoding == mteQuotedPrintable ? EncodeTransferEncoding(mteQuotedPrintable, line)
                                                       : line;
      out += SMTPDataText(e, true).Text();
      out += "\r\n";
    }
    return out;
  }

  // The bytes the Base64 form decodes to.
  std::string Base64Bytes() const {
    std::string out;
    for (const std::string& line : lines_) out += TextEditBase64LineBytes(line);
    return out;
  }

private:
  std::vector<std::string> lines_;
};

TMimeTransferEncoding TextEditEncoding(const std::string& transferEncoding) {
  if (transferEncoding == "base64") return mteBase64;
  if (transferEncoding == "quoted-printable") return mteQuotedPrintable;
  return mteNone;
}

// Base64 of data in lines of the system's width, each followed by CR LF.
std::string TextEditBase64Lines(std::string_view data) {
  const std::string encoded = Base64EncodeText(data);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / kBase64LineWidth * 2 + 2);
  for (size_t i = 0; i < encoded.size(); i += kBase64LineWidth) {
    out.append(encoded, i, kBase64LineWidth);
    out += "\r\n";
  }
  return out;
}

// The rewrite of one message, riding on the message walk: every line the
// walk hands over is written as read, and the texts go around the body of
// each target part. The walk ends a part at any delimiter of the levels open,
// so a footer lands at the end of the part a reader shows.
class TTextEditWalk : public TMessagePartVisitor {
public:
  TTextEditWalk(TMimeFileReader& in, TMessageFileWriter& out, const TTextFiles& header,
                const TTextFiles& footer, TSMTPConnection* context)
      : in_(in), out_(out), header_(header), footer_(footer), context_(context) {}

  // The whole rewrite; false when a write failed. Structure the walk cannot
  // place (a level whose boundary never comes) reaches this side as body
  // lines, never as a part: no text goes into it and it is copied whole.
  bool Run() {
    TPartWalkOptions options;
    options.maxDepth = kTextEditMaxDepth;
    WalkMessageParts(in_, *this, options);
    if (!failed_ && target_) EndTarget();
    return !failed_ && Flush();
  }

  void Line(const std::string& line, TWalkLine kind) override {
    if (failed_) return;
    if (target_ && kind == TWalkLine::Body) {
      if (!TargetLine(line)) failed_ = true;
      return;
    }
    if (target_) EndTarget();
    if (!failed_ && !PutLine(line)) failed_ = true;
  }

  void Part(const TWalkedPart& part) override {
    if (failed_) return;
    if (target_) EndTarget();
    if (!Put(part.headerText)) {
      failed_ = true;
      return;
    }
    // The parts of an attached message are copied as they are.
    if (skipFrom_ >= 0 && part.depth >= skipFrom_) return;
    if (levels_.size() <= static_cast<size_t>(part.depth)) levels_.resize(part.depth + 1);
    TLevel& level = levels_[part.depth];
    if (part.attachedMessage) {
      done_ = true;
      if (part.entered) skipFrom_ = part.depth + 1;
    } else if (!part.nested.empty()) {
      if (level.inserted) done_ = true;
      const bool isAlternative = part.contentType == "multipart/alternative";
      inAlternative_ = isAlternative;
      if (part.entered) {
        const bool alternative = level.alternative || (!done_ && isAlternative);
        levels_.resize(part.depth + 1);
        levels_.push_back(TLevel{alternative, false});
        if (alternative) done_ = false;
      }
    } else if (!done_ && part.name.Empty() && !part.undecided) {
      const bool html = part.contentType == "text/html";
      const bool plain = part.contentType.empty() || part.contentType == "text/plain";
      if ((plain || html) && !(level.inserted && !inAlternative_)) {
        level.inserted = true;
        StartTarget(part, html);
      }
    }
  }

  void LevelEnded(int depth) override {
    if (failed_) return;
    if (target_) EndTarget();
    if (skipFrom_ >= 0 && depth >= skipFrom_) {
      if (depth == skipFrom_) skipFrom_ = -1;
      return;
    }
    if (static_cast<size_t>(depth) >= levels_.size()) return;
    if (levels_[depth].inserted) done_ = true;
    levels_.resize(depth);
    if (!levels_.empty() && levels_.back().alternative) done_ = false;
  }

  bool Done() const override { return failed_; }

private:
  // A level of parts: whether it lies in an alternative being filled and
  // whether a text went into one of its parts.
  struct TLevel {
    bool alternative = false;
    bool inserted = false;
  };

  bool Put(std::string_view text) {
    buffer_.append(text);
    return buffer_.size() < kTextEditWriteBlock || Flush();
  }
  bool PutLine(std::string_view line) {
    buffer_.append(line);
    buffer_ += "\r\n";
    return buffer_.size() < kTextEditWriteBlock || Flush();
  }
  // The copy keeps the message file's bytes as they stand; the end-of-data
  // line the texts go before is the writer's own (EndTarget).
  bool Flush() {
    if (buffer_.empty()) return true;
    const bool ok = out_.AppendAsStored(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }

  // The texts of a target part; its header is written first.
  void StartTarget(const TWalkedPart& part, bool html) {
    encoding_ = TextEditEncoding(part.encoding);
    headerText_.emplace(header_, html, context_, part.charset);
    footerText_.emplace(footer_, html, context_, part.charset);
    base64_ = encoding_ == mteBase64 && !footerText_->Empty();
    topLevel_ = part.depth == 0;
    held_.clear();
    heldValues_ = 0;
    padded_ = false;
    endOfData_ = false;
    target_ = true;
    if (!Put(headerText_->Encoded(encoding_))) failed_ = true;
  }

  // A message file may end with the end-of-data line "." of its dialogue:
  // the footer goes before it, never after the end of the data.
  bool IsEndOfData(const std::string& line) const { return topLevel_ && line == "."; }

  // One body line of the target.
  bool TargetLine(const std::string& line) {
    if (!base64_) {
      if (endOfData_ && !PutLine(".")) return false;
      endOfData_ = IsEndOfData(line);
      return endOfData_ || PutLine(line);
    }
    // A Base64 target: the texts' lines go around the data as they stand,
    // except that a footer after data ending in "=" padding would be lost
    // to decoders. So the data's lines are copied as soon as they end on a
    // whole group of four characters without a pad; what follows the last
    // such line (normally the last line) is held, and when it ends in a pad
    // it is decoded and encoded again together with the footer.
    if (endOfData_) {
      held_ += ".\r\n";
      endOfData_ = false;
    }
    if (IsEndOfData(line)) {
      endOfData_ = true;
      return true;
    }
    const std::string data = TrimWhiteSpace(line);
    if (!data.empty()) padded_ = data.back() == kBase64Pad;
    for (const char c : line)
      if (c == kBase64Pad || Base64DecodeTable[0][static_cast<unsigned char>(c)] != kBase64Skip) ++heldValues_;
    held_ += line;
    held_ += "\r\n";
    if (!padded_ && heldValues_ % 4 == 0) {
      if (!Put(held_)) return false;
      held_.clear();
      heldValues_ = 0;
    }
    return true;
  }

  // The end of the target's body: the footer, then a held end-of-data line.
  void EndTarget() {
    target_ = false;
    bool ok = true;
    if (!base64_) {
      ok = Put(footerText_->Encoded(encoding_));
    } else if (padded_) {
      ok = Put(TextEditBase64Lines(Base64DecodeText(held_) + footerText_->Base64Bytes()));
    } else {
      ok = Put(held_) && Put(footerText_->Encoded(mteBase64));
    }
    if (ok && endOfData_) ok = Flush() && out_.AppendEndOfData();
    held_.clear();
    if (!ok) failed_ = true;
  }

  TMimeFileReader& in_;
  TMessageFileWriter& out_;
  const TTextFiles& header_;
  const TTextFiles& footer_;
  TSMTPConnection* context_;
  std::string buffer_;
  std::vector<TLevel> levels_;
  int skipFrom_ = -1;  // the depth from which the parts of an attached message are only copied
  bool done_ = false;
  bool inAlternative_ = false;
  bool failed_ = false;
  // The target part being written.
  bool target_ = false;
  std::optional<TPartText> headerText_;
  std::optional<TPartText> footerText_;
  TMimeTransferEncoding encoding_ = mteNone;
  bool base64_ = false;   // a Base64 body with a footer after it
  bool topLevel_ = false; // the message's own body
  std::string held_;
  size_t heldValues_ = 0; // Base64 characters and pads in held_
  bool padded_ = false;
  bool endOfData_ = false;
};

// The number of fields of a ";" list, a trailing empty one not counted.
int TagsRecipientCount(const std::string& list) {
  int count = 0;
  int nonEmpty = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = list.find(';', start);
    ++count;
    if (Trim(std::string_view(list).substr(start, end == std::string::npos ? std::string::npos : end - start)) !=
        "")
      nonEmpty = count;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return nonEmpty;
}

// A domain name that stays one folder name below the configuration folder.
bool IsTagsFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Bit of the tags.dat mask for the direction of a message.
int TagsDirectionBit(bool senderLocal, bool recipientsLocal) {
  if (senderLocal) return recipientsLocal ? 1 : 2;
  return recipientsLocal ? 4 : 8;
}

}  // namespace

TTextFiles SplitTextFiles(const std::string& names) {
  TTextFiles files;
  std::string_view rest = names;
  if (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    const std::string name = Trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (name.empty()) continue;
    std::string& slot = NamesHtmlVersion(name) ? files.html : files.plain;
    if (slot.empty()) ResolveConfigPath(name, "", slot, false);
  }
  return files;
}

bool AddHeaderFooterText(const std::string& messageFile, const std::string& headerFiles,
                         const std::string& footerFiles, TSMTPConnection* context, bool deleteSource,
                         std::string& resultFile) {
  resultFile = messageFile;
  if (headerFiles.empty() && footerFiles.empty()) return false;
  TMimeFileReader in;
  if (!in.Open(messageFile)) return false;
  // The copy is made by the message file writer: beside a message a claim
  // holds, else in the temporary folder (made when missing). A copy that
  // cannot be made leaves the message as it was, and the error log says so.
  const std::string folder = ConfigText(kTextEditTempFolder);
  TMessageFileWriter out;
  bool open = out.CreateForEdit(messageFile, folder, ".tmp");
  if (!open && ForceDirectoriesByName(folder, false)) open = out.CreateForEdit(messageFile, folder, ".tmp");
  if (!open) {
    std::string text = "Header and footer texts not added to " + messageFile + ": no copy in the temporary folder";
    if (text.size() > 255) text.resize(255);
    WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM", text, 1);
    return false;
  }
  const std::string target = TMessageFileDoor::Text(out.Name());

  const TTextFiles header = SplitTextFiles(headerFiles);
  const TTextFiles footer = SplitTextFiles(footerFiles);
  TTextEditWalk walk(in, out, header, footer, context);
  const bool written = walk.Run();
  if (!out.Close() || !written) {
    out.Discard();
    return false;
  }
  // With deleteSource the copy takes the message's place (a queue entry's,
  // held by its claim, under the message's own name).
  if (deleteSource) {
    resultFile = messageFile;
    return TMessageFileWriter::PutEditInPlace(target, resultFile);
  }
  resultFile = target;
  return true;
}

void ApplyDomainTags(const std::string& recipients, const std::string& sender, const std::string& messageFile,
                     TSMTPConnection* context, std::string& resultFile) {
  resultFile = messageFile;
  std::string alias;
  std::string domain;
  SplitAddressAliasDomain(sender, alias, domain, false);
  std::string content;
  const bool found = IsTagsFolderName(domain) && TryLoadFileToString(GetConfigDir() + domain + "\\tags.dat", content);
  if (!found && !TryLoadFileToString(GetConfigDir() + "tags.dat", content)) return;

  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= content.size() && lines.size() < 5) {
    const size_t end = content.find('\n', start);
    lines.push_back(StripLineComments(std::string_view(content).substr(
        start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.resize(5);
  const std::string& header = lines[0];
  const std::string& footer = lines[1];
  const int64_t mask = TextToInteger(lines[4]);
  if (header.empty() && footer.empty()) return;
  if (mask != 0) {
    const bool senderLocal = IsLocalDomain(domain);
    const bool recipientsLocal = TestAddressListLocal(recipients, TagsRecipientCount(recipients), false);
    if ((mask & TagsDirectionBit(senderLocal, recipientsLocal)) == 0) return;
  }
  AddHeaderFooterText(messageFile, header, footer, context, true, resultFile);
}
