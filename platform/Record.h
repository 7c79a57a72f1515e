// Field helper for fixed-layout records.
//
// A record is a byte image (std::array<uint8_t, N>, a vector, any
// std::span<uint8_t>); its fields are read and written only through the
// descriptors below, never by casting pointers into the buffer. A descriptor
// is a constexpr value (offset plus kind and size):
//
//   constexpr ShortStringField kName{4, 95};     // length byte at 4, 95 bytes
//   constexpr Int32Field kQuota{100};
//   constexpr FlagField kHidden{104, 3};         // bit 3 of the byte at 104
//   static_assert(AllFitIn<1177, kName, kQuota, kHidden>);
//   static_assert(Follows<kName, kQuota>);       // kQuota starts right after kName
//   std::string name = kName.Get(rec);
//   kName.Set(rec, "example.com");
//
// Integers and doubles are little-endian at any offset (no alignment).
// Every access is bounds-checked at run time: a field that does not lie
// within the buffer reads as the neutral value (0, false, "") and is not
// written; TryGet and Set report that with false.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

using RecordView = std::span<const uint8_t>;
using RecordSpan = std::span<uint8_t>;

namespace record_detail {

constexpr bool InRange(size_t size, size_t offset, size_t width) {
  return offset <= size && width <= size - offset;
}

template <typename U>
constexpr U LoadLE(const uint8_t* p) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v |= U(p[i]) << (8 * i);
  return v;
}

