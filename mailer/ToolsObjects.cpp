// ChallengeResponse and Tools: each maps its one member onto a routine of
// the layers below (the SMTP service's named request, ShellExecuteFile).
#include "mailer/ToolsObjects.h"

#include <string>

#include "core/PipeUnit.h"
#include "foundation/SystemUnit.h"
#include "mailer/TolvaneCOM.h"
#include "platform/CodePage.h"

namespace {

using platform::MemberInfo;
using platform::Variant;

// Each object checks the slot, turns its wide string arguments into 8-bit text with ToolsAnsi,
// makes one call into a lower layer and stores the outcome in result. The objects keep no data
// between calls, and the argument positions they read are those of the member tables in
// mailer/TolvaneCOM.cpp.
std::string ToolsAnsi(const Variant& v) { return platform::WideToAnsi(v.stringValue()); }

class TChallengeResponseObject final : public platform::AutoObject {
public:
  TChallengeResponseObject() : platform::AutoObject(kIChallengeResponseInfo) {}

protected:
  // Protected, so outside code can neither delete the object through this type nor place it on the
  // stack.
  ~TChallengeResponseObject() override = default;

  void InvokeMember(const MemberInfo& member, std::span<Variant> a, Variant& result) override {
    if (member.slot != 7) throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "Unknown member");
    // FunctionCall: three parameters and an empty fourth.
    std::string reply;
    // On failure any text already in reply is dropped, so the caller gets an empty string and
    // cannot tell it from a successful empty reply.
    if (!CallSMTPServiceFunction(reply, ToolsAnsi(a[0]), ToolsAnsi(a[1]), ToolsAnsi(a[2]), ToolsAnsi(a[3]), {}))
      reply.clear();
    result = Variant::String(platform::AnsiToWide(reply));
  }
};

class TToolsObject final : public platform::AutoObject {
public:
  TToolsObject() : platform::AutoObject(kIToolsInfo) {}

protected:
  ~TToolsObject() override = default;

  void InvokeMember(const MemberInfo& member, std::span<Variant> a, Variant& result) override {
    // Checked before any argument is read, since a[5] exists only for the six-parameter member in
    // slot 7.
    if (member.slot != 7) throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "Unknown member");
    // ExecuteFile(FHandle, Operation, FileName, Params, DefaultDir, ShowCmd).
    result = Variant::Int(ShellExecuteFile(a[0].intValue(), ToolsAnsi(a[1]), ToolsAnsi(a[2]), ToolsAnsi(a[3]),
                                           ToolsAnsi(a[4]), a[5].intValue()));
  }
};

}  // namespace

platform::AutoObject* CreateChallengeResponseObject() { return new TChallengeResponseObject(); }

platform::AutoObject* CreateToolsObject() { return new TToolsObject(); }
