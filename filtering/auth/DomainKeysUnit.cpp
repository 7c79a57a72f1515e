// Domain signing keys and the signing of outgoing mail.
#include "filtering/auth/DomainKeysUnit.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DomainUnit.h"
#include "core/MessageFileWriter.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "filtering/auth/DKIMTagList.h"
#include "filtering/auth/DomainKeys.h"
#include "foundation/AddressSyntax.h"
#include "foundation/FileUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"

namespace {

constexpr const char* kDomainKeyFile = "domainkey.dat";

// The temporary folder (a configuration setting), where the signed working
// copy is written.
constexpr int32_t kDomainKeyTempFolder = 22;

std::string DomainKeyShort(std::string text) {
  if (text.size() > TDomainKey::kTextMax) text.resize(TDomainKey::kTextMax);
  return text;
}

bool HookSignOutgoingMessageDKIM(std::string& messageFile) { return SignOutgoingMessageDKIM(messageFile); }

void InstallDomainKeyHooks(TNeighbourHooks& hooks) { hooks.SignOutgoingMessageDKIM = HookSignOutgoingMessageDKIM; }

const bool kDomainKeyHooksInstalled = AddNeighbourHooksInstaller(InstallDomainKeyHooks);

}  // namespace

bool LoadDomainKey(const std::string& fileName, TDomainKey& key) {
  key = TDomainKey{};
  std::vector<std::string> lines;
  if (!TryLoadFileLines(fileName, lines)) return false;
  lines.resize(std::max<size_t>(lines.size(), 5));
  key.active = uint8_t(TextToInteger(Trim(lines[0])));
  key.selector = DomainKeyShort(lines[1]);
  key.signingDomain = DomainKeyShort(lines[2]);
  key.canonicalization = uint8_t(TextToInteger(Trim(lines[3])));
  key.privateKey = lines[4];
  return true;
}

bool SignOutgoingMessageDKIM(std::string& messageFile) {
  // The message is read once; its fields and the signature come from these
  // bytes.
  std::string message;
  if (!TryLoadFileToString(messageFile, message)) return false;
  const auto field = [&](std::string_view name) {
    bool found = false;
    return ReadHeaderFieldOfMessage(message, name, found, hfmFirst);
  };
  // The domain of the sender a verifier reads (the same reader as
  // verification): a local address in a comment signs nothing.
  std::string sender = field("Sender:");
  if (Trim(sender).empty()) sender = field("From:");
  const std::string identity = ParseSenderIdentity(sender);
  if (identity.empty()) return false;
  const std::string domain = LowerCase(identity.substr(identity.rfind('@') + 1));
  if (!IsLocalDomain(domain)) return false;

  TDomainKey key;
  if (!LoadDomainKey(GetConfigDir() + domain + "\\" + kDomainKeyFile, key) || key.active == 0) return false;

  // The signature of this selector already on the message is removed in a
  // copy; the original stays until the signed copy exists, so a failure
  // leaves the message as it came.
  std::string source = messageFile;
  // Its selector is read by the verifier's parser of signature fields: a
  // field that parser does not read is not this signer's and stays.
  bool found = false;
  const std::string all = ReadHeaderFieldOfMessage(message, "DKIM-Signature:", found, hfmAllRaw);
  const std::vector<std::string_view> existing = RawHeaderOccurrences(all);
  const std::optional<TDKIMSignatureField> old =
      existing.empty() ? std::nullopt : TDKIMSignatureField::Parse(existing.front());
  const bool replace = old && old->Tags().Has("s") && old->Tags().Value("s") == key.selector;
  if (replace && !NeighbourHooks().RemoveMessageHeader(source, "DKIM-Signature: ", false, false)) return false;

  // The signed message is written as a working copy in the temporary folder
  // (named after a fresh name there, never beside the message), from which
  // the message file writer makes the new message file.
  const std::string folder = ConfigText(kDomainKeyTempFolder);
  const std::string scratch = MakeUniqueFileName(folder, ".tmp", true);
  std::string stripped;
  const bool read = !scratch.empty() && (!replace || TryLoadFileToString(source, stripped));
  std::string signedFile;
  const std::string signingDomain = key.signingDomain.empty() ? domain : key.signingDomain;
  if (read)
    // not into a queue: a working copy in the temporary folder
    BuildDKIMSignatureOfMessage(scratch, replace ? stripped : message, key.selector, signingDomain, signedFile, true,
                                {}, -1, key.canonicalization, kDKIMRSASHA1, key.privateKey);
  key = TDomainKey{};
  if (source != messageFile) DeleteFileByName(source, false);  // the copy without the old signature
  if (signedFile.empty()) return false;
  // The signed copy takes the message's place: a queue entry's message,
  // which its claim holds, under its own name.
  return TMessageFileWriter::TakeEditedCopy(signedFile, messageFile, folder, true);
}
