// fuzz_parameters: arbitrary PIDs, lengths and buffers on the parameter and data-area operations
// of a module created through the class factory. Input format: fuzz/FuzzFormat.h.
//
// Caller buffers are exact-size heap blocks, so AddressSanitizer catches a read or write past
// them. The data areas live inside the module object, where it cannot see an overrun; instead
// each operation's effect on the object is checked byte by byte against what it may change: a
// successful write its target bytes, everything else nothing. Pointers handed out must lie
// inside their area. After the teardown every allocation has been freed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/FuzzFormat.h"
#include "fuzz/FuzzModule.h"
#include "host/ModuleInterfaces.h"
#include "hosting/ModuleLoader.h"
#include "module/ParameterIds.h"
#include "module/VelmorantInterfaceModule.h"
#include "motion/ProcessImage.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/FakeObjectServer.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant::fuzz {
namespace {

using testing::FakeMemory;

constexpr char kTarget[] = "fuzz_parameters";
// What a caller's buffer holds before a read, to tell the bytes a read wrote.
constexpr uint8_t kUnwritten = 0x5A;

void Require(bool holds, const char* rule) {
  if (!holds) Fail(kTarget, rule);
}

// A byte range of the module object that an operation may change; empty by default.
struct Allowed {
  size_t first = 0;
  size_t size = 0;
};

class ParameterRig {
 public:
  // The server only takes the driver's class factory: the module stays in INIT.
  ParameterRig() {
    CreateModule(kTarget, server, hosting::ModuleSettings{}, fuzz);
    primary = fuzz.loaded.object;
    module = fuzz.Module();
    image = fuzz.loaded.image;
    void* raw = nullptr;
    Require(primary->QueryInterface(kIidParameterWatch, &raw) == S_OK,
            "harness: no IParameterWatch");
    watch = static_cast<IParameterWatch*>(raw);
  }

  void TearDown() {
    watch->Release();
    Require(Unload(server, fuzz), "module still referenced after the teardown");
  }

  void Run(FuzzReader& input) {
    const auto op = static_cast<ParameterOp>(input.U8() % kOpCount);
    const uint8_t flags = input.U8();
    Snapshot();
    Allowed allowed;
    switch (op) {
      case kSet:
      case kWatchWrite:
        allowed = Write(op, flags, input);
        break;
      case kRead:
      case kWatchRead:
        allowed = Read(op, flags, input);
        break;
      case kAreaPointer:
        Pointer(flags, input);
        break;
      case kParameterPointer:
      case kWatchParameterPointer:
        PidPointer(op, flags, input);
        break;
      case kCheckParameterRange: {
        const uint32_t pid = input.U32();
        watch->CheckParameterRange(pid, input.U32());
        break;
      }
      case kAssignName:
        allowed = AssignName(flags, input);
        break;
      case kReadName:
        ReadName(flags, input);
        break;
      case kQueryImageSize: {
        uint32_t size = 0;
        const HRESULT hr =
            image->QueryImageSize(input.U32(), (flags & kFlagNullOut) != 0 ? nullptr : &size);
        Require(Failed(hr) || size == kInputsSize || size == kOutputsSize,
                "QueryImageSize reported a size that is no area's");
        break;
      }
      default:
        break;
    }
    CheckUnchangedBut(allowed);
  }

 private:
  // Offset of a member or area byte inside the module object.
  size_t OffsetOf(const void* member) const {
    return static_cast<size_t>(static_cast<const uint8_t*>(member) -
                               reinterpret_cast<const uint8_t*>(module));
  }

  // The bytes of area `area`, or null for an area the module does not have.
  const uint8_t* AreaBase(uint32_t area, uint32_t& size) const {
    if (area == kInputsArea) {
      size = kInputsSize;
      return reinterpret_cast<const uint8_t*>(&Probe(module).moduleInputs);
    }
    if (area == kOutputsArea) {
      size = kOutputsSize;
      return reinterpret_cast<const uint8_t*>(&Probe(module).moduleOutputs);
    }
    size = 0;
    return nullptr;
  }

  void Snapshot() { std::memcpy(before, static_cast<const void*>(module), sizeof(before)); }

