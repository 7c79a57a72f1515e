// The GroupWare object: the BEEP route while connected, the groupware
// service pipe otherwise.
#include "mailer/GroupWareObject.h"

#include "core/PipeUnit.h"
#include "mailer/TolvaneCOM.h"
#include "platform/CodePage.h"

std::string TGroupWareCore::FunctionCall(const std::string& funcName, const std::string& param1,
                                         const std::string& param2, const std::string& param3,
                                         const std::string& param4) {
  std::string result;
  // The route follows the last Connect or Disconnect, not the socket's present state: a call that
  // fails over BEEP is not tried again over the pipe.
  const bool ok = connected_
                      ? CallGroupWareOverBEEP(session_, result, funcName, param1, param2, param3, param4)
                      : CallGroupWareServiceFunction(result, funcName, param1, param2, param3, param4);
  // Drops whatever a failed route left behind; a successful call with an empty answer looks the
  // same to the caller.
  if (!ok) result.clear();
  return result;
}

bool TGroupWareCore::Connect(const std::string& server, bool ssl) {
  // Opening closes an earlier session first and leaves it closed on failure, so a failed reconnect
  // sends later calls to the pipe. The false and the values after it mean no proxy.
  connected_ = OpenBEEPSession(server, kBEEPDefaultPort, session_, ssl, false, "", 0, "", "");
  return connected_;
}

bool TGroupWareCore::Disconnect() {
  // The destructor comes through here too, so this also runs on a session that was never opened.
  CloseBEEPSession(session_);
  connected_ = false;
  return true;
}

namespace {

using platform::Variant;

std::string GwAnsi(const Variant& v) { return platform::WideToAnsi(v.stringValue()); }

class TGroupWareObject final : public platform::AutoObject {
public:
  TGroupWareObject() : platform::AutoObject(kIGroupWareInfo) {}

protected:
  ~TGroupWareObject() override = default;

  void InvokeMember(const platform::MemberInfo& member, std::span<Variant> a, Variant& result) override {
    switch (member.slot) {
      case 7:
        result = Variant::String(platform::AnsiToWide(
            core_.FunctionCall(GwAnsi(a[0]), GwAnsi(a[1]), GwAnsi(a[2]), GwAnsi(a[3]), GwAnsi(a[4]))));
        break;
      case 8: result = Variant::Bool(core_.Connect(GwAnsi(a[0]), a[1].boolValue())); break;
      case 9: result = Variant::Bool(core_.Disconnect()); break;
      default: throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "Unknown member");
    }
  }

private:
  // Destroying it closes an open session, so the connection cannot outlive this object.
  TGroupWareCore core_;
};

}  // namespace

platform::AutoObject* CreateGroupWareObject() { return new TGroupWareObject(); }
