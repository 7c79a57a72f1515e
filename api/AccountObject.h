// The account object TAccountObject (IAccountObject, coclass AccountObject,
// ProgID TolvaneServer.AccountObject): one account of any type for scripts.
// It creates a new account or opens one by address, keeps a private copy of
// the account record, reads and writes it setting by setting under property
// names, saves or deletes it, authenticates a login (plain or by hash, with
// the login-time migration), checks a password against the policy, tells
// whether the account may use a service, lists the groups of a member and
// enumerates the accounts of a domain, optionally filtered by a query.
//
// Bound to a token object, each member with a remote name forwards its call
// to the remote server (see api/AutomationFrame.h) and works on a record
// copy fetched with "U_Backup" after a remote New, Open or FindNext.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "api/AutomationFrame.h"
#include "platform/Automation.h"

inline constexpr const char* kAccountObjectProgId = "TolvaneServer.AccountObject";

// IAccountObject: 23 members, slots 7 to 29.
extern const platform::InterfaceInfo kIAccountObjectInfo;
// Coclass AccountObject, "Account Object".
extern const platform::ClassInfo kAccountObjectClassInfo;
// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateAccountObject();

// The size of the account record copy (TUserSettings).
inline constexpr size_t kAccountObjectRecordSize = 2848;

class TAccountObject final : public TAdminObject {
public:
  TAccountObject();

  // The whole-record property of the account copy, read locally (the push of
  // a bound Save): the record's text form ("U_Backup").
  platform::Variant LocalGetProperty(const platform::Variant& command);

  // Tests: the state of the copy.
  bool IsNewForTest() const { return isNew_; }
  bool DefaultsAppliedForTest() const { return defaultsApplied_; }
  int32_t AccountIndexForTest() const { return accountIndex_; }
  int32_t EnumHandleForTest() const { return enumHandle_; }
  std::span<const uint8_t> RecordForTest() const { return record_; }

  // The members' bodies (api/AccountObject.cpp).
  struct Impl;
  friend struct Impl;

protected:
  ~TAccountObject() override;
  void InvokeMember(const platform::MemberInfo& member, std::span<platform::Variant> args,
                    platform::Variant& result) override;

private:
  uint8_t record_[kAccountObjectRecordSize] = {};
  bool isNew_ = true;
  std::string domain_;
  std::string peerAddress_;
  int32_t accountIndex_ = -1;
  int32_t enumHandle_ = 0;  // key of the account enumeration exports; 0: none
  bool defaultsApplied_ = false;
};

// Interface settled.
