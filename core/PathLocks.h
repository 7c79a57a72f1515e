// One mutex per file name in use, so that the updates of one file made by
// the threads of this process take turns. Names are keyed with "/" as "\"
// and ASCII case folded (the file layer finds names case-insensitively); an
// entry lives while a thread holds or waits for it.
#pragma once
#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/StringUnit.h"
#include "platform/Mutex.h"

class TPathLocks {
  struct Entry {
    platform::Mutex mu;
    int users = 0;
  };

public:
  // Holds the mutex of name while it lives.
  class Guard {
  public:
    Guard(TPathLocks& table, const std::string& name) : table_(table), key_(Key(name)) {
      {
        std::lock_guard<platform::Mutex> g(table_.mu_);
        entry_ = &table_.entries_[key_];
        ++entry_->users;
      }
      entry_->mu.lock();
    }
    ~Guard() {
      entry_->mu.unlock();
      std::lock_guard<platform::Mutex> g(table_.mu_);
      if (--entry_->users == 0) table_.entries_.erase(key_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    TPathLocks& table_;
    std::string key_;
    Entry* entry_ = nullptr;
  };

private:
  static std::string Key(const std::string& name) {
    std::string key = UpperCase(name);
    std::replace(key.begin(), key.end(), '/', '\\');
    return key;
  }

  platform::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};
