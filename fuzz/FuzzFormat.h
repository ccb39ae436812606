#pragma once

// The input formats of the two fuzz targets, shared by the targets (which decode them) and the
// seed generator (which encodes them). Both are plain byte streams, so any input is valid and the
// fuzzer's mutations stay meaningful.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/ByteWriter.h"

namespace velmorant::fuzz {

/// Reads a fuzz input from the front; past its end every read yields zeros.
class FuzzReader {
 public:
  FuzzReader(const uint8_t* data, size_t size) : data(data), size(size) {}

  bool AtEnd() const { return position >= size; }
  size_t Remaining() const { return AtEnd() ? 0 : size - position; }

  uint8_t U8() { return AtEnd() ? 0 : data[position++]; }
  // Each byte is read in its own statement: the operands of | are not sequenced.
  uint16_t U16() {
    const uint8_t low = U8();
    const uint8_t high = U8();
    return static_cast<uint16_t>(low | high << 8);
  }
  uint32_t U32() {
    const uint16_t low = U16();
    const uint16_t high = U16();
    return low | static_cast<uint32_t>(high) << 16;
  }

  /// The next `count` bytes in place, or fewer at the end of the input; `taken` says how many.
  const uint8_t* Take(size_t count, size_t& taken) {
    taken = count < Remaining() ? count : Remaining();
    const uint8_t* first = data + position;
    position += taken;
    return first;
  }

