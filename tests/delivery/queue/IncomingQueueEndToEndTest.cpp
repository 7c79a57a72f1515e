// The incoming queue with every part real: the envelope file, the worker,
// the filter pipeline, recipient processing and the mailbox store, on an
// installation with two POP3-layout users (joe, ann).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingPipeline.h"
#include "delivery/queue/IncomingQueue.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace incoming_queue_end_to_end_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;
using CL = TSMTPConnectionLayout;

constexpr char kMessage[] = "From: Ann <ann@example.test>\r\nTo: joe@example.test\r\nSubject: queued\r\n\r\nbody\r\n";

class IncomingQueueEndToEnd : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    ResetIncomingQueueListingForTest();
    for (const char* name : {"joe", "ann"}) {
      TUserSettings u = accounttest::User(name, "pw", name);
      TUserSettings::User::kMailboxPath.Set(u.bytes, std::string("example.test\\") + name + "\\");
      int32_t index = -1;
      ASSERT_TRUE(SaveAccount("example.test", u.bytes, index)) << name;
    }
    dir.Put("in/msg.eml", kMessage);
    c_.Set(CL::kMessageFile, testsupport::MessageFile(dir.Sys("in/msg.eml")));
    c_.Set(CL::kSender, "<ann@example.test>");
    c_.Set(CL::kMessageId, "QID1");
    c_.Set(CL::kMessageSize, int32_t(sizeof(kMessage) - 1));
    SetMessageRecipients(c_, "joe@example.test", false);
    c_.Set(CL::kState, uint8_t(4));
  }
  void TearDown() override {
    StopIncomingQueueThreads();
    ResetConnection(c_, true);
    InstallationTest::TearDown();
  }

  void Set(int32_t id, const std::string& value) { ASSERT_TRUE(SetConfigFromText(id, value)) << id; }

  std::vector<std::string> Messages(const std::string& user) const {
    return deliverytest::StoredMessages(dir.Lx("mail/example.test/" + user));
  }
  // Every file left in the queue folder and below it (size records apart).
  std::vector<std::string> QueueLeftovers() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(LinuxForm(testsupport::IncomingQueueText()), ec))
      if (e.is_regular_file() && e.path().filename() != "size.dat") files.push_back(e.path().string());
    return files;
  }
  void Drain() {
    Set(458, "0");
    StartIncomingQueueThread();
    WaitForIncomingQueueWorkers();
  }

  TSMTPConnection c_;
};

// A copy handed to the queue travels with its envelope; the worker's
// pipeline passes it and it lands in joe's mailbox whole. The caller's file
// and context stay; nothing is left in the queue.
TEST_F(IncomingQueueEndToEnd, QueuedCopyIsDeliveredByAWorker) {
  Set(458, "-1");
  ASSERT_TRUE(QueueLocalDelivery(c_, false, "", false));
  EXPECT_TRUE(Messages("joe").empty());
  EXPECT_EQ(QueueLeftovers().size(), 2u);  // the message and its envelope
  Drain();
  const std::vector<std::string> stored = Messages("joe");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(ReadWholeFile(stored[0]), kMessage);
  EXPECT_EQ(ReadWholeFile(dir.Lx("in/msg.eml")), kMessage);
  EXPECT_EQ(c_.Get(CL::kDepth), 0);
  EXPECT_EQ(c_.recipients, "<joe@example.test>;");
  EXPECT_TRUE(QueueLeftovers().empty());
}

// A message the worker's pipeline rejects (over the server's size limit)
// is deleted, and the sender gets the failure report with the reply as the
// transcript.
TEST_F(IncomingQueueEndToEnd, RejectionInTheQueueReportsToTheSender) {
  Set(86, "1");
  Set(87, "10");
  Set(458, "-1");
  ASSERT_TRUE(QueueLocalDelivery(c_, false, "", false));
  Drain();
  EXPECT_TRUE(Messages("joe").empty());
  const std::vector<std::string> reports = Messages("ann");
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = ReadWholeFile(reports[0]);
  EXPECT_NE(report.find("multipart/report; report-type=delivery-status"), std::string::npos) << report;
  EXPECT_NE(report.find("<<< 554 5.3.4 Message size exceeds fixed maximum message size\r\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("Subject: queued"), std::string::npos) << report;  // the returned message
  EXPECT_TRUE(QueueLeftovers().empty());
}

// Queue-first: the collecting call runs only the size stage and moves the
// message into the queue; the worker runs the stages and delivers it.
TEST_F(IncomingQueueEndToEnd, QueueFirstSpoolsAndTheWorkerDelivers) {
  Set(457, "1");
  Set(458, "-1");
  TPipelineResult result;
  ASSERT_TRUE(RunIncomingPipeline(c_, result, false, true, false));
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(fs::exists(dir.Lx("in/msg.eml")));  // moved into the queue
  EXPECT_EQ(QueueLeftovers().size(), 2u);
  EXPECT_TRUE(Messages("joe").empty());
  Drain();
  const std::vector<std::string> stored = Messages("joe");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(ReadWholeFile(stored[0]), kMessage);
  EXPECT_TRUE(QueueLeftovers().empty());
}

}  // namespace incoming_queue_end_to_end_test
