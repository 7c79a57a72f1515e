#include "core/MessageFileWriter.h"

#include <cerrno>

#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "foundation/FileUnit.h"

namespace {

constexpr size_t kMessageCopyChunk = 64 * 1024;

}  // namespace

TMessageFileWriter::~TMessageFileWriter() {
  if (file_.IsOpen()) file_.Close();
}

void TMessageFileWriter::Reset() {
  failed_ = heldCR_ = madeLineStart_ = false;
  written_ = 0;
  lineEnded_ = true;
}

bool TMessageFileWriter::CreateUnique(const std::string& folder, const std::string& extension) {
  Reset();
  return CreateFileWithUniqueName(folder, extension, file_, name_);
}

bool TMessageFileWriter::CreateUnique(const TQueueFolder& folder, const std::string& extension) {
  return CreateUnique(TMessageFileDoor::Text(folder), extension);
}

int TMessageFileWriter::CreateNew(const platform::LinuxPath& path) {
  Reset();
  const int e = file_.Open(path, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew);
  if (e == 0) name_ = path.path;
  return e;
}

int TMessageFileWriter::CreateNew(const std::string& name) {
  Reset();
  const int e = file_.Open(name, false, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew);
  if (e == 0) name_ = name;
  return e;
}

bool TMessageFileWriter::Append(const SMTPData& data) {
  if (failed_ || !file_.IsOpen()) return false;
  return WriteOut(data.Text().data(), data.Text().size());
}

bool TMessageFileWriter::AppendMessageFile(const platform::ReadOnlyPath& source) {
  if (failed_ || !file_.IsOpen()) return false;
  platform::File in;
  if (in.OpenRead(source) != 0) return false;
  std::string chunk(kMessageCopyChunk, '\0');
  std::string pending;
  for (;;) {
    size_t got = 0;
    if (in.Read(chunk.data(), chunk.size(), got) != 0) return false;
    pending.append(chunk.data(), got);
    // Each whole line (up to its LF) goes in as a stuffed line; what
    // follows the last LF waits for the next read.
    SMTPData lines;
    size_t start = 0;
    bool ended = false;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      size_t end = lf;
      if (end > start && pending[end - 1] == '\r') --end;
      const std::string_view line = std::string_view(pending).substr(start, end - start);
      if (line == ".") {
        ended = true;
        break;
      }
      lines.AddStuffedLine(line);
    }
    if (ended) return Append(lines);
    pending.erase(0, start);
    if (got == 0 && !pending.empty() && pending != ".") lines.AddStuffedText(pending);
    if (!Append(lines)) return false;
    if (got == 0) return true;
  }
}

bool TMessageFileWriter::AppendReceived(const void* data, size_t size) {
  if (failed_ || !file_.IsOpen()) return false;
  const char* in = static_cast<const char*>(data);
  std::string out;
  out.reserve(size + size / 32 + 4);
  for (size_t i = 0; i < size; ++i) {
    const char c = in[i];
    if (heldCR_) {
      heldCR_ = false;
      out += "\r\n";
      // A CR LF of the peer's starts a line in its stuffed form; a bare CR
      // starts one the peer did not stuff.
      madeLineStart_ = c != '\n';
      if (c == '\n') continue;
    }
    if (c == '\r') {
      heldCR_ = true;
      continue;
    }
    if (c == '\n') {
      out += "\r\n";
      madeLineStart_ = true;
      continue;
    }
    if (madeLineStart_ && c == '.') out += '.';
    madeLineStart_ = false;
    out += c;
  }
  return WriteOut(out.data(), out.size());
}

bool TMessageFileWriter::AppendUnstuffed(const void* data, size_t size) {
  if (failed_ || !file_.IsOpen()) return false;
  std::string_view in(static_cast<const char*>(data), size);
  if (in.empty()) return true;
  // A CR at the end of the last piece: a LF that follows makes it one
  // break with it.
  if (heldCR_) {
    heldCR_ = false;
    if (in.front() == '\n') in.remove_prefix(1);
    if (!WriteOut("\r\n", 2)) return false;
  }
  if (!in.empty() && in.back() == '\r') {
    heldCR_ = true;
    in.remove_suffix(1);
  }
  return in.empty() || Append(SMTPDataText(in, lineEnded_));
}

bool TMessageFileWriter::WriteOut(const char* data, size_t size) {
  if (failed_) return false;
  if (size == 0) return true;
  if (file_.Write(data, size) != 0) {
    failed_ = true;
    return false;
  }
  written_ += int64_t(size);
  lineEnded_ = data[size - 1] == '\n';
  return true;
}

bool TMessageFileWriter::EndHeldBreak() {
  if (!heldCR_) return !failed_;
  heldCR_ = false;
  return WriteOut("\r\n", 2);
}

int TMessageFileWriter::SetModifyTime(int64_t unixSeconds) {
  if (!file_.IsOpen()) return EBADF;
  if (!EndHeldBreak()) return EIO;
  return file_.SetModifyTime(unixSeconds);
}

int TMessageFileWriter::Info(platform::FileInfo& info) {
  if (!file_.IsOpen()) return EBADF;
  if (!EndHeldBreak()) return EIO;
  return file_.Info(info);
}

bool TMessageFileWriter::Sync() { return !failed_ && file_.IsOpen() && EndHeldBreak() && file_.Sync() == 0; }

bool TMessageFileWriter::Close() {
  if (!file_.IsOpen()) return false;
  EndHeldBreak();
  const bool closed = file_.Close() == 0;
  return closed && !failed_;
}

void TMessageFileWriter::Discard() {
  if (file_.IsOpen()) file_.Close();
  if (!name_.empty()) DeleteFileByName(name_, false);
}

int TMessageFileWriter::MoveNoReplace(const platform::LinuxPath& from, const platform::LinuxPath& target) {
  return platform::MoveFileNoReplace(from, target);
}

int TMessageFileWriter::CopyNoReplace(const platform::LinuxPath& from, const platform::LinuxPath& target) {
  return platform::CopyFile(from, target, true);
}

bool TMessageFileWriter::CopyNew(const std::string& from, const std::string& target) {
  return CopyFileByName(from, target, true, false);
}

int TMessageFileWriter::MoveOver(const TMessageFilePath& from, const TMessageFilePath& target) {
  return platform::MoveFile(TMessageFileDoor::Text(from), TMessageFileDoor::Text(target), false);
}

bool TMessageFileWriter::Delete(const TMessageFilePath& path) {
  return !path.Empty() && DeleteFileTracked(TMessageFileDoor::Text(path));
}
