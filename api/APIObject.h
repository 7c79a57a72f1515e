// The server object TAPIObject (IAPIObject, coclass APIObject, ProgID
// TolvaneServer.APIObject): server-wide administration for scripts. It
// initialises the library, reads and writes configuration settings by
// property name, saves, backs up and restores the configuration, lists,
// opens, creates, renames, deletes and promotes domains, pokes the running
// services, creates and drops database tables and reaches the server tools
// (quarantine, greylisting, statistics, migration, files, message content,
// encodings, the SyncML cipher).
//
// Bound to a token object, each member with a remote name forwards its call
// to the remote server (see api/AutomationFrame.h); binding replaces the
// process's settings record with the remote server's until a local load.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "api/AutomationFrame.h"
#include "platform/Automation.h"

inline constexpr const char* kAPIObjectProgId = "TolvaneServer.APIObject";
inline constexpr const char* kDomainObjectProgId = "TolvaneServer.DomainObject";
inline constexpr const char* kScheduleObjectProgId = "TolvaneServer.ScheduleObject";

// IAPIObject: 69 members, slots 7 to 75.
extern const platform::InterfaceInfo kIAPIObjectInfo;
// Coclass APIObject, "API Object " (with its trailing blank).
extern const platform::ClassInfo kAPIObjectClassInfo;
// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateAPIObject();

// The SyncML data cipher (CryptData): only alg "SYNCML-DES" (exact case);
// single DES in ECB mode keyed by the first 8 bytes of the MD5 of key (8-bit
// text). Encoding pads data with n characters of code n (1 to 8) to whole
// blocks and answers the Base64 text; decoding answers the text with that
// padding removed. Any failure (other alg, bad Base64, a length that is no
// multiple of 8) gives an empty text; nothing throws.
platform::WideString CryptSyncMLData(std::u16string_view alg, std::u16string_view key, std::u16string_view data,
                                     bool encode);

// Tests: run between GetDomainList's count and its read of the list (a
// list that grows meanwhile); nullptr removes it.
void SetDomainListReadHookForTest(std::function<void()> hook);

class TAPIObject final : public TAdminObject {
public:
  TAPIObject();

  // The whole-record property of the configuration, read locally (the push
  // of a bound Save): the settings record's text form.
  platform::Variant LocalGetProperty(const platform::Variant& command);

protected:
  ~TAPIObject() override;
  void InvokeMember(const platform::MemberInfo& member, std::span<platform::Variant> args,
                    platform::Variant& result) override;
};