template <typename U>
constexpr void StoreLE(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace record_detail

// A little-endian integer of the width of T (int8_t .. uint64_t).
template <typename T>
struct IntField {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using Unsigned = std::make_unsigned_t<T>;
  size_t offset;

  constexpr size_t Size() const { return sizeof(T); }
  bool Fits(RecordView rec) const { return record_detail::InRange(rec.size(), offset, Size()); }
  bool TryGet(RecordView rec, T& out) const {
    if (!Fits(rec)) return false;
    out = static_cast<T>(record_detail::LoadLE<Unsigned>(rec.data() + offset));
    return true;
  }
  T Get(RecordView rec) const {
    T v = 0;
    TryGet(rec, v);
    return v;
  }
  bool Set(RecordSpan rec, T value) const {
    if (!Fits(rec)) return false;
    record_detail::StoreLE<Unsigned>(rec.data() + offset, static_cast<Unsigned>(value));
    return true;
  }
};

using Int8Field = IntField<int8_t>;
using UInt8Field = IntField<uint8_t>;
using ByteField = IntField<uint8_t>;
using Int16Field = IntField<int16_t>;
using UInt16Field = IntField<uint16_t>;
using Int32Field = IntField<int32_t>;
using UInt32Field = IntField<uint32_t>;
using Int64Field = IntField<int64_t>;
using UInt64Field = IntField<uint64_t>;

// An 8-byte IEEE double, little-endian (day-count dates are stored so).
struct DoubleField {
  size_t offset;

  constexpr size_t Size() const { return 8; }
  bool Fits(RecordView rec) const { return record_detail::InRange(rec.size(), offset, Size()); }
  bool TryGet(RecordView rec, double& out) const {
    if (!Fits(rec)) return false;
    out = std::bit_cast<double>(record_detail::LoadLE<uint64_t>(rec.data() + offset));
    return true;
  }
  double Get(RecordView rec) const {
    double v = 0;
    TryGet(rec, v);
    return v;
  }
  bool Set(RecordSpan rec, double value) const {
    if (!Fits(rec)) return false;
    record_detail::StoreLE<uint64_t>(rec.data() + offset, std::bit_cast<uint64_t>(value));
    return true;
  }
};

// A one-byte Boolean: any non-zero byte reads true; writes 1 or 0.
struct BoolField {
  size_t offset;

  constexpr size_t Size() const { return 1; }
  bool Fits(RecordView rec) const { return record_detail::InRange(rec.size(), offset, Size()); }
  bool TryGet(RecordView rec, bool& out) const {
    if (!Fits(rec)) return false;
    out = rec[offset] != 0;
    return true;
  }
  bool Get(RecordView rec) const {
    bool v = false;
    TryGet(rec, v);
    return v;
  }
  bool Set(RecordSpan rec, bool value) const {
    if (!Fits(rec)) return false;
    rec[offset] = value ? 1 : 0;
    return true;
  }
};

// One bit (0 = lowest) of the byte at offset; the other bits are kept.
struct FlagField {
  size_t offset;
  unsigned bit;

  constexpr size_t Size() const { return 1; }
  constexpr bool Valid() const { return bit < 8; }
  bool Fits(RecordView rec) const {
    return Valid() && record_detail::InRange(rec.size(), offset, Size());
  }
  bool TryGet(RecordView rec, bool& out) const {
    if (!Fits(rec)) return false;
    out = (rec[offset] >> bit) & 1;
    return true;
  }
  bool Get(RecordView rec) const {
    bool v = false;
    TryGet(rec, v);
    return v;
  }
  bool Set(RecordSpan rec, bool value) const {
    if (!Fits(rec)) return false;
    uint8_t mask = uint8_t(1u << bit);
    rec[offset] = value ? uint8_t(rec[offset] | mask) : uint8_t(rec[offset] & ~mask);
    return true;
  }
};

// A short string: a length byte followed by capacity bytes (capacity
// 1..255). A length byte above the capacity reads as the capacity (the
// field never reads past its own bytes). Writers cut longer values to the
// capacity and zero the unused rest of the field.
struct ShortStringField {
  size_t offset;
  size_t capacity;

  constexpr size_t Size() const { return 1 + capacity; }
  constexpr bool Valid() const { return capacity >= 1 && capacity <= 255; }
  bool Fits(RecordView rec) const {
    return Valid() && record_detail::InRange(rec.size(), offset, Size());
  }
  bool TryGet(RecordView rec, std::string& out) const {
    if (!Fits(rec)) return false;
    size_t n = std::min<size_t>(rec[offset], capacity);
    out.assign(reinterpret_cast<const char*>(rec.data() + offset + 1), n);
    return true;
  }
  std::string Get(RecordView rec) const {
    std::string v;
    TryGet(rec, v);
    return v;
  }
  bool Set(RecordSpan rec, std::string_view value) const {
    if (!Fits(rec)) return false;
    size_t n = std::min(value.size(), capacity);
    rec[offset] = uint8_t(n);
    if (n) std::memcpy(rec.data() + offset + 1, value.data(), n);
    std::memset(rec.data() + offset + 1 + n, 0, capacity - n);
    return true;
  }
};

// A block of raw bytes (an embedded record, a reserved area).
struct BytesField {
  size_t offset;
  size_t size;

  constexpr size_t Size() const { return size; }
  bool Fits(RecordView rec) const { return record_detail::InRange(rec.size(), offset, Size()); }
  // The field's bytes, or an empty view when it does not fit.
  RecordView View(RecordView rec) const { return Fits(rec) ? rec.subspan(offset, size) : RecordView(); }
  RecordSpan Span(RecordSpan rec) const { return Fits(rec) ? rec.subspan(offset, size) : RecordSpan(); }
  // Copies value into the field; shorter values are zero-padded, longer
  // ones cut.
  bool Set(RecordSpan rec, RecordView value) const {
    if (!Fits(rec)) return false;
    size_t n = std::min(value.size(), size);
    if (n) std::memmove(rec.data() + offset, value.data(), n);
    std::memset(rec.data() + offset + n, 0, size - n);
    return true;
  }
};

// ---- compile-time layout checks

template <typename F>
constexpr bool FieldValid(const F& f) {
  if constexpr (requires { f.Valid(); }) return f.Valid();
  return true;
}

// The field is well-formed and lies within a record of recordSize bytes.
template <auto F, size_t RecordSize>
inline constexpr bool FitsIn = FieldValid(F) && record_detail::InRange(RecordSize, F.offset, F.Size());

template <size_t RecordSize, auto... Fs>
inline constexpr bool AllFitIn = (FitsIn<Fs, RecordSize> && ...);

// First byte after the field.
template <typename F>
constexpr size_t EndOf(const F& f) {
  return f.offset + f.Size();
}

// B starts right where A ends.
template <auto A, auto B>
inline constexpr bool Follows = EndOf(A) == B.offset;

// Each field starts where the one before ends.
template <auto First, auto... Rest>
constexpr bool Contiguous() {
  size_t end = EndOf(First);
  bool ok = true;
  ((ok = ok && Rest.offset == end, end = EndOf(Rest)), ...);
  return ok;
}

}  // namespace platform
