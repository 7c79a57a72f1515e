// The IMMessage object: its fields, the configuration loaded at creation,
// the hand-off to the IM service, presence, the release of the database
// back end's binding by the last object holding it, and IIMMessage's member
// table with the dispatch of each slot.
#include "mailer/IMMessageObject.h"

#include <iterator>
#include <mutex>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/InstallKey.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "mailer/TolvaneCOM.h"
#include "platform/CodePage.h"
#include "platform/Mutex.h"
#include "platform/Registry.h"

namespace {

// The objects that hold the back end's binding, under its mutex.
platform::Mutex gImHoldersMu;
int gImHolders = 0;

// The installation folder the registry names, with one trailing "\"; empty
// when the value is missing, empty or not a string.
std::string ImRegistryInstallDir() {
  std::string value;
  if (platform::RegGetString(kInstallDirKey, kInstallDirValue, value) != platform::RegStatus::Ok) return {};
  return NormalizeDirPath(value, true, true);
}

// Creation's configuration steps: the folders of the installation, path.dat,
// then the settings with the domain list and the caches. True when the
// settings load ran to its end.
bool ImLoadConfiguration() {
  const std::string installDir = ImRegistryInstallDir();
  if (installDir.empty()) return false;
  // The folders and the load are one step for concurrent creations, in the
  // settings loader's own lock order.
  TGlobalLockGuard settingsLock(5);
  TGlobalLockGuard configLock(0);
  SetInstallDir(installDir);
  SetConfigDir(installDir + "config\\");
  // The folder with its separator: path.dat is a file inside it.
  LoadPathOverrides(installDir);
  return LoadServerSettings(false, false, true);
}

}  // namespace

TIMMessage::TIMMessage() {
  Reset();
  try {
    ready_ = ImLoadConfiguration();
    NoteBackEndUse();
  } catch (...) {
    // The object stays as far as it got: not ready unless the load ended.
  }
}

TIMMessage::~TIMMessage() {
  try {
    std::lock_guard<platform::Mutex> g(gImHoldersMu);
    if (!holdsBackEnd_) return;
    if (--gImHolders == 0 && DatabaseLibraryLoaded()) UnloadDatabaseLibrary();
  } catch (...) {
  }
}

void TIMMessage::NoteBackEndUse() {
  std::lock_guard<platform::Mutex> g(gImHoldersMu);
  if (holdsBackEnd_ || !DatabaseLibraryLoaded()) return;
  holdsBackEnd_ = true;
  ++gImHolders;
}

void TIMMessage::Reset() {
  body_.clear();
  subject_.clear();
  to_.clear();
  from_.clear();
  type_.clear();
  extraXml_.clear();
  tag_.clear();
  attributes_.clear();
}

bool TIMMessage::SendMessage() {
  if (!ready_) return false;
  const bool sent = SendInstantMessage(from_, to_, subject_, body_, type_, extraXml_, tag_, attributes_);
  NoteBackEndUse();
  return sent;
}

void TIMMessage::AddAttribute(const std::string& attribute, const std::string& value) {
  attributes_.push_back({attribute, value});
}

void TIMMessage::AddTag(const std::string& tag) { extraXml_ += tag; }

bool TIMMessage::IsOnline(const std::string& email) {
  if (!ready_) return false;
  TUserSettings account;
  std::string presencePath;
  int32_t presence = 0;
  const bool found = GetIMLastPresence(email, account.bytes, presencePath, presence);
  NoteBackEndUse();
  return found && presence != 0;
}

int IMMessageBackEndHolders() {
  std::lock_guard<platform::Mutex> g(gImHoldersMu);
  return gImHolders;
}

namespace {

using platform::MemberInfo;
using platform::Variant;

std::string ImAnsi(const Variant& v) { return platform::WideToAnsi(v.stringValue()); }
Variant ImText(std::string_view ansi) { return Variant::String(platform::AnsiToWide(ansi)); }

class TIMMessageObject final : public platform::AutoObject {
public:
  TIMMessageObject() : platform::AutoObject(kIIMMessageInfo) {}

protected:
  ~TIMMessageObject() override = default;

  void InvokeMember(const MemberInfo& member, std::span<Variant> a, Variant& result) override {
    TIMMessage& m = message_;
    switch (member.slot) {
      case 7: result = ImText(m.MessageBody()); break;
      case 8: m.SetMessageBody(ImAnsi(a[0])); break;
      case 9: result = ImText(m.MessageFrom()); break;
      case 10: m.SetMessageFrom(ImAnsi(a[0])); break;
      case 11: result = ImText(m.MessageSubject()); break;
      case 12: m.SetMessageSubject(ImAnsi(a[0])); break;
      case 13: result = ImText(m.MessageTo()); break;
      case 14: m.SetMessageTo(ImAnsi(a[0])); break;
      case 15: result = ImText(m.MessageType()); break;
      case 16: m.SetMessageType(ImAnsi(a[0])); break;
      case 17: result = ImText(m.MessageTag()); break;
      case 18: m.SetMessageTag(ImAnsi(a[0])); break;
      case 19: m.Reset(); break;
      case 20: result = Variant::Bool(m.SendMessage()); break;
      case 21: m.AddAttribute(ImAnsi(a[0]), ImAnsi(a[1])); break;
      case 22: m.AddTag(ImAnsi(a[0])); break;
      case 23: result = Variant::Bool(m.IsOnline(ImAnsi(a[0]))); break;
      default: throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "Unknown member");
    }
  }

private:
  TIMMessage message_;
};

}  // namespace

platform::AutoObject* CreateIMMessageObject() { return new TIMMessageObject(); }
