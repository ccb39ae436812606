#pragma once

// The input formats of the three fuzz targets, shared by the targets (which decode them) and the
// seed generator (which encodes them). All are plain byte streams, so any input is valid and the
// fuzzer's mutations stay meaningful.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/Result.h"
#include "module/ParameterIds.h"
#include "motion/ProcessImage.h"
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

// fuzz_lifecycle: a run of operations, each [op u8] followed by the op's fields, all
// little-endian; op is taken modulo LifecycleOp::kCount. At most kMaxLifecycleOperations per
// input. A "parameter" is [pid u8][length u8][length bytes]: bits 0-2 of pid pick from
// kLifecyclePids, bit 7 asks for group 1.
//
//   kChangeState     target u8 (modulo 4: INIT, PREOP, SAFEOP, OP), flags u8 (kStateNoServer,
//                    kStateWithList); with a list: count u8 (modulo kMaxListEntries + 1), then
//                    that many parameters, which become the initial parameter list
//   kTryHoldOp, kHoldOp, kReleaseOpHold, kUnmapImage   no fields
//   kMapImage        area u8, offset u16, size u16; through IImageAccess
//   kSetParameter    a parameter, written with SetObjPara
//   kReadParameter   pid u8 (as a parameter's), capacity u8
//   kWriteInputs     field u8: bits 0-1 pick what follows, bit 2 (kInputsMapped) writes through
//                    the pointer of a held mapping of area 0 that covers the bytes, if any, and
//                    through SetObjPara with an area PID otherwise
//                      kInputsStatus, kInputsPending   value u8
//                      kInputsText                     first u8, length u16 (masked with
//                                                      kInputsLengthMask), bytes from
//                                                      messageText[first] on
//                      kInputsBytes                    offset u16, length u16 (masked), bytes
//                    bytes beyond the inputs area are cut off
//   kDatagram        flags u8: bit 0 (kDatagramQueued) queues it on the UDP service for the next
//                    cycle's poll instead of handing it to the registered receiver at once (with
//                    none registered it is queued anyway); bits 1-2 pick what follows
//                      kDatagramRaw         length u16, bytes
//                      kDatagramData        sequence u32, frames u8 (masked with
//                                           kDataFramesMask), values u8 (modulo kDataValuesLimit),
//                                           encoding u8 (modulo 4; 3 is unknown), limit set u8,
//                                           pattern u8; encoded with the core's codec
//                      kDatagramParameters  kind u8 (modulo 3: PAR, PA2, PA3), records u8 (modulo
//                                           kAxisCount + 2), pattern u8; encoded likewise
//   kCycles          count u8 (modulo kMaxCyclesPerOp, plus 1), advance u8: the task's clock moves
//                    on by advance x 100 us before each cycle, which the cyclic caller runs
//   kFailCall        which u8 (modulo FailTarget::kCount), n u8: bits 0-2 + 1 make the n-th call
//                    from now fail, bits 3-4 pick the code from kFailCodes

enum class LifecycleOp : uint8_t {
  kChangeState,
  kTryHoldOp,
  kHoldOp,
  kReleaseOpHold,
  kMapImage,
  kUnmapImage,
  kSetParameter,
  kReadParameter,
  kWriteInputs,
  kDatagram,
  kCycles,
  kFailCall,
  kCount,
};

/// The host call or service a kFailCall programs to fail.
enum class FailTarget : uint8_t {
  kRegisterReceiver,
  kAttachCyclicModule,
  kResolveObjectInterface,
  kSendDatagram,
  kRegisterObject,
  kUnregisterObject,
  kPollReceived,
  kAllocation,
  kCount,
};

/// Operations one input takes at most.
constexpr size_t kMaxLifecycleOperations = 128;
/// Entries of an initial parameter list at most.
constexpr uint8_t kMaxListEntries = 4;
/// Cycles of one kCycles at most.
constexpr uint8_t kMaxCyclesPerOp = 8;
/// Bytes of an inputs write are at most this: the whole area.
constexpr uint16_t kInputsLengthMask = 0x03FF;
/// Frames of an encoded data message are at most this many: several messages per input, fast.
constexpr uint8_t kDataFramesMask = 0x3F;
/// Values of an encoded frame are fewer than this: past the 75 the module keeps.
constexpr uint8_t kDataValuesLimit = 81;

/// The PIDs a parameter's pid byte picks: the named ones, the read-only diagnostics, an unknown
/// PID whose write is ignored, one that is refused, and the status byte of the inputs.
constexpr uint32_t kLifecyclePids[8] = {
    PID_TraceLevel,        PID_CallerOid,
    PID_UdpProtOid,        PID_LinkParameters,
    PID_StreamDiagnostics, kPidIgnoredWriteFlag | 0x1u,
    0x00000003u,           kPidAreaFlag | kInputsArea << 24 | offsetof(ModuleInputs, statusValue),
};
constexpr uint8_t kPidIndexMask = 0x07;
constexpr uint8_t kPidGroupOne = 0x80;
/// Indices into kLifecyclePids, for the seeds.
constexpr uint8_t kPidTraceLevel = 0;
constexpr uint8_t kPidCallerOid = 1;
constexpr uint8_t kPidUdpProtOid = 2;
constexpr uint8_t kPidLinkParameters = 3;
constexpr uint8_t kPidStatusValue = 7;

/// What a failing call answers, by bits 3-4 of kFailCall's n.
constexpr HRESULT kFailCodes[4] = {E_FAIL, kInvalidState, kInvalidObjectId, E_OUTOFMEMORY};

constexpr uint8_t kStateNoServer = 0x01;
constexpr uint8_t kStateWithList = 0x02;