  void CheckUnchangedBut(const Allowed& allowed) const {
    const auto* now = reinterpret_cast<const uint8_t*>(module);
    const size_t end = allowed.first + allowed.size;
    // memcmp first: a byte loop over the whole object per operation would dominate the run.
    if (std::memcmp(now, before, allowed.first) == 0 &&
        std::memcmp(now + end, before + end, sizeof(before) - end) == 0) {
      return;
    }
    for (size_t i = 0; i < sizeof(before); ++i) {
      if (now[i] != before[i] && (i < allowed.first || i >= end)) {
        std::fprintf(stderr, "%s: module byte %zu changed (allowed: %zu bytes from %zu)\n", kTarget,
                     i, allowed.size, allowed.first);
        break;
      }
    }
    Fail(kTarget, "an operation changed module bytes outside its target");
  }

  // What a successful write of `length` bytes to `pid` may change.
  Allowed WriteTarget(uint32_t pid, uint32_t length) const {
    if (IsAreaPid(pid)) {
      const AreaPidAddress address = DecodeAreaPid(pid);
      uint32_t size = 0;
      const uint8_t* base = AreaBase(address.area, size);
      Require(base != nullptr, "a write to an area the module does not have succeeded");
      Require(address.byteOffset < size, "a write past the end of an area succeeded");
      const uint32_t bytes = address.bitAccess ? 1 : length;
      Require(bytes <= size - address.byteOffset, "a write reaching past an area succeeded");
      return {OffsetOf(base + address.byteOffset), bytes};
    }
    switch (pid) {
      case PID_TraceLevel:
        return {OffsetOf(&Probe(module).traceLevel), 4};
      case PID_CallerOid:
        return {OffsetOf(&Probe(module).callerObjectId), 4};
      case PID_UdpProtOid:
        return {OffsetOf(&Probe(module).udpProtObjectId), 4};
      case PID_LinkParameters:
        return {OffsetOf(&Probe(module).linkParameters), sizeof(LinkParameters)};
      default:
        return {};
    }
  }

  Allowed Write(ParameterOp op, uint8_t flags, FuzzReader& input) {
    const uint32_t pid = input.U32();
    const uint32_t length = input.U16() & kLengthMask;
    std::unique_ptr<uint8_t[]> data(new uint8_t[length]);
    input.Copy(length, data.get());
    const void* given = (flags & kFlagNullData) != 0 ? nullptr : data.get();
    HRESULT hr;
    if (op == kSet) {
      const uint32_t group = (flags & kFlagNonzeroGroup) != 0 ? 1 : 0;
      hr = primary->SetObjPara(pid, length, given, group);
    } else {
      hr = watch->WatchWrite(pid, length, given);
    }
    // A failed write, or one the module ignores (S_FALSE), changes nothing.
    return hr == S_OK ? WriteTarget(pid, length) : Allowed{};
  }

  // What a read may change: only the applied frame's, which asks the cycle to keep it.
  Allowed Read(ParameterOp op, uint8_t flags, FuzzReader& input) {
    const uint32_t pid = input.U32();
    const uint32_t capacity = input.U16() & kLengthMask;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    std::memset(buffer.get(), kUnwritten, capacity);
    void* given = (flags & kFlagNullData) != 0 ? nullptr : buffer.get();
    uint32_t length = capacity;
    HRESULT hr;
    if (op == kRead) {
      const uint32_t group = (flags & kFlagNonzeroGroup) != 0 ? 1 : 0;
      hr = primary->ReadObjPara(pid, length, given, group);
      Require(given == ((flags & kFlagNullData) != 0 ? nullptr : buffer.get()),
              "ReadObjPara changed the caller's buffer reference");
    } else {
      hr = watch->WatchRead(pid, (flags & kFlagNullLength) != 0 ? nullptr : &length, given);
    }
    if (Failed(hr)) return {};
    const Allowed allowed = pid == PID_AppliedFrame
                                ? Allowed{OffsetOf(&Probe(module).appliedFrameWanted), 1}
                                : Allowed{};
    Require(length <= capacity, "a read reported more bytes than the caller's buffer holds");
    if (given == nullptr) return allowed;
    // Bit access produces one byte; everything else the reported length.
    const bool bitAccess = IsAreaPid(pid) && (pid & kPidBitAccessFlag) != 0;
    const uint32_t produced = bitAccess ? 1 : length;
    for (uint32_t i = produced; i < capacity; ++i) {
      Require(buffer[i] == kUnwritten, "a read wrote past the bytes it reported");
    }
    return allowed;
  }

