// What the member tables and member actions of the administration objects
// (server, domain, account, remote-account, schedule, statistics) share: the
// short names of the tables' types and kinds, and the small conversions
// between automation values and the flat exports' arguments.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/AutomationFrame.h"
#include "api/apivariables.h"
#include "platform/Automation.h"
#include "platform/CodePage.h"

// Types and kinds as the member tables write them.
inline constexpr platform::VarType S = platform::VarType::String;
inline constexpr platform::VarType I = platform::VarType::Int32;
inline constexpr platform::VarType B = platform::VarType::Bool;
inline constexpr platform::VarType V = platform::VarType::Variant;
inline constexpr platform::VarType N = platform::VarType::Empty;  // no result
inline constexpr platform::MemberKind M = platform::MemberKind::Method;

// A string argument as 8-bit text (system code page).
inline std::string Ansi(const platform::Variant& v) { return platform::WideToAnsi(v.stringValue()); }
// 8-bit text as a string value (AnsiToVariant).
inline platform::Variant Wide(std::string_view ansi) { return AnsiToVariant(ansi); }
// Text cut to the 255 bytes of a short string.
inline std::string Cut255(std::string text) {
  if (text.size() > 255) text.resize(255);
  return text;
}
// A flat result as an automation Boolean (APISuccessVariant).
inline platform::Variant Success(int32_t result) { return APISuccessVariant(result); }

// The command of a property member: its text (cut to 255) and, when it
// converts, its integer value.
inline TAPICommand CommandOf(const platform::Variant& command) {
  TAPICommand c;
  c.text = Cut255(VariantToAnsi(command));
  int32_t n = 0;
  if (platform::VariantToInt32(command, n) == platform::S_OK) c.number = n;
  return c;
}
// The value type a property member's value is checked against.
inline TAPIValueType ValueTypeOf(const platform::Variant& value) {
  switch (value.type()) {
    case platform::VarType::Date: return TAPIValueType::Date;
    case platform::VarType::String: return TAPIValueType::String;
    default: return TAPIValueType::Other;
  }
}

// A late-bound call that must succeed: a failure becomes the member's error.
inline void Check(platform::HRESULT hr) {
  if (platform::FailedResult(hr)) throw platform::AutomationError(hr, platform::ErrorText());
}

// The 284-byte schedule value behind an object's Data handle; null when the
// object has no Data or it names no live schedule value.
inline std::shared_ptr<platform::ScheduleValue> ScheduleValueOf(platform::IDispatch* object) {
  if (!object) return nullptr;
  platform::Variant data;
  if (platform::FailedResult(platform::GetProperty(object, "Data", data))) return nullptr;
  int32_t handle = 0;
  if (platform::VariantToInt32(data, handle) != platform::S_OK) return nullptr;
  return platform::FindScheduleHandle(handle);
}
