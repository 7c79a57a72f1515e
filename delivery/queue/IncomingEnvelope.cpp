// Incoming-queue envelope files: composing and parsing the four lines, and
// writing them in place or to a new file for the spooler.
#include "delivery/queue/IncomingEnvelope.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/CommonRoutines.h"
#include "delivery/context/SMTPUnit.h"
#include "foundation/Base64.h"
#include "foundation/DataUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"

namespace {

using EL = TSMTPConnectionLayout;

constexpr int kEnvelopeLineCount = 4;

// Clears every field of the record, the typed members included.
void ZeroFillContext(TSMTPConnection& c) {
  c.bytes.fill(0);
  c.socket = nullptr;
  c.loopGuard = nullptr;
  c.spareText.clear();
  c.recipients.clear();
  c.attributes.clear();
}

// Line 1 into the stored range of the record: the image inflated, else
// (not a deflated stream) the decoded bytes as they are; at most the range
// is filled and a longer stream stops there. The whole range is the
// output buffer from the start, so the stream inflates in one pass rather
// than in small steps, which costs a queue worker more than the rest of
// the envelope.
void InflateEnvelopeImage(std::string_view line, uint8_t* image, size_t imageSize) {
  const std::string decoded = Base64DecodeText(line);
  std::string record;
  bool limitReached = false;
  if (!DecompressBuffer(decoded.data(), decoded.size(), record, imageSize + 1, imageSize, &limitReached) &&
      !limitReached)
    record.clear();
  if (record.empty()) record = decoded;
  const size_t n = std::min(imageSize, record.size());
  if (n) std::memcpy(image, record.data(), n);
}

}  // namespace

std::string FormatEnvelopeAttributes(const TSMTPConnection& context) {
  std::string line;
  for (const TSMTPAttribute& a : context.attributes) {
    line += UrlEncodeText(a.notify);
    line += ',';
    line += UrlEncodeText(a.folder);
    line += ',';
    line += std::to_string(unsigned(a.verdict));
    line += ';';
  }
  return line;
}

void ParseEnvelopeAttributes(TSMTPConnection& context, const std::string& line) {
  TStringArray items;
  SplitToArray(line, ';', items);
  if (items.empty()) return;
  context.attributes.assign(items.size(), TSMTPAttribute());
  for (size_t i = 0; i < items.size(); ++i) {
    TSMTPAttribute& a = context.attributes[i];
    const std::string& item = items[i];
    // The item's three fields; a missing one is empty.
    const size_t comma1 = item.find(',');
    const size_t comma2 = comma1 == std::string::npos ? std::string::npos : item.find(',', comma1 + 1);
    const std::string_view whole(item);
    const std::string_view f0 = whole.substr(0, comma1);
    const std::string_view f1 =
        comma1 == std::string::npos ? std::string_view() : whole.substr(comma1 + 1, comma2 - comma1 - 1);
    const std::string_view f2 = comma2 == std::string::npos ? std::string_view() : whole.substr(comma2 + 1);
    a.notify = UrlDecodeText(Trim(f0), false);
    a.folder = UrlDecodeText(Trim(f1), false);
    a.verdict = uint8_t(TextToInteger(Trim(f2)) & 0xFF);
  }
}

std::string FormatIncomingEnvelope(const TSMTPConnection& context) {
  std::string image;
  DeflateToBase64(context.bytes.data() + EL::kStoredFirst, EL::kStoredSize, image);
  std::string text = image;
  text += "\r\n";
  text += GetSessionPeerAddress(context);
  text += "\r\n";
  text += context.recipients;
  text += "\r\n";
  text += FormatEnvelopeAttributes(context);
  text += "\r\n";
  return text;
}

void ParseIncomingEnvelope(TSMTPConnection& context, const std::string& text) {
  ZeroFillContext(context);
  // The lines as the field reader cuts them: the text trimmed first, then
  // each LF-separated field trimmed (which drops the CR).
  std::string lines[kEnvelopeLineCount];
  for (int i = 0; i < kEnvelopeLineCount; ++i) lines[i] = GetFieldByIndex(text, i, '\n');
  // The image fills at most the stored range; what the data does not reach
  // stays zero.
  InflateEnvelopeImage(lines[0], context.bytes.data() + EL::kStoredFirst, EL::kStoredSize);
  context.Set(EL::kPeerAddress, lines[1].substr(0, EL::kPeerAddress.capacity));
  context.recipients = lines[2];
  ParseEnvelopeAttributes(context, lines[3]);
}

bool ReadWriteIncomingEnvelope(TSMTPConnection& context, const std::string& fileName, bool read) {
  if (read) {
    ParseIncomingEnvelope(context, LoadFileToString(fileName));
    return true;
  }
  return SaveStringToFile(FormatIncomingEnvelope(context), fileName, false, false, false, true);
}

bool WriteIncomingEnvelopeExclusive(const TSMTPConnection& context, const std::string& fileName) {
  std::string path;
  if (platform::ResolveName(fileName, false, path) != 0) return false;
  return WriteIncomingEnvelopeExclusive(context, platform::LinuxPath(path)) == 0;
}

int WriteIncomingEnvelopeLocked(const TSMTPConnection& context, const platform::LinuxPath& file,
                                platform::File& held) {
  const std::string text = FormatIncomingEnvelope(context);
  platform::File f;
  if (int e = f.Open(file, platform::FileAccess::Write, platform::FileCreate::CreateNew, true)) return e;
  // Between the creation and the lock a clean-up may have taken the file
  // for a dead spooler's and removed it: then it is no longer this name's.
  if (int e = platform::LockFile(f, true)) {
    f.Close();
    platform::DeleteFile(file);
    return e;
  }
  if (!platform::IsSameFile(f, file)) return ESTALE;
  int e = f.Write(text.data(), text.size());
  // On the disk before its message is published: a message whose envelope
  // a power cut lost would be delivered to nobody.
  if (e == 0) e = f.Sync();
  if (e != 0) {
    platform::DeleteFile(file);
    return e;
  }
  held = std::move(f);
  return 0;
}

int WriteIncomingEnvelopeExclusive(const TSMTPConnection& context, const platform::LinuxPath& file) {
  const std::string text = FormatIncomingEnvelope(context);
  platform::File f;
  if (int e = f.Open(file, platform::FileAccess::Write, platform::FileCreate::CreateNew, true)) return e;
  int e = f.Write(text.data(), text.size());
  // On the disk before its message is published: a message whose envelope
  // a power cut lost would be delivered to nobody.
  if (e == 0) e = f.Sync();
  if (int closed = f.Close(); e == 0) e = closed;
  if (e != 0) platform::DeleteFile(file);
  return e;
}