  // A pointer handed out for area `area` with `length` bytes behind it.
  void CheckPointer(uint32_t area, const void* out, uint32_t length) const {
    uint32_t size = 0;
    const uint8_t* base = AreaBase(area, size);
    Require(base != nullptr, "a pointer into an area the module does not have");
    const auto* first = static_cast<const uint8_t*>(out);
    Require(first >= base && first < base + size, "a pointer outside its area");
    Require(length <= static_cast<size_t>(base + size - first),
            "a pointer whose length reaches past its area");
  }

  void Pointer(uint8_t flags, FuzzReader& input) {
    const uint32_t area = input.U32();
    const uint32_t offset = input.U32();
    const uint32_t requested = input.U32();
    uint32_t length = requested;
    void* out = nullptr;
    const HRESULT hr =
        primary->AreaPointer(area, offset, (flags & kFlagNullLength) != 0 ? nullptr : &length,
                             (flags & kFlagNullOut) != 0 ? nullptr : &out,
                             static_cast<uint32_t>(flags >> kFlagAreaPointerShift));
    if (Failed(hr)) return;
    Require(length <= requested || requested == 0, "AreaPointer lengthened the range");
    if (out != nullptr) {
      Require(length != 0, "AreaPointer handed out a pointer for no bytes");
      CheckPointer(area, out, length);
    } else {
      uint32_t size = 0;
      Require(AreaBase(area, size) != nullptr && length <= size,
              "a size query reported more room than the area has");
    }
  }

  void PidPointer(ParameterOp op, uint8_t flags, FuzzReader& input) {
    const uint32_t pid = input.U32();
    const uint32_t requested = input.U32();
    uint32_t length = requested;
    void* out = nullptr;
    uint32_t* lengthGiven = (flags & kFlagNullLength) != 0 ? nullptr : &length;
    void** outGiven = (flags & kFlagNullOut) != 0 ? nullptr : &out;
    const HRESULT hr = op == kParameterPointer
                           ? primary->ParameterPointer(pid, lengthGiven, outGiven)
                           : watch->ParameterPointer(pid, lengthGiven, outGiven);
    if (Failed(hr)) return;
    Require(IsAreaPid(pid), "ParameterPointer succeeded for a named PID");
    Require(length <= requested || requested == 0, "ParameterPointer lengthened the range");
    if (out != nullptr) CheckPointer(DecodeAreaPid(pid).area, out, length);
  }

  Allowed AssignName(uint8_t flags, FuzzReader& input) {
    const uint8_t length = input.U8();
    std::string name(length, '\0');
    input.Copy(length, reinterpret_cast<uint8_t*>(name.data()));
    primary->AssignObjectName((flags & kFlagNullData) != 0 ? nullptr : name.c_str());
    // The owned text is replaced: only the pointer to it changes in the object.
    return {OffsetOf(&Probe(module).objectName), sizeof(Probe(module).objectName)};
  }

  void ReadName(uint8_t flags, FuzzReader& input) {
    const uint32_t capacity = input.U16() & kLengthMask;
    std::unique_ptr<char[]> buffer(new char[capacity]);
    primary->ReadObjectName((flags & kFlagNullData) != 0 ? nullptr : buffer.get(), capacity);
  }

  testing::FakeObjectServer server;
  FuzzModule fuzz;
  IModuleObject* primary = nullptr;
  IParameterWatch* watch = nullptr;
  IImageAccess* image = nullptr;
  CVelmorantInterfaceModule* module = nullptr;
  uint8_t before[sizeof(CVelmorantInterfaceModule)];
};

void RunInput(const uint8_t* data, size_t size) {
  FakeMemory::Reset();
  ParameterRig rig;
  FuzzReader input(data, size);
  for (size_t i = 0; i < kMaxOperations && !input.AtEnd(); ++i) rig.Run(input);
  rig.TearDown();
  Require(FakeMemory::Allocations() == FakeMemory::Frees(), "memory left behind by the module");
}

}  // namespace
}  // namespace velmorant::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorant::fuzz::RunInput(data, size);
  return 0;
}
