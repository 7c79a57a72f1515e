// The server settings record: one process-wide 31632-byte image of
// TServerSettings, its storage in settings.cfg, loading with defaults,
// saving, the record scrambler and the small record and list routines.
//
// Every access to the process-wide record goes through ServerSettings():
// readers take a shared lock for the copy of one field (or a whole
// snapshot), writers an exclusive one, so no reader ever sees a field half
// written or a record half reloaded, and concurrent sets of different fields
// all land.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/Record.h"

constexpr size_t kServerSettingsSize = 31632;
using TServerSettingsImage = std::array<uint8_t, kServerSettingsSize>;

class TServerSettings {
public:
  TServerSettings();

  // One field, read or written under the record's lock. F is a field
  // descriptor of platform/Record.h.
  template <typename F>
  auto Get(const F& field) const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return field.Get(platform::RecordView(image_));
  }
  template <typename F, typename V>
  bool Set(const F& field, const V& value) {
    std::unique_lock<std::shared_mutex> g(mu_);
    return field.Set(platform::RecordSpan(image_), value);
  }

  // Runs fn(const uint8_t* image) under the shared lock.
  template <typename Fn>
  auto Read(Fn&& fn) const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return fn(static_cast<const uint8_t*>(image_.data()));
  }
  // Runs fn(uint8_t* image) under the exclusive lock: a group of changes
  // that readers see all at once.
  template <typename Fn>
  auto Update(Fn&& fn) {
    std::unique_lock<std::shared_mutex> g(mu_);
    return fn(static_cast<uint8_t*>(image_.data()));
  }

  TServerSettingsImage Snapshot() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return image_;
  }
  // Replaces `length` bytes from `offset` (clipped to the record).
  void Replace(const uint8_t* data, size_t length, size_t offset = 0);

private:
  mutable std::shared_mutex mu_;
  TServerSettingsImage image_;
};

// The process-wide record.
TServerSettings& ServerSettings();
