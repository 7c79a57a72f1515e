#include "core/MessageFileWriter.h"

#include <cerrno>

#include "core/CommonRoutines.h"
#include "foundation/FileUnit.h"

namespace {

constexpr size_t kMessageCopyChunk = 64 * 1024;

}  // namespace

TMessageFileWriter::~TMessageFileWriter() {
  if (file_.IsOpen()) file_.Close();
}

bool TMessageFileWriter::CreateUnique(const std::string& folder, const std::string& extension) {
  failed_ = false;
  return CreateFileWithUniqueName(folder, extension, file_, name_);
}

int TMessageFileWriter::CreateNew(const platform::LinuxPath& path) {
  failed_ = false;
  const int e = file_.Open(path, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew);
  if (e == 0) name_ = path.path;
  return e;
}

bool TMessageFileWriter::Append(const SMTPData& data) {
  if (failed_ || !file_.IsOpen()) return false;
  if (!data.Empty() && file_.Write(data.Text().data(), data.Text().size()) != 0) failed_ = true;
  return !failed_;
}

bool TMessageFileWriter::AppendMessageFile(const std::string& source) {
  if (failed_ || !file_.IsOpen()) return false;
  platform::File in;
  if (in.Open(source, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;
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
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      size_t end = lf;
      if (end > start && pending[end - 1] == '\r') --end;
      lines.AddStuffedLine(std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
    if (got == 0 && !pending.empty()) lines.AddStuffedText(pending);
    if (!Append(lines)) return false;
    if (got == 0) return true;
  }
}

bool TMessageFileWriter::Sync() { return !failed_ && file_.IsOpen() && file_.Sync() == 0; }

bool TMessageFileWriter::Close() {
  if (!file_.IsOpen()) return false;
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
