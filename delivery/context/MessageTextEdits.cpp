// Header and footer texts in message files, and tags.dat. In three parts:
// the text file lists and the encoding of a text for the part it lands
// in; the walk over the message's MIME structure that copies the file line
// by line and writes the texts into the target parts; the tags.dat rule.
#include "delivery/context/MessageTextEdits.h"

#include <string_view>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/FolderSizeUnit.h"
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

// The rewrite of one message: the state the levels of the walk share, the
// reader and the buffered writer.
class TTextEditWalk {
public:
  TTextEditWalk(TMimeFileReader& in, platform::File& out, const TTextFiles& header,
                const TTextFiles& footer, TSMTPConnection* context)
      : in_(in), out_(out), header_(header), footer_(footer), context_(context) {}

  // The whole rewrite; false when a write failed.
  bool Run() { return Walk("", false, 0) && Flush(); }

private:
  bool Put(std::string_view text) {
    buffer_.append(text);
    return buffer_.size() < kTextEditWriteBlock || Flush();
  }
  bool PutLine(std::string_view line) {
    buffer_.append(line);
    buffer_ += "\r\n";
    return buffer_.size() < kTextEditWriteBlock || Flush();
  }
  bool Flush() {
    if (buffer_.empty()) return true;
    const bool ok = out_.Write(buffer_.data(), buffer_.size()) == 0;
    buffer_.clear();
    return ok;
  }

  static bool IsBoundaryLine(const std::string& line, const std::string& delimiter) {
    return !delimiter.empty() && line.compare(0, delimiter.size(), delimiter) == 0;
  }

  // One level of the structure: the body of a message or of a multipart
  // whose delimiter is "--" + boundary (none at the top).
  bool Walk(const std::string& boundary, bool alternative, int depth) {
    bool inserted = false;
    if (alternative) done_ = false;
    const std::string delimiter = boundary.empty() ? std::string() : "--" + boundary;
    const std::string closing = delimiter + "--";
    std::string line;
    bool partStart = false;  // line is a delimiter the target copy stopped at (already written)
    for (;;) {
      if (!partStart && started_) {
        if (!in_.ReadLine(line)) break;
        if (!PutLine(line)) return false;
      }
      partStart = false;
      if (started_ && !IsBoundaryLine(line, delimiter)) continue;
      started_ = true;
      if (!delimiter.empty() && line == closing) break;

      TMimePartHeader part;
      ReadMimePartHeader(in_, part, "");
      if (!Put(part.headerText)) return false;
      if (part.contentType == "message/rfc822") {
        done_ = true;
        TMimePartHeader embedded;
        ReadMimePartHeader(in_, embedded, "");
        if (!Put(embedded.headerText)) return false;
      } else if (!part.boundary.empty()) {
        if (inserted) done_ = true;
        const bool isAlternative = part.contentType == "multipart/alternative";
        inAlternative_ = isAlternative;
        if (depth < kTextEditMaxDepth && !Walk(part.boundary, alternative || (!done_ && isAlternative), depth + 1))
          return false;
        if (alternative) done_ = false;
      } else if (!done_ && part.fileName.Empty()) {
        const bool html = part.contentType == "text/html";
        const bool plain = part.contentType.empty() || part.contentType == "text/plain";
        if ((plain || html) && !(inserted && !inAlternative_)) {
          inserted = true;
          bool atDelimiter = false;
          if (!WriteTarget(part, html, delimiter, line, atDelimiter)) return false;
          partStart = atDelimiter;
        }
      }
    }
    if (inserted) done_ = true;
    return true;
  }

  // Copies the target part's body with the texts around it, up to the next
  // delimiter line (then in line, already written: atDelimiter) or the end.
  bool WriteTarget(const TMimePartHeader& part, bool html, const std::string& delimiter, std::string& line,
                   bool& atDelimiter) {
    const TMimeTransferEncoding encoding = TextEditEncoding(part.encoding);
    const TPartText header(header_, html, context_, part.charset);
    const TPartText footer(footer_, html, context_, part.charset);
    if (encoding == mteBase64 && !footer.Empty())
      return WriteBase64Target(header, footer, delimiter, line, atDelimiter);
    if (!Put(header.Encoded(encoding))) return false;
    bool endOfData = false;
    while (in_.ReadLine(line)) {
      if (IsBoundaryLine(line, delimiter)) {
        atDelimiter = true;
        break;
      }
      if (endOfData && !PutLine(".")) return false;
      endOfData = IsEndOfData(line, delimiter);
      if (!endOfData && !PutLine(line)) return false;
    }
    if (!Put(footer.Encoded(encoding))) return false;
    if (endOfData && !PutLine(".")) return false;
    return !atDelimiter || PutLine(line);
  }

