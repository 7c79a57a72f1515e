// tolvane-probe commands for the LDAP client binding:
//
//   ldap-url TEXT
//       splits a server text as the LDAP unit does and prints
//       "host=H port=P ssl=0|1".
//   ldif-apply SERVER DN add|modify BINDDN PWFILE
//       reads an entry text on standard input, opens a session to SERVER
//       (a host, "host:port", or an ldap:// or ldaps:// URL), binds as
//       BINDDN with the password in the file PWFILE (its first line) and
//       adds or modifies DN with the text. Prints the request's result code.
//       Exit status 1 (with the reason on standard error) when no session
//       opens or the bind fails.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ProbeCommands.h"
#include "core/LDAPUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/SocketsUnit.h"
#include "platform/Process.h"

namespace {

using probe::kBadUse;
using probe::kFailed;
using probe::kOk;

int Printed(const std::string& line) { return probe::Written(line); }

int LdapUrl(const std::vector<std::string>& args) {
  int32_t port = 0;
  bool ssl = false;
  std::string host;
  ParseLDAPURL(args[0], port, ssl, host);
  return Printed("host=" + host + " port=" + std::to_string(port) + " ssl=" + (ssl ? "1" : "0") + "\n");
}

int LdifApply(const std::vector<std::string>& args) {
  const std::string& server = args[0];
  const std::string& dn = args[1];
  const std::string& mode = args[2];
  if (mode != "add" && mode != "modify") {
    std::fprintf(stderr, "tolvane-probe: the mode is add or modify, not \"%s\"\n", mode.c_str());
    return kBadUse;
  }
  // The password comes from a file, never from the command line.
  std::string password;
  if (!TryLoadFileToString(args[4], password, false, true)) {
    std::fprintf(stderr, "tolvane-probe: cannot read the password file\n");
    return kFailed;
  }
  const size_t lineEnd = password.find_first_of("\r\n");
  if (lineEnd != std::string::npos) password.resize(lineEnd);
  const std::string entry(std::istreambuf_iterator<char>(std::cin), {});

  int32_t port = 0;
  bool ssl = false;
  std::string hostText, ip, hostName;
  ParseLDAPURL(server, port, ssl, hostText);
  int32_t hostPort = port;
  ParseHostPort(hostText, port, ip, hostName, hostPort);
  LDAPSession session = OpenLDAPConnection(ip.empty() ? hostName : ip, hostPort, ssl);
  if (!session) {
    platform::WipeString(password);
    std::fprintf(stderr, "tolvane-probe: no LDAP session to %s\n", server.c_str());
    return kFailed;
  }
  const int32_t bind = LDAPSimpleBind(session, args[3], password);
  platform::WipeString(password);
  if (bind != kLDAPSuccess) {
    CloseLDAPConnection(session);
    std::fprintf(stderr, "tolvane-probe: the bind answered %d\n", int(bind));
    return kFailed;
  }
  const int32_t result = ApplyLDIFEntry(session, dn, entry, mode == "add");
  CloseLDAPConnection(session);
  return Printed(std::to_string(result) + "\n");
}

const ProbeCommand kLdapUrl("ldap-url", 1, 1, "ldap-url TEXT   print \"host=H port=P ssl=0|1\" of an LDAP server text",
                            LdapUrl);
const ProbeCommand kLdifApply("ldif-apply", 5, 5,
                              "ldif-apply SERVER DN add|modify BINDDN PWFILE\n"
                              "                  apply the entry text on standard input; print the result code",
                              LdifApply);

}  // namespace
