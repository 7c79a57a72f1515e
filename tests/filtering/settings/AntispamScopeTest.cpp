// Antispam scope: the scope modes over the account's and the domain's
// switches, foreign domains and addresses without an account, the
// recipients of a message, and the instant-messaging roster.
#include <gtest/gtest.h>

#include <array>

#include "core/AccountRecord.h"
#include "core/DomainTestSupport.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/settings/AntispamScope.h"
#include "filtering/settings/AntispamSettings.h"
#include "support/AccountTestSupport.h"

namespace antispam_scope_test {

using S = TUserSettings;
using U = TUserSettings::User;

// Installs one domain with antispam on and one with it off, so a row picks the domain switch
// simply by its address. The mode (id 188) and the address list (id 413) live in the
// configuration, outside the fixture, and have to be put back after each test.
class AntispamScope : public domaintest::DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    Install({"on.example", "off.example"});
    // Both records start out equal. Only the flag set on the next line tells them apart, so the
    // "off" cases rest on a fresh record having it clear.
    TDomainSettings on, off;
    TDomainSettings::kAntispam.Set(platform::RecordSpan(on.bytes), true);
    PutRecord("on.example", on);
    PutRecord("off.example", off);
  }
  void TearDown() override {
    SetConfigFromText(188, "0");
    SetConfigFromText(413, "");
    DomainStoreTest::TearDown();
  }
  // Builds an account record whose switch sits where its type keeps it: in the user part for
  // kAccountUser, in the common flags for other types. Both fields mean "off", so the argument is
  // stored inverted.
  static TUserSettings Account(bool antispamOn, uint8_t type = kAccountUser) {
    TUserSettings a = accounttest::OfType(type, "someone");
    if (type == kAccountUser) U::kAntispamOff.Set(a.bytes, !antispamOn);
    else S::kFlagAntispamOff.Set(a.bytes, !antispamOn);
    return a;
  }
  // Goes through a real file and the load hook. A load changes just the keys it finds, so a caller
  // that needs a known start must reset the settings first.
  void Spam(const std::string& lines) {
    dir.Put("spam.dat", lines);
    NeighbourHooks().LoadSaveSpamSettings(dir.Sys("spam.dat"), false);
  }
};