  // A message file may end with the end-of-data line "." of its dialogue:
  // the footer goes before it, never after the end of the data.
  static bool IsEndOfData(const std::string& line, const std::string& delimiter) {
    return delimiter.empty() && line == ".";
  }

  // A Base64 target: the texts' lines go around the data as they stand,
  // except that a footer after data ending in "=" padding would be lost to
  // decoders. So the data's lines are copied as soon as they end on a whole
  // group of four characters without a pad; what follows the last such line
  // (normally the last line) is held, and when it ends in a pad it is
  // decoded and encoded again together with the footer.
  bool WriteBase64Target(const TPartText& header, const TPartText& footer, const std::string& delimiter,
                         std::string& line, bool& atDelimiter) {
    if (!Put(header.Encoded(mteBase64))) return false;
    std::string held;
    size_t heldValues = 0;  // Base64 characters and pads in held
    bool padded = false;
    bool endOfData = false;
    while (in_.ReadLine(line)) {
      if (IsBoundaryLine(line, delimiter)) {
        atDelimiter = true;
        break;
      }
      if (endOfData) {
        held += ".\r\n";
        endOfData = false;
      }
      if (IsEndOfData(line, delimiter)) {
        endOfData = true;
        continue;
      }
      const std::string data = TrimWhiteSpace(line);
      if (!data.empty()) padded = data.back() == kBase64Pad;
      for (const char c : line)
        if (c == kBase64Pad || Base64DecodeTable[0][static_cast<unsigned char>(c)] != kBase64Skip) ++heldValues;
      held += line;
      held += "\r\n";
      if (!padded && heldValues % 4 == 0) {
        if (!Put(held)) return false;
        held.clear();
        heldValues = 0;
      }
    }
    if (padded) {
      if (!Put(TextEditBase64Lines(Base64DecodeText(held) + footer.Base64Bytes()))) return false;
    } else if (!Put(held) || !Put(footer.Encoded(mteBase64))) {
      return false;
    }
    if (endOfData && !PutLine(".")) return false;
    return !atDelimiter || PutLine(line);
  }

  TMimeFileReader& in_;
  platform::File& out_;
  const TTextFiles& header_;
  const TTextFiles& footer_;
  TSMTPConnection* context_;
  std::string buffer_;
  bool done_ = false;
  bool inAlternative_ = false;
  bool started_ = false;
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
  // The temporary folder is made when missing; a copy that still cannot be
  // made leaves the message as it was, and the error log says so.
  const std::string target = MakeUniqueFileName(ConfigText(kTextEditTempFolder), ".tmp", true);
  platform::File out;
  bool open = false;
  if (!target.empty()) {
    open = out.Open(target, false, platform::FileAccess::Write, platform::FileCreate::CreateNew) == 0;
    if (!open && ForceDirectoriesByName(FolderPartOf(target), false))
      open = out.Open(target, false, platform::FileAccess::Write, platform::FileCreate::CreateNew) == 0;
  }
  if (!open) {
    std::string text = "Header and footer texts not added to " + messageFile + ": no copy in the temporary folder";
    if (text.size() > 255) text.resize(255);
    WriteServiceLog(CurrentThreadId(), lkError, "SYSTEM", text, 1);
    return false;
  }

  const TTextFiles header = SplitTextFiles(headerFiles);
  const TTextFiles footer = SplitTextFiles(footerFiles);
  TTextEditWalk walk(in, out, header, footer, context);
  const bool written = walk.Run();
  if (out.Close() != 0 || !written) {
    DeleteFileTracked(target);
    return false;
  }
  if (deleteSource) DeleteFileTracked(messageFile);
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
