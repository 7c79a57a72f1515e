// A fixture for delivery tests: an installation in a temporary folder with
// two domains (example.test the primary one, other.test), a temporary folder
// of its own (setting 22) and a host name (setting 11), loaded through the
// settings loader; and a runner of Python scripts used as a reference.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DomainTestSupport.h"
#include "core/MessageTexts.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingEnvelope.h"
#include "delivery/queue/IncomingQueue.h"
#include "delivery/queue/MessageDelivery.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace deliverytest {

// Settings fields the tests set (offset and capacity as in the settings
// record).
constexpr platform::ShortStringField kHostName{0, 127};        // 11
constexpr platform::ShortStringField kTempFolder{256, 255};    // 22
constexpr platform::ShortStringField kReportMailbox{1477, 31};  // 73
constexpr platform::ShortStringField kReportName{1509, 31};     // 74
constexpr platform::BoolField kDomainSizeLimit{6994};           // 160

class InstallationTest : public domaintest::DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    kHostName.Set(Rec(), "mail.example.test");
    kTempFolder.Set(Rec(), dir.Sys("temp/"));
    std::filesystem::create_directories(dir.Lx("temp"));
    InstallDomains();
  }
  void TearDown() override {
    SetDeliverMessageForTest(nullptr);
    ResetMessageTexts();
    DomainStoreTest::TearDown();
  }

  // Writes settings.cfg from the image and loads it with the two domains
  // (after a change through Rec(); strings.dat is read by the load too).
  void InstallDomains() { Install({"example.test", "other.test"}); }

  // The files in the temporary folder.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Lx("temp")))
      names.push_back(e.path().filename().string());
    return names;
  }

  // Everything the service logs below the installation's logs folder hold
  // (written out first).
  std::string AllLogs() const {
    FlushServiceLogs();
    std::string logs;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Lx("logs"), ec))
      if (e.is_regular_file()) logs += testsupport::ReadWholeFile(e.path().string());
    return logs;
  }
};

// Runs a Python script (the reference) with the arguments; its standard
// output, with a failure recorded when it did not end with 0.
inline std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::kPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  const int rc = testsupport::RunProgram(argv, out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// The Linux form of a system path ("\" to "/").
inline std::string LinuxForm(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// The names of the header lines, in order (continuation lines skipped).
inline std::vector<std::string> FieldNames(const std::string& header) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find("\r\n", start);
    if (end == std::string::npos) end = header.size();
    const std::string line = header.substr(start, end - start);
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    start = end + 2;
  }
  return names;
}

// The messages stored in a mailbox folder (a Linux path): its ".tmp" and
// ".imap" files, sorted; none for a missing folder.
inline std::vector<std::string> StoredMessages(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".tmp" || ext == ".imap")) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The message files waiting in the outgoing queue and below it.
inline std::vector<std::string> QueuedMessages() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(LinuxForm(testsupport::OutgoingQueueText()), ec))
    if (e.is_regular_file() && e.path().extension() == ".tmp") files.push_back(e.path().string());
  return files;
}

// The incoming queue's entries as "recipients tries" (the failed tries
// their envelopes count), sorted.
inline std::vector<std::string> WaitingEntries() {
  std::vector<std::string> waiting;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(LinuxForm(testsupport::IncomingQueueText()), ec)) {
    if (e.path().extension() != ".dat") continue;
    TSMTPConnection w;
    EXPECT_TRUE(ReadWriteIncomingEnvelope(w, testsupport::IncomingQueueText() + e.path().filename().string(), true));
    using L = TSMTPConnectionLayout;
    waiting.push_back(w.recipients + " " + std::to_string(w.Get(L::kQueueTries) & L::kQueueTriesCount));
    ResetConnection(w, true);
  }
  std::sort(waiting.begin(), waiting.end());
  return waiting;
}

}  // namespace deliverytest
