/*
 * Appends values to one growing byte vector, without padding between them. Appending calls return
 * the writer, so a datagram can be written as a chain in field order. Values wider than a byte go
 * through Little, which fixes their byte order, while Raw copies memory exactly as it stands.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmorant::testing {

/// Builds a datagram byte by byte, little-endian, the way the host application lays it out.
class ByteWriter {
 public:
  // A nine-element array fits an eight-character literal plus its terminator, which is not
  // written; a literal of another length does not compile.
  ByteWriter& Tag(const char (&tag)[9]) { return Raw(tag, 8); }
  ByteWriter& U8(uint8_t value) { return Raw(&value, 1); }
  ByteWriter& I16(int16_t value) { return Little(static_cast<uint16_t>(value)); }
  ByteWriter& U16(uint16_t value) { return Little(value); }
  ByteWriter& I32(int32_t value) { return Little(static_cast<uint32_t>(value)); }
  ByteWriter& U32(uint32_t value) { return Little(value); }
  ByteWriter& F32(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return Little(bits);
  }
  ByteWriter& F64(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return Little(bits);
  }
  /// `count` bytes of `value`.
  ByteWriter& Fill(size_t count, uint8_t value) {
    bytes.insert(bytes.end(), count, value);
    return *this;
  }
  ByteWriter& Raw(const void* data, size_t size) {
    const auto* first = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), first, first + size);
    return *this;
  }

  size_t Size() const { return bytes.size(); }
  // Valid only until the next append, which may reallocate the vector.
  const uint8_t* Data() const { return bytes.data(); }
  uint32_t Length() const { return static_cast<uint32_t>(bytes.size()); }

  std::vector<uint8_t> bytes;

 private:
  template <typename T>
  ByteWriter& Little(T value) {
    // Shifting puts the low byte first whatever the machine's own byte order: U16(0x1234) appends
    // 0x34, then 0x12.
    for (size_t i = 0; i < sizeof(T); ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
};

}  // namespace velmorant::testing
