// tolvane-delivery commands of domain key signatures: canonical forms and
// signed data, signing with a key read from a file (never from argv),
// verification and key records through the DNS servers of setting 40, the
// fields of a domain key file (never its key) and the signing of the
// context's message as the outgoing queue does it.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "delivery/DeliveryTool.h"
#include "delivery/context/SMTPUnit.h"
#include "filtering/auth/DomainKeys.h"
#include "filtering/auth/DomainKeysUnit.h"
#include "foundation/DNSQueryUnit.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "support/MessageFileNames.h"

namespace {

using deliverytool::Context;
using deliverytool::PrintLine;
using deliverytool::TakeFlag;
using deliverytool::TakeOption;

// The DNS servers of setting 40 as it stands now (a --set after the
// settings were loaded).
void DKIMResolverFromSettings() {
  EnsureDNSResolverConfig();
  if (TDnsResolverConfig* config = GetDNSResolverConfig()) {
    const TDnsConfigSnapshot now = config->Snapshot();
    SetDNSResolverConfig(ConfigText(40), now.timeout, now.useCache, now.tries);
  }
}

// A canonical form by word or code; false for anything else.
bool DKIMCanonArg(const std::string& text, uint8_t& code) {
  const std::string w = LowerCase(text);
  if (w == "relaxed" || w == "0") code = kDKIMRelaxed;
  else if (w == "simple" || w == "1") code = kDKIMSimple;
  else if (w == "nofws" || w == "2") code = kDKIMNoFWS;
  else return false;
  return true;
}

// --names LIST, --keep-dots and --limit N, taken out of args.
struct DKIMMessageOptions {
  std::string names;
  bool keepDots = false;
  int64_t limit = -1;
};
bool TakeDKIMMessageOptions(std::vector<std::string>& args, DKIMMessageOptions& o) {
  bool ok = true;
  TakeOption(args, "--names", o.names, ok);
  std::string limit;
  if (TakeOption(args, "--limit", limit, ok)) o.limit = TextToInteger(limit, true);
  o.keepDots = TakeFlag(args, "--keep-dots");
  return ok;
}

// dkim-canon relaxed|simple|nofws header|body: standard input as one header
// field, or line by line as body lines.
int DKIMCanonCommand(const std::vector<std::string>& args) {
  uint8_t code = 0;
  if (!DKIMCanonArg(args[0], code) || (args[1] != "header" && args[1] != "body"))
    return probe::BadUse("dkim-canon wants relaxed|simple|nofws header|body");
  const std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (args[1] == "header") return probe::Written(CanonicalizeDKIMText(code, in, true));
  std::string out;
  for (const std::string& line : SplitTextLines(in)) out += CanonicalizeDKIMText(code, line + "\r\n", false);
  return probe::Written(out);
}

// dkim-message FILE HCANON BCANON [--names LIST] [--keep-dots] [--limit N]
int DKIMMessageCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  DKIMMessageOptions o;
  uint8_t h = 0, b = 0;
  if (!TakeDKIMMessageOptions(args, o) || args.size() != 3 || !DKIMCanonArg(args[1], h) || !DKIMCanonArg(args[2], b))
    return probe::BadUse("dkim-message wants FILE HCANON BCANON [--names LIST] [--keep-dots] [--limit N]");
  std::string hList;
  const std::string data = CanonicalizeDKIMMessage(args[0], h, b, &hList, !o.keepDots,
                                                   o.names.empty() ? kDKIMDefaultHeaders : o.names, o.limit);
  std::fprintf(stderr, "%s\n", hList.empty() ? "" : hList.c_str() + 1);
  return probe::Written(data);
}

