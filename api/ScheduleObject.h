// The schedule object TScheduleObject (IScheduleObject, coclass
// ScheduleObject) and the statistics object TStatisticsObject
// (IStatisticsObject, coclass StatisticsObject).
//
// The schedule object holds one 284-byte schedule value (TSchedule,
// api/ScheduleExports.h): a script adds, selects and deletes its entries and
// reads or writes the selected entry by property name. Its Data is the key of
// the value in the runtime's schedule-value table (never an address): the
// server and remote-account objects copy exactly 284 bytes through it. It has
// no remote mode.
//
// The statistics object asks a running service for its 152-byte statistics
// block, resets its counters, tells whether it runs, starts and stops it and
// lists its sessions, through the services' command sockets and the service
// manager (core/PipeUnit.h, core/ServicesFuncUnit.h). Bound to a token object
// every member but TokenHandle and GetProperties goes to the remote server.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "api/APIObject.h"
#include "api/AutomationFrame.h"
#include "api/ScheduleExports.h"
#include "platform/Automation.h"
#include "platform/Mutex.h"

inline constexpr const char* kStatisticsObjectProgId = "TolvaneServer.StatisticsObject";

// IScheduleObject: slots 7 to 16, all local.
extern const platform::InterfaceInfo kIScheduleObjectInfo;
// Coclass ScheduleObject, "Schedule Object".
extern const platform::ClassInfo kScheduleObjectClassInfo;
// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateScheduleObject();

// IStatisticsObject: slots 7 to 16 (also the default interface of the
// coclass ServiceObject, which has no class).
extern const platform::InterfaceInfo kIStatisticsObjectInfo;
// Coclass StatisticsObject, "Statistics Object".
extern const platform::ClassInfo kStatisticsObjectClassInfo;
platform::AutoObject* CreateStatisticsObject();

class TScheduleObject final : public platform::AutoObject {
public:
  TScheduleObject();

  // The key of the value in the schedule-value table (Data).
  int32_t DataHandle() const { return handle_; }
  TSchedule Value() const;
  int32_t LastErr() const;

  // The members' local actions (also used by tests through late binding).
  void Add();
  void Delete(int32_t index);
  void Select(int32_t index);
  int32_t Count() const;
  void SetCount(int32_t count);
  int32_t Selected() const;
  platform::Variant GetProperty(const platform::Variant& command);
  bool SetProperty(const platform::Variant& command, const platform::Variant& value);

protected:
  ~TScheduleObject() override;
  void InvokeMember(const platform::MemberInfo& member, std::span<platform::Variant> args,
                    platform::Variant& result) override;

private:
  // Selected index 0, value all zero.
  void Reset();

  mutable platform::Mutex mutex_;  // selected_, lastErr_ and every read-change-write of the value
  int32_t lastErr_ = 0;
  int32_t selected_ = 0;
  std::shared_ptr<platform::ScheduleValue> value_;
  int32_t handle_ = 0;
};

class TStatisticsObject final : public TAdminObject {
public:
  TStatisticsObject();

  // The block as the last Poll or Reset left it, and the service number
  // the last local member took.
  TServiceStatistics Block() const;
  int32_t Service() const;

  // The local actions of the members taking a service name.
  bool Poll(const platform::WideString& service);
  bool ResetCounters(const platform::WideString& service);
  bool IsRunning(const platform::WideString& service);
  bool Start(const platform::WideString& service);
  bool Stop(const platform::WideString& service);
  platform::WideString GetSessions(const platform::WideString& service, bool history);
  // Local GetProperty of the block (Empty for a negative read).
  platform::Variant LocalGetProperty(const platform::Variant& command);

protected:
  ~TStatisticsObject() override;
  void InvokeMember(const platform::MemberInfo& member, std::span<platform::Variant> args,
                    platform::Variant& result) override;

private:
  // The service number of a name, kept as the object's.
  int32_t TakeService(const platform::WideString& name);

  mutable platform::Mutex mutex_;  // block_ and service_
  TServiceStatistics block_{};
  uint8_t service_ = 0;
};

// Interface settled.