// Each row asks the function and then the hook, which must agree. Mode 0 compares the two switches
// for equality, 4 looks at the domain alone and 8 at the account alone. Values that are no mode
// answer false even with both switches on.
TEST_F(AntispamScope, ModesOverTheAccountAndDomainSwitches) {
  struct Case {
    const char* mode;  // configuration id 188
    bool accountOn;
    const char* domain;
    bool expected;
  } cases[] = {
      // Mode 0: account and domain must agree.
      {"0", true, "on.example", true},
      {"0", false, "on.example", false},
      {"0", true, "off.example", false},
      {"0", false, "off.example", true},  // both off: the account reverses the domain
      {"1", false, "off.example", true},  // bit 0 is the callers' business
      {"4", false, "on.example", true},
      {"4", true, "off.example", false},
      {"5", true, "off.example", false},  // bit 0 and mode 4: the domain only
      {"8", true, "off.example", true},
      {"8", false, "on.example", false},
      {"6", true, "on.example", false},  // not a mode
      {"16", true, "on.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.domain + (c.accountOn ? " on" : " off"));
    ASSERT_TRUE(SetConfigFromText(188, c.mode));
    const TUserSettings a = Account(c.accountOn);
    EXPECT_EQ(IsAntispamEnabledForUser(std::string("someone@") + c.domain, a.bytes.data()), c.expected);
    EXPECT_EQ(NeighbourHooks().IsAntispamEnabledForUser(std::string("someone@") + c.domain, a.bytes.data()),
              c.expected);
  }
  // Other account types keep their switch in the common flags.
  ASSERT_TRUE(SetConfigFromText(188, "8"));
  // Mode 8 ignores the domain, so these two answers can come only from the flag in the account
  // record.
  EXPECT_TRUE(IsAntispamEnabledForUser("list@on.example", Account(true, 2).bytes.data()));
  EXPECT_FALSE(IsAntispamEnabledForUser("list@on.example", Account(false, 2).bytes.data()));
}

// Passing nullptr stands for "no account". SpamBypassNonUsers then supplies the missing account
// switch: 1 counts as off, 0 as on. In mode 0 that "off" equals the switch of off.example, giving
// true, but differs from the primary domain's, giving false.
TEST_F(AntispamScope, ForeignDomainsAndAddressesWithoutAnAccount) {
  struct Case {
    const char* spam;
    const char* mode;
    const char* address;
    bool expected;
  } cases[] = {
      {"OutgoingRules=0", "4", "x@foreign.example", true},
      {"OutgoingRules=1", "4", "x@foreign.example", false},
      {"OutgoingRules=2", "4", "x@foreign.example", false},
      {"SpamBypassNonUsers=1", "8", "nobody@on.example", false},
      {"SpamBypassNonUsers=0", "8", "nobody@on.example", true},
      // Mode 0, no account (off by SpamBypassNonUsers) in a domain that is off.
      {"SpamBypassNonUsers=1", "0", "nobody@off.example", true},
      {"SpamBypassNonUsers=1", "0", "nobody", false},  // no domain: the primary one (on)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spam) + " " + c.mode + " " + c.address);
    // Without the reset, OutgoingRules=2 from the third row would still hold in the rows after it.
    ResetAntispamSettings();
    Spam(c.spam);
    ASSERT_TRUE(SetConfigFromText(188, c.mode));
    EXPECT_EQ(IsAntispamEnabledForUser(c.address, nullptr), c.expected);
  }
}

TEST_F(AntispamScope, AddressListMode) {
  ASSERT_TRUE(SetConfigFromText(188, "2"));
  ASSERT_TRUE(SetConfigFromText(413, "boss@on.example;off.example"));
  EXPECT_TRUE(IsAntispamEnabledForUser("boss@on.example", nullptr));
  EXPECT_TRUE(IsAntispamEnabledForUser("anyone@off.example", nullptr));
  EXPECT_FALSE(IsAntispamEnabledForUser("clerk@on.example", nullptr));
}

// Mode 4 makes the domain decide, so a@ counts as off and b@ as on. With the third argument true,
// one recipient that is on is enough. Otherwise the zero-based current index picks one, or, with
// the fourth argument true, the current address does.
TEST_F(AntispamScope, RecipientsOfAMessage) {
  ASSERT_TRUE(SetConfigFromText(188, "4"));
  std::array<uint8_t, kSMTPConnectionSize> context{};
  platform::RecordSpan c(context);
  std::string recipients;
  NeighbourHooks().GetContextRecipients = [](const uint8_t*) { return std::string("<a@off.example>;<b@on.example>;"); };
  EXPECT_TRUE(IsAntispamEnabledForRecipients(context.data(), nullptr, true, false));
  TSMTPConnectionLayout::kCurrentRecipient.Set(c, 0);
  EXPECT_FALSE(IsAntispamEnabledForRecipients(context.data(), nullptr, false, false));
  TSMTPConnectionLayout::kCurrentRecipient.Set(c, 1);
  EXPECT_TRUE(IsAntispamEnabledForRecipients(context.data(), nullptr, false, false));
  TSMTPConnectionLayout::kCurrentRcptAddress.Set(c, "x@off.example");
  EXPECT_FALSE(IsAntispamEnabledForRecipients(context.data(), nullptr, false, true));
  NeighbourHooks().GetContextRecipients = [](const uint8_t*) { return std::string(); };
  EXPECT_FALSE(IsAntispamEnabledForRecipients(context.data(), nullptr, true, false)) << "no recipient";
}

TEST_F(AntispamScope, RosterMatchesTheBareLowerCasedSender) {
  TUserSettings a = accounttest::User("someone");
  U::kMailboxPath.Set(a.bytes, dir.Sys("mail/someone/"));
  // The file is found under the account's mailbox path. The 300-character line without a separator
  // checks that an overlong line does not disturb the others.
  dir.Put("mail/someone/~im/roster.dat",
          "friend@example.org;Friend;1\r\n Mixed@Example.org ;x\r\n" + std::string(300, 'y') + "\r\n");
  struct Case {
    const char* sender;
    bool expected;
  } cases[] = {
      {"friend@example.org", true},
      {"\"Friend\" <FRIEND@Example.ORG>", true},
      {"mixed@example.org", false},  // a roster line with capitals matches no one
      {"Mixed@Example.org", false},
      {"stranger@example.org", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NeighbourHooks().IsSenderInIMRoster(a.bytes.data(), c.sender), c.expected)
      << c.sender;
  U::kMailboxPath.Set(a.bytes, dir.Sys("mail/nobody/"));
  EXPECT_FALSE(IsSenderInIMRoster(a.bytes.data(), "friend@example.org")) << "no roster file";
}

}  // namespace antispam_scope_test
