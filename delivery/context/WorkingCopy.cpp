// The working copy of a message file for one recipient's delivery steps.
#include "delivery/context/WorkingCopy.h"

#include "core/MessageFileWriter.h"
#include "delivery/context/SMTPUnit.h"

namespace {
using WL = TSMTPConnectionLayout;
}  // namespace

TWorkingCopy::TWorkingCopy(TSMTPConnection& context) : context_(context) {}

TWorkingCopy::~TWorkingCopy() { Finish(); }

// Without the guard, a later Apply or Adopt would remember a copy as the original.
void TWorkingCopy::Start() {
  if (started_) return;
  started_ = true;
  original_ = context_.Get(WL::kMessageFile);
}

TMessageFilePath TWorkingCopy::Current() const { return context_.Get(WL::kMessageFile); }

// A failed edit leaves the context's file name unchanged, though Started() is already true.
bool TWorkingCopy::Apply(const std::function<bool(std::string& path)>& edit) {
  Start();
  TMessageFilePath path = Current();
  if (!EditMessageFileCopy(path, edit)) return false;
  if (path != Current()) Adopt(path);
  return true;
}

// From original A, adopting B keeps A; adopting C then deletes B. Adopting C again must return
// early, or C itself would be deleted.
void TWorkingCopy::Adopt(const TMessageFilePath& file) {
  Start();
  const TMessageFilePath previous = Current();
  if (file == previous) return;
  context_.Set(WL::kMessageFile, file);
  if (previous != original_) TMessageFileWriter::Delete(previous);
}

// Clearing started_ lets a later Start remember a new original.
void TWorkingCopy::Finish() {
  if (!started_) return;
  started_ = false;
  const TMessageFilePath last = Current();
  if (last != original_) TMessageFileWriter::Delete(last);
  context_.Set(WL::kMessageFile, original_);
}
