#pragma once

#include <cstdint>

namespace velmorant {

/// UDP link settings, a LinkParameters block of 16 bytes.
constexpr uint32_t PID_LinkParameters = 0x00000001;
/// Object ID of the host's UdpProt object (u32); 0 = no UDP link.
constexpr uint32_t PID_UdpProtOid = 0x00000002;
/// The frame stream's counters, a StreamDiagnostics block of 40 bytes; read-only.
constexpr uint32_t PID_StreamDiagnostics = 0x00000010;
/// The frame applied last, its limit set and targets, an AppliedFrame block of 408 bytes;
/// read-only. The cycle keeps it only from the first read on; read it between cycles.
constexpr uint32_t PID_AppliedFrame = 0x00000011;
/// Object ID of the task's CyclicCaller (u32).
constexpr uint32_t PID_CallerOid = 0x03002060;
/// Trace level (i32): messages up to this level are written.
constexpr uint32_t PID_TraceLevel = 0x03002103;

/// Marks a PID that addresses a data area instead of a named parameter.
constexpr uint32_t kPidAreaFlag = 0x80000000u;
/// In an area PID: bits 0-23 number a single bit instead of a byte.
constexpr uint32_t kPidBitAccessFlag = 0x40000000u;
/// In a PID the module does not know: writing it succeeds with nothing done.
constexpr uint32_t kPidIgnoredWriteFlag = 0x00008000u;

/// AreaPointer flag: shorten a range that reaches past the area instead of refusing it.
constexpr uint32_t kAreaPointerTrim = 0x1u;

/// Where an area PID points.
struct AreaPidAddress {
  /// Data area index, bits 24-29.
  uint32_t area;
  /// Byte within the area.
  uint32_t byteOffset;
  /// Bit within that byte (0 = least significant); 0 for byte access.
  uint8_t bit;
  /// True when the PID addresses the single bit `bit` rather than bytes from `byteOffset`.
  bool bitAccess;
};

/// True for a PID that addresses a data area. Real-time safe.
constexpr bool IsAreaPid(uint32_t pid) { return (pid & kPidAreaFlag) != 0; }

/// The address of an area PID; meaningless for a named PID. Real-time safe.
constexpr AreaPidAddress DecodeAreaPid(uint32_t pid) {
  const uint32_t area = (pid >> 24) & 0x3Fu;
  const uint32_t number = pid & 0x00FFFFFFu;
  if ((pid & kPidBitAccessFlag) != 0) {
    return {area, number / 8, static_cast<uint8_t>(number % 8), true};
  }
  return {area, number, 0, false};
}

}  // namespace velmorant
