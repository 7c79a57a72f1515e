// Small text helpers that several core units share.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/StringUnit.h"

// s cut to at most n characters.
inline std::string CutTo(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// The first item of a ";" list, trimmed.
inline std::string FirstItem(std::string_view list) { return GetFieldByIndex(list, 0, ';'); }
