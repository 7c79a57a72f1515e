// The GroupWare automation object (coclass GroupWare, interface IGroupWare,
// ProgID TolvaneCOM.GroupWare): calls a function of the server's groupware
// service by name, over a BEEP session while one is open (Connect), else
// through the local groupware service pipe.
#pragma once
#include <string>

#include "mailer/BEEPClient.h"
#include "platform/Automation.h"

// The object's state and members, without the automation layer. One thread
// at a time.
class TGroupWareCore {
public:
  TGroupWareCore() = default;
  ~TGroupWareCore() { Disconnect(); }
  TGroupWareCore(const TGroupWareCore&) = delete;
  TGroupWareCore& operator=(const TGroupWareCore&) = delete;

  // The answer text of the call; empty when it failed.
  std::string FunctionCall(const std::string& funcName, const std::string& param1, const std::string& param2,
                           const std::string& param3, const std::string& param4);
  // Opens a BEEP session on Server (port 5229 unless it names one), with
  // the TLS profile when ssl; the result is whether calls now use it.
  bool Connect(const std::string& server, bool ssl);
  // Closes the session; calls use the pipe again. Always true.
  bool Disconnect();
  bool Connected() const { return connected_; }

private:
  TBEEPSession session_;
  bool connected_ = false;
};

// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateGroupWareObject();
