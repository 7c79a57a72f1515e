// S/MIME encryption of message files: not built yet, so every encryption
// fails and the caller keeps the message as it was.
#include "delivery/SMIMEEncryption.h"

#include <mutex>

namespace {

std::mutex& EncryptHandlerMutex() {
  static std::mutex mu;
  return mu;
}

TEncryptMessageHandler& EncryptHandler() {
  static TEncryptMessageHandler handler;
  return handler;
}

}  // namespace

bool EncryptMessageSMIME(const std::string& inputFile, const std::string& outputFile,
                         const std::vector<std::string>& certificateFiles, const std::string& headerText) {
  TEncryptMessageHandler handler;
  {
    std::lock_guard<std::mutex> g(EncryptHandlerMutex());
    handler = EncryptHandler();
  }
  if (handler) return handler(inputFile, outputFile, certificateFiles, headerText);
  return false;
}

void SetEncryptMessageSMIMEForTest(TEncryptMessageHandler handler) {
  std::lock_guard<std::mutex> g(EncryptHandlerMutex());
  EncryptHandler() = std::move(handler);
}
