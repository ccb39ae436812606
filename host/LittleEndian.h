#pragma once

#include <cstdint>
#include <cstring>

namespace velmorant {

/// Reads a little-endian T from `bytes`, at any alignment. Real-time safe.
template <typename T>
inline T LoadLittleEndian(const uint8_t* bytes) {
  static_assert(sizeof(T) <= 8, "scalar values only");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
#else
  uint8_t swapped[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) swapped[i] = bytes[sizeof(T) - 1 - i];
  T value;
  std::memcpy(&value, swapped, sizeof(T));
  return value;
#endif
}

/// Writes `value` little-endian to `bytes`, at any alignment. Real-time safe.
template <typename T>
inline void StoreLittleEndian(uint8_t* bytes, T value) {
  static_assert(sizeof(T) <= 8, "scalar values only");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(bytes, &value, sizeof(T));
#else
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = raw[sizeof(T) - 1 - i];
#endif
}

/// A T stored little-endian with byte alignment, so that structs of Packed fields have no padding
/// and every field sits at the offset that follows the previous one. Access goes through copies,
/// never through a misaligned T pointer.
template <typename T>
class Packed {
 public:
  T Get() const { return LoadLittleEndian<T>(bytes_); }
  void Set(T value) { StoreLittleEndian<T>(bytes_, value); }

  operator T() const { return Get(); }
  Packed& operator=(T value) {
    Set(value);
    return *this;
  }
  /// Adds with the wrap-around of T, as the counters of the process image do.
  Packed& operator+=(T delta) {
    Set(static_cast<T>(Get() + delta));
    return *this;
  }

 private:
  uint8_t bytes_[sizeof(T)];
};

}  // namespace velmorant