constexpr uint8_t kInputsFieldMask = 0x03;
constexpr uint8_t kInputsStatus = 0;
constexpr uint8_t kInputsPending = 1;
constexpr uint8_t kInputsText = 2;
constexpr uint8_t kInputsBytes = 3;
constexpr uint8_t kInputsMapped = 0x04;

constexpr uint8_t kDatagramQueued = 0x01;
constexpr int kDatagramKindShift = 1;
constexpr uint8_t kDatagramKindMask = 0x03;
constexpr uint8_t kDatagramRaw = 0;
constexpr uint8_t kDatagramData = 1;
constexpr uint8_t kDatagramParameters = 2;

/// Builds a fuzz_lifecycle input.
class LifecycleOps {
 public:
  /// One parameter: `pid` an index into kLifecyclePids, with kPidGroupOne or not.
  struct Parameter {
    uint8_t pid;
    std::vector<uint8_t> data;
  };

  /// `state` 0-3: INIT, PREOP, SAFEOP, OP.
  LifecycleOps& ChangeState(uint8_t state, uint8_t flags = 0,
                            const std::vector<Parameter>& list = {}) {
    Op(LifecycleOp::kChangeState)
        .U8(state)
        .U8(static_cast<uint8_t>(flags | (list.empty() ? 0 : kStateWithList)));
    if (!list.empty()) {
      w.U8(static_cast<uint8_t>(list.size()));
      for (const Parameter& p : list) Write(p);
    }
    return *this;
  }
  LifecycleOps& TryHoldOp() { return Bare(LifecycleOp::kTryHoldOp); }
  LifecycleOps& HoldOp() { return Bare(LifecycleOp::kHoldOp); }
  LifecycleOps& ReleaseOpHold() { return Bare(LifecycleOp::kReleaseOpHold); }
  LifecycleOps& UnmapImage() { return Bare(LifecycleOp::kUnmapImage); }
  LifecycleOps& MapImage(uint8_t area, uint16_t offset, uint16_t size) {
    Op(LifecycleOp::kMapImage).U8(area).U16(offset).U16(size);
    return *this;
  }
  LifecycleOps& Set(const Parameter& p) {
    Op(LifecycleOp::kSetParameter);
    Write(p);
    return *this;
  }
  LifecycleOps& Read(uint8_t pid, uint8_t capacity) {
    Op(LifecycleOp::kReadParameter).U8(pid).U8(capacity);
    return *this;
  }
  LifecycleOps& Status(uint8_t value, uint8_t via = 0) {
    Op(LifecycleOp::kWriteInputs).U8(kInputsStatus | via).U8(value);
    return *this;
  }
  LifecycleOps& Pending(uint8_t value, uint8_t via = 0) {
    Op(LifecycleOp::kWriteInputs).U8(kInputsPending | via).U8(value);
    return *this;
  }
  LifecycleOps& Text(uint8_t first, const std::vector<uint8_t>& bytes, uint8_t via = 0) {
    Op(LifecycleOp::kWriteInputs).U8(kInputsText | via).U8(first);
    w.U16(static_cast<uint16_t>(bytes.size())).Raw(bytes.data(), bytes.size());
    return *this;
  }
  LifecycleOps& Datagram(const std::vector<uint8_t>& bytes, uint8_t flags = 0) {
    Op(LifecycleOp::kDatagram).U8(flags).U16(static_cast<uint16_t>(bytes.size()));
    w.Raw(bytes.data(), bytes.size());
    return *this;
  }
  LifecycleOps& DataMessage(int32_t sequence, uint8_t frames, uint8_t values, uint8_t encoding,
                            uint8_t pattern = 0, uint8_t flags = 0) {
    Op(LifecycleOp::kDatagram)
        .U8(static_cast<uint8_t>(flags | kDatagramData << kDatagramKindShift));
    w.I32(sequence).U8(frames).U8(values).U8(encoding).U8(0).U8(pattern);
    return *this;
  }
  /// `kind` 0-2: PAR, PA2, PA3.
  LifecycleOps& ParameterMessage(uint8_t kind, uint8_t records, uint8_t pattern = 0,
                                 uint8_t flags = 0) {
    Op(LifecycleOp::kDatagram)
        .U8(static_cast<uint8_t>(flags | kDatagramParameters << kDatagramKindShift));
    w.U8(kind).U8(records).U8(pattern);
    return *this;
  }
  /// `count` 1 to kMaxCyclesPerOp cycles, the clock `advance` x 100 us on before each.
  LifecycleOps& Cycles(uint8_t count, uint8_t advance = 10) {
    Op(LifecycleOp::kCycles).U8(static_cast<uint8_t>(count - 1)).U8(advance);
    return *this;
  }
  /// The `n`-th call (1-8) of `target` from now fails with kFailCodes[code].
  LifecycleOps& FailCall(FailTarget target, uint8_t n = 1, uint8_t code = 0) {
    Op(LifecycleOp::kFailCall).U8(static_cast<uint8_t>(target));
    w.U8(static_cast<uint8_t>((n - 1) | code << 3));
    return *this;
  }

  const std::vector<uint8_t>& Bytes() const { return w.bytes; }

 private:
  testing::ByteWriter& Op(LifecycleOp op) { return w.U8(static_cast<uint8_t>(op)); }
  LifecycleOps& Bare(LifecycleOp op) {
    Op(op);
    return *this;
  }
  void Write(const Parameter& p) {
    w.U8(p.pid).U8(static_cast<uint8_t>(p.data.size())).Raw(p.data.data(), p.data.size());
  }

  testing::ByteWriter w;
};

}  // namespace velmorant::fuzz