// dkim-sign FILE SELECTOR DOMAIN KEYFILE [--canon N] [--alg N] [--names
// LIST] [--keep-dots] [--limit N]: the signed file's name; an empty line
// when nothing was signed.
int DKIMSignCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  DKIMMessageOptions o;
  bool ok = TakeDKIMMessageOptions(args, o);
  std::string canonText = "simple", algText = "rsa-sha1";
  TakeOption(args, "--canon", canonText, ok);
  TakeOption(args, "--alg", algText, ok);
  uint8_t canon = 0;
  const std::string alg = LowerCase(algText);
  if (!ok || args.size() != 4 || !DKIMCanonArg(canonText, canon) ||
      (alg != "rsa-sha1" && alg != "rsa-sha256" && alg != "0" && alg != "1"))
    return probe::BadUse(
        "dkim-sign wants FILE SELECTOR DOMAIN KEYFILE [--canon N] [--alg N] [--names LIST] [--keep-dots] "
        "[--limit N]");
  const uint8_t algorithm = (alg == "rsa-sha256" || alg == "1") ? kDKIMRSASHA256 : kDKIMRSASHA1;
  std::string key;
  if (!TryLoadFileToString(args[3], key)) {
    std::fprintf(stderr, "tolvane-delivery: the key file cannot be read\n");
    return probe::kFailed;
  }
  std::string newFile;
  BuildDKIMSignature(args[0], args[1], args[2], newFile, !o.keepDots, o.names, o.limit, canon, algorithm, key);
  return PrintLine(newFile);
}

// dkim-verify FILE [--keep-dots] [--header TEXT]: the result code; without
// --header the file's first signature field, as it stands; TEXT is a field
// value, verified as the field "DKIM-Signature: TEXT".
int DKIMVerifyCommand(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  bool ok = true;
  std::string header;
  const bool headerGiven = TakeOption(args, "--header", header, ok);
  const bool keepDots = TakeFlag(args, "--keep-dots");
  if (!ok || args.size() != 1) return probe::BadUse("dkim-verify wants FILE [--keep-dots] [--header TEXT]");
  DKIMResolverFromSettings();
  const std::string field = headerGiven ? "DKIM-Signature: " + header : std::string();
  return PrintLine(std::to_string(int(VerifyDKIMSignature(args[0], !keepDots, field))));
}

// dkim-key SELECTOR DOMAIN: the key record.
int DKIMKeyCommand(const std::vector<std::string>& args) {
  DKIMResolverFromSettings();
  return PrintLine(GetDKIMPublicKey(args[0], args[1]));
}

// domain-key FILE: the fields of a key file; the key only by its length.
int DomainKeyCommand(const std::vector<std::string>& args) {
  TDomainKey key;
  const bool ok = LoadDomainKey(args[0], key);
  const std::string text = "ok=" + std::to_string(ok ? 1 : 0) + "\nactive=" + std::to_string(int(key.active)) +
                           "\nselector=" + key.selector + "\ndomain=" + key.signingDomain +
                           "\ncanon=" + std::to_string(int(key.canonicalization)) +
                           "\nkeylen=" + std::to_string(key.privateKey.size()) + "\n";
  key = TDomainKey{};
  return probe::Written(text);
}

// dkim-outgoing: signs the context's message file as the queue does;
// "1 NEWFILE" or "0".
int DKIMOutgoingCommand(const std::vector<std::string>&) {
  std::string file = testsupport::PathText(Context().Get(TSMTPConnectionLayout::kMessageFile));
  if (!SignOutgoingMessageDKIM(file)) return PrintLine("0");
  Context().Set(TSMTPConnectionLayout::kMessageFile, testsupport::MessageFile(file));
  return PrintLine("1 " + file);
}

const ProbeCommand kDKIMCommands[] = {
    {"dkim-canon", 2, 2, "dkim-canon relaxed|simple|nofws header|body   the canonical form of standard input",
     DKIMCanonCommand},
    {"dkim-message", 3, -1,
     "dkim-message FILE HCANON BCANON [--names LIST] [--keep-dots] [--limit N]   the signed data of FILE; the h= "
     "names on standard error",
     DKIMMessageCommand},
    {"dkim-sign", 4, -1,
     "dkim-sign FILE SELECTOR DOMAIN KEYFILE [--canon N] [--alg N] [--names LIST] [--keep-dots] [--limit N]   "
     "the signed file's name (an empty line: nothing signed)",
     DKIMSignCommand},
    {"dkim-verify", 1, -1, "dkim-verify FILE [--keep-dots] [--header TEXT]   the verification code (0-10)",
     DKIMVerifyCommand},
    {"dkim-key", 2, 2, "dkim-key SELECTOR DOMAIN   the key record published for SELECTOR at DOMAIN", DKIMKeyCommand},
    {"domain-key", 1, 1, "domain-key FILE   ok=, active=, selector=, domain=, canon=, keylen= of a key file",
     DomainKeyCommand},
    {"dkim-outgoing", 0, 0, "dkim-outgoing   signs the context's message for its sender's domain: 1 NEWFILE or 0",
     DKIMOutgoingCommand},
};

}  // namespace
