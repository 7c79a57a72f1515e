// The service table: names accepted by the name lookup, display and
// sub-service names, host (socket) names and program files.
#include <gtest/gtest.h>

#include <string>

#include "core/ServicesFuncUnit.h"

namespace {

TEST(ServiceNames, NameToIndexIgnoresCaseAndFallsBackToSMTP) {
  struct Case {
    const char* name;
    int32_t index;
    bool known;
  } cases[] = {
      {"SMTP", 0, true},     {"smtp", 0, true},     {"POP3", 1, true},    {"control", 2, true},
      {"Im", 3, true},       {"gw", 4, true},       {"GroupWare", 0, false}, {"LDAP", 7, true},
      {"imap", 8, true},     {"FTP", 10, true},     {"sip", 12, true},    {"WEBMAIL", 14, true},
      {"Tunnels", 19, true}, {"", 0, false},        {"xyz", 0, false},    {" SMTP", 0, false},
      {"POP3 ", 0, false},   {"HalvorenPOP3", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerServiceNameToIndex(c.name), c.index) << c.name;
    int32_t found = -1;
    EXPECT_EQ(FindServerServiceIndex(c.name, found), c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(found, c.index) << c.name;
    }
  }
}

TEST(ServiceNames, DisplayHostAndProgramNames) {
  struct Case {
    int32_t service;
    const char* display;
    const char* subDisplay;
    const char* host;
    const char* exe;
  } cases[] = {
      {0, "SMTP", "SMTP", "HalvorenSMTP", "smtp.exe"},
      {1, "POP3", "POP3", "HalvorenPOP3", "pop3.exe"},
      {2, "Control", "Control", "HalvorenControl", "control.exe"},
      {3, "IM", "IM", "HalvorenIM", "im.exe"},
      {4, "GroupWare", "GroupWare", "HalvorenCalendar", "cal.exe"},
      {7, "Control", "LDAP", "HalvorenControl", "control.exe"},
      {8, "POP3", "IMAP", "HalvorenPOP3", "pop3.exe"},
      {10, "Control", "FTP", "HalvorenControl", "control.exe"},
      {12, "IM", "SIP", "HalvorenIM", "im.exe"},
      {14, "", "", "HalvorenControl", "control.exe"},
      {19, "", "", "HalvorenControl", "control.exe"},
      {5, "", "", "", ""},
      {21, "", "", "", ""},
      {-1, "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetServerServiceName(c.service, true, false), c.display) << c.service;
    EXPECT_EQ(GetServerServiceName(c.service, true, true), c.subDisplay) << c.service;
    EXPECT_EQ(GetServerServiceName(c.service, false, false), c.host) << c.service;
    EXPECT_EQ(GetServerServiceName(c.service, false, true), c.host) << c.service;
    EXPECT_EQ(GetServerServiceExeName(c.service), c.exe) << c.service;
  }
}

TEST(ServiceNames, TwentyIsTheCallingProgram) {
  EXPECT_EQ(GetServerServiceName(kServiceSelf, true, false), "test_core");
  EXPECT_EQ(GetServerServiceName(kServiceSelf, true, true), "test_core");
  EXPECT_EQ(GetServerServiceName(kServiceSelf, false, false), "");
  EXPECT_EQ(GetServerServiceExeName(kServiceSelf), "");
  EXPECT_FALSE(IsServerServiceRunning(kServiceSelf, kServiceStateRunning));
  EXPECT_FALSE(StartStopServerService(kServiceSelf, 0, false));
}

}  // namespace
