// Delivery on an installation that an administrator's program made through
// the library's exports alone: a standard domain with a user of each
// mailbox layout (one with two aliases), the server's catch-all, an alias
// domain, a domain whose unknown recipients go to its first account and a
// domain relayed to another host. Every routine of delivery is real.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/MessageDelivery.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace delivery_installation_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;
using CL = TSMTPConnectionLayout;
using UL = TUserSettings::User;
using D = TDomainSettings;

constexpr char kMessage[] = "From: Sam <sam@far.test>\r\nTo: joe@example.test\r\nSubject: hi\r\n\r\nbody\r\n";

class DeliveryInstallation : public apitest::ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
    InitInstallation();
    AddDomainOfType("example.test", 0, "");
    AddDomainOfType("alias.test", 2, "example.test");
    AddDomainOfType("first.test", 1, "");
    AddDomainOfType("relay.test", 3, "mx.relay.test");
    AddAccount("example.test", "joe", 0);
    AddAccount("example.test", "ann;anna", 2);
    AddAccount("example.test", "catchall", 0);
    AddAccount("first.test", "boss", 0);
    ASSERT_EQ(SetText(106, "catchall@example.test"), 0);
    // The domains and accounts rewrote the settings: the library reads
    // them again, as a newly started program would.
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
    ClearCalls();
    install_.Put("in/msg.eml", kMessage);
  }
  void TearDown() override {
    ResetConnection(c_, true);
    ClearAccountStateForTest();
    ApiTest::TearDown();
  }

  void AddDomainOfType(const std::string& name, uint8_t type, const std::string& value) {
    TDomainSettings d;
    D::kDomainType.Set(d.bytes, type);
    D::kDomainValue.Set(d.bytes, value);
    ASSERT_EQ(AddDomain(name.c_str(), d.bytes.data(), int32_t(kDomainSettingsSize)), 0) << name;
  }
  void AddAccount(const std::string& domain, const std::string& aliases, uint8_t mailboxType) {
    TUserSettings u = accounttest::User(aliases, "pw", aliases.substr(0, aliases.find(';')));
    UL::kMailboxType.Set(u.bytes, mailboxType);
    ASSERT_GE(AddUser(domain.c_str(), u.bytes.data(), apitest::kUserSize), 0) << aliases;
  }

  bool Deliver(const std::string& recipients) {
    ResetConnection(c_, true);
    c_.Set(CL::kMessageFile, testsupport::MessageFile(install_.Sys("in/msg.eml")));
    c_.Set(CL::kSender, "<sam@far.test>");
    c_.Set(CL::kMessageSize, int32_t(sizeof(kMessage) - 1));
    return DeliverMessage(c_, recipients, false, true).Taken();
  }

  // The messages stored below a mailbox folder (relative to the mail root).
  static std::vector<std::string> Stored(const std::string& rel) {
    return deliverytest::StoredMessages(LinuxForm(ConfigText(23)) + rel);
  }
  static std::vector<std::string> Queued() { return deliverytest::QueuedMessages(); }

  TSMTPConnection c_;
};

// Each recipient where the installation's settings send it; the message
// file stays the caller's. Only the queued message tells the sending
// service of new work; a stored one calls no service.
TEST_F(DeliveryInstallation, RecipientsReachTheirAccountsByDomainType) {
  ASSERT_FALSE(ConfigText(23).empty());
  const struct Case {
    const char* recipient;
    const char* mailbox;  // relative to the mail root; empty: queued
  } cases[] = {
      {"joe@example.test", "example.test/joe"},
      {"anna@example.test", "example.test/ann/inbox"},  // the second alias, IMAP layout
      {"nobody@example.test", "example.test/catchall"},
      {"nobody@alias.test", "example.test/catchall"},   // the alias domain's target decides
      {"anyone@first.test", "first.test/boss"},
      {"someone@relay.test", ""},
  };
  for (const Case& t : cases) {
    const size_t storedBefore = t.mailbox[0] ? Stored(t.mailbox).size() : 0;
    const size_t queuedBefore = Queued().size();
    ClearCalls();
    EXPECT_TRUE(Deliver(t.recipient)) << t.recipient;
    if (t.mailbox[0]) {
      const std::vector<std::string> stored = Stored(t.mailbox);
      ASSERT_EQ(stored.size(), storedBefore + 1) << t.recipient;
      EXPECT_EQ(Queued().size(), queuedBefore) << t.recipient;
      EXPECT_TRUE(Calls().empty()) << t.recipient;
    } else {
      const std::vector<std::string> queued = Queued();
      ASSERT_EQ(queued.size(), queuedBefore + 1) << t.recipient;
      const std::string text = ReadWholeFile(queued.back());
      EXPECT_NE(text.find("To: <someone@relay.test>\r\n"), std::string::npos) << text.substr(0, 300);
      EXPECT_NE(text.find("mx.relay.test"), std::string::npos) << text.substr(0, 300);
      EXPECT_EQ(Calls(), (std::vector<apitest::ServiceCall>{{'C', 0, kMsgMigration, 0, 0}})) << t.recipient;
    }
  }
  EXPECT_EQ(ReadWholeFile(install_.Lx("in/msg.eml")), kMessage);
}

// One call for all of them: every local copy stored, the relayed one
// queued, and the stored copies equal to the message.
TEST_F(DeliveryInstallation, OneCallForEveryKindOfRecipient) {
  ASSERT_TRUE(Deliver("joe@example.test;ann@example.test;nobody@alias.test;anyone@first.test;x@relay.test"));
  for (const char* box : {"example.test/joe", "example.test/ann/inbox", "example.test/catchall", "first.test/boss"}) {
    const std::vector<std::string> stored = Stored(box);
    ASSERT_EQ(stored.size(), 1u) << box;
    EXPECT_EQ(ReadWholeFile(stored[0]), kMessage) << box;
  }
  EXPECT_EQ(Queued().size(), 1u);
}

}  // namespace delivery_installation_test
