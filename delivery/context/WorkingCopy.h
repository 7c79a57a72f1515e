// The working copy of a message file: the changed copies one delivery step
// after another makes for a single recipient. The first copy remembers the
// context's message file (the original); each new copy (in the temporary
// folder, setting 22) becomes the context's message file and the copy before
// it is deleted, the original never. When the scope ends, the last copy is
// deleted and the context names the original again, so no temporary file
// outlives the call.
#pragma once
#include <functional>
#include <string>

#include "core/MessageFilePath.h"

class TSMTPConnection;

class TWorkingCopy {
public:
  explicit TWorkingCopy(TSMTPConnection& context);
  ~TWorkingCopy();
  TWorkingCopy(const TWorkingCopy&) = delete;
  TWorkingCopy& operator=(const TWorkingCopy&) = delete;

  // True once a step started the copy (the original is remembered).
  bool Started() const { return started_; }
  // Remembers the context's message file as the original, once.
  void Start();
  // The file the context names now.
  TMessageFilePath Current() const;
  // Runs edit on the current name; when it answers true with a different
  // name, the context moves to that file and the copy before it is deleted
  // (never the original). edit must not delete the file it was given, and
  // makes a changed copy as a new file (the editors of headers and text).
  bool Apply(const std::function<bool(std::string& path)>& edit);
  // The context moves to file, a new copy someone else made; the copy
  // before it is deleted (never the original).
  void Adopt(const TMessageFilePath& file);
  // Deletes the last copy and gives the context its original back; later
  // calls do nothing. The destructor calls it.
  void Finish();

private:
  TSMTPConnection& context_;
  bool started_ = false;
  TMessageFilePath original_;
};