  /// The next `count` bytes copied into `out`, zero-filled past the end of the input.
  void Copy(size_t count, uint8_t* out) {
    size_t taken = 0;
    const uint8_t* first = Take(count, taken);
    if (taken != 0) std::memcpy(out, first, taken);
    if (taken != count) std::memset(out + taken, 0, count - taken);
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;
};

/// Reports a broken rule and stops the process, so that libFuzzer records the input.
[[noreturn]] inline void Fail(const char* target, const char* rule) {
  std::fprintf(stderr, "%s: %s\n", target, rule);
  std::fflush(stderr);
  __builtin_trap();
}

// fuzz_datagram: a run of records, each [control u8][length u16 LE][length datagram bytes]; the
// last record takes what is left when its length runs past the end. Records beyond
// kMaxDatagrams are ignored.
//
// control, bit by bit:
//   0     ModuleInputs.bypassShaping for the cycles that follow
//   1     ModuleInputs.useActualPositions for the cycles that follow
//   2-3   RunCycle calls after the datagram, 0 to 3
//   4     0: handed to OnDatagram at once; 1: queued on the UDP service, which hands it over in
//         the next cycle's poll, as the runtime does. A record of length 0 with this bit takes
//         the module out of OP and back in instead.
//   5-7   n > 0: the n-th allocation from now on fails (a later record's plan replaces it)

/// Records one input takes at most; enough for 101 buffer-level evaluations in a row.
constexpr size_t kMaxDatagrams = 128;
/// Bytes before each datagram: control and length.
constexpr size_t kRecordHeadSize = 3;
/// The largest UDP payload over IPv4.
constexpr size_t kMaxDatagramSize = 65507;

constexpr uint8_t kControlBypassShaping = 0x01;
constexpr uint8_t kControlUseActualPositions = 0x02;
constexpr int kControlCyclesShift = 2;
constexpr uint8_t kControlCyclesMask = 0x03;
constexpr uint8_t kControlDeliverByPoll = 0x10;
constexpr int kControlFailShift = 5;
constexpr uint8_t kControlFailMask = 0x07;

/// A control byte: `cycles` (0-3) RunCycle calls, `flags` of the bits 0, 1 and 4, and the
/// `failAllocation`-th allocation failing (0 = none, at most 7).
constexpr uint8_t Control(int cycles, uint8_t flags = 0, int failAllocation = 0) {
  return static_cast<uint8_t>((cycles & kControlCyclesMask) << kControlCyclesShift | flags |
                              (failAllocation & kControlFailMask) << kControlFailShift);
}

/// Appends one datagram record.
inline void AppendDatagram(std::vector<uint8_t>& input, uint8_t control,
                           const std::vector<uint8_t>& datagram) {
  if (datagram.size() > 0xFFFF) {
    std::fprintf(stderr, "datagram of %zu bytes does not fit a record\n", datagram.size());
    std::abort();
  }
  testing::ByteWriter w;
  w.U8(control).U16(static_cast<uint16_t>(datagram.size())).Raw(datagram.data(), datagram.size());
  input.insert(input.end(), w.bytes.begin(), w.bytes.end());
}

// fuzz_parameters: a run of operations, each [op u8][flags u8] followed by the op's fields, all
// little-endian; op is taken modulo kOpCount. At most kMaxOperations per input.
//
//   kSet, kWatchWrite      pid u32, length u16 (masked with kLengthMask), then length data bytes
//   kRead, kWatchRead      pid u32, capacity u16 (masked)
//   kAreaPointer           area u32, offset u32, length u32; flags >> 4 go to AreaPointer
//   kParameterPointer,
//   kWatchParameterPointer pid u32, length u32
//   kCheckParameterRange   pid u32, size u32
//   kAssignName            length u8, then length bytes (the name ends at the first zero)
//   kReadName              capacity u16 (masked)
//   kQueryImageSize        area u32
//
// kSet, kRead, kAssignName, kReadName act on IModuleObject, the Watch ones on IParameterWatch.

enum ParameterOp : uint8_t {
  kSet,
  kRead,
  kWatchWrite,
  kWatchRead,
  kAreaPointer,
  kParameterPointer,
  kWatchParameterPointer,
  kCheckParameterRange,
  kAssignName,
  kReadName,
  kQueryImageSize,
  kOpCount,
};

/// Operations one input takes at most.
constexpr size_t kMaxOperations = 64;
/// Buffer sizes are at most this: well beyond the larger data area, small enough to be fast.
constexpr uint16_t kLengthMask = 0x0FFF;

constexpr uint8_t kFlagNonzeroGroup = 0x01;
constexpr uint8_t kFlagNullData = 0x02;
constexpr uint8_t kFlagNullLength = 0x04;
constexpr uint8_t kFlagNullOut = 0x08;
constexpr int kFlagAreaPointerShift = 4;

/// Builds a fuzz_parameters input.
class ParameterOps {
 public:
  ParameterOps& Set(uint32_t pid, const std::vector<uint8_t>& data, uint8_t flags = 0) {
    return Write(kSet, pid, data, flags);
  }
  ParameterOps& WatchWrite(uint32_t pid, const std::vector<uint8_t>& data, uint8_t flags = 0) {
    return Write(kWatchWrite, pid, data, flags);
  }
  ParameterOps& Read(uint32_t pid, uint16_t capacity, uint8_t flags = 0) {
    w.U8(kRead).U8(flags).U32(pid).U16(capacity);
    return *this;
  }
  ParameterOps& WatchRead(uint32_t pid, uint16_t capacity, uint8_t flags = 0) {
    w.U8(kWatchRead).U8(flags).U32(pid).U16(capacity);
    return *this;
  }
  ParameterOps& AreaPointer(uint32_t area, uint32_t offset, uint32_t length, uint8_t areaFlags,
                            uint8_t flags = 0) {
    w.U8(kAreaPointer).U8(static_cast<uint8_t>(flags | areaFlags << kFlagAreaPointerShift));
    w.U32(area).U32(offset).U32(length);
    return *this;
  }
  ParameterOps& ParameterPointer(uint32_t pid, uint32_t length, uint8_t flags = 0) {
    w.U8(kParameterPointer).U8(flags).U32(pid).U32(length);
    return *this;
  }
  ParameterOps& WatchParameterPointer(uint32_t pid, uint32_t length, uint8_t flags = 0) {
    w.U8(kWatchParameterPointer).U8(flags).U32(pid).U32(length);
    return *this;
  }
  ParameterOps& CheckParameterRange(uint32_t pid, uint32_t size) {
    w.U8(kCheckParameterRange).U8(0).U32(pid).U32(size);
    return *this;
  }
  ParameterOps& AssignName(const char* name, uint8_t flags = 0) {
    const size_t length = std::strlen(name);
    w.U8(kAssignName).U8(flags).U8(static_cast<uint8_t>(length)).Raw(name, length);
    return *this;
  }
  ParameterOps& ReadName(uint16_t capacity, uint8_t flags = 0) {
    w.U8(kReadName).U8(flags).U16(capacity);
    return *this;
  }
  ParameterOps& QueryImageSize(uint32_t area, uint8_t flags = 0) {
    w.U8(kQueryImageSize).U8(flags).U32(area);
    return *this;
  }

  const std::vector<uint8_t>& Bytes() const { return w.bytes; }

 private:
  ParameterOps& Write(ParameterOp op, uint32_t pid, const std::vector<uint8_t>& data,
                      uint8_t flags) {
    w.U8(op).U8(flags).U32(pid).U16(static_cast<uint16_t>(data.size()));
    w.Raw(data.data(), data.size());
    return *this;
  }

  testing::ByteWriter w;
};

}  // namespace velmorant::fuzz
