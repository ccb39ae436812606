#include "module/VelmorantInterfaceModule.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "host/LittleEndian.h"
#include "module/InitParameterList.h"
#include "module/ParameterIds.h"

// Parameter and data-area access by PID. The threads each operation may run on are said on its
// interface; none of them takes a lock or allocates.

namespace velmorant {

namespace {

constexpr size_t kInitListHeaderSize = 12;
constexpr size_t kInitListCountOffset = 4;
constexpr size_t kInitEntryHeadSize = 12;
// Bits 12-15 are where a failing entry's position goes; the rest identifies a device-messaging
// code.
constexpr uint32_t kDeviceMessagingCodeMask = 0x7FFFF000u;
constexpr uint32_t kDeviceMessagingCodeBits = 0x18110000u;
// Positions from 16 on do not fit in bits 12-15.
constexpr uint32_t kMaxMarkedEntries = 15;
// Marks the request as a write; what matters to AreaPointer is that the trim bit is clear.
constexpr uint32_t kAreaPointerWrite = 0x2u;

// Reads a 4-byte named parameter under its length rule.
template <typename Word>
HRESULT ReadWord(Word value, uint32_t& length, void* data) {
  static_assert(sizeof(Word) == 4, "named words are 4 bytes");
  if (length < 4) {
    length = 4;
    return kInvalidSize;
  }
  std::memcpy(data, &value, 4);
  length = 4;
  return S_OK;
}

// Writes a 4-byte named parameter, whose length must be exactly 4.
template <typename Word>
HRESULT WriteWord(std::atomic<Word>& value, uint32_t length, const void* data) {
  static_assert(sizeof(Word) == 4, "named words are 4 bytes");
  if (length != 4) return kInvalidSize;
  Word word;
  std::memcpy(&word, data, 4);
  value.store(word);
  return S_OK;
}

// An entry's data taken up to a multiple of 4, in a width that the largest length cannot wrap.
constexpr size_t PaddedLength(uint32_t length) {
  return (static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3);
}

static_assert(sizeof(size_t) > sizeof(uint32_t), "entry offsets are computed without wrap-around");

}  // namespace

uint8_t* CVelmorantInterfaceModule::AreaBytes(uint32_t area, uint32_t& size) {
  if (area == kInputsArea) {
    size = kInputsSize;
    return reinterpret_cast<uint8_t*>(&moduleInputs);
  }
  if (area == kOutputsArea) {
    size = kOutputsSize;
    return reinterpret_cast<uint8_t*>(&moduleOutputs);
  }
  return nullptr;
}

HRESULT ApplyInitParameterList(IModuleObject& target, IObjectServer* server,
                               const InitParameterList* list) {
  if (list == nullptr) return S_OK;
  const auto* bytes = reinterpret_cast<const uint8_t*>(list);
  const uint16_t count = LoadLittleEndian<uint16_t>(bytes + kInitListCountOffset);
  size_t offset = kInitListHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = bytes + offset;
    const uint32_t group = LoadLittleEndian<uint32_t>(entry);
    const uint32_t pid = LoadLittleEndian<uint32_t>(entry + 4);
    const uint32_t length = LoadLittleEndian<uint32_t>(entry + 8);
    const HRESULT hr = target.SetObjPara(pid, length, entry + kInitEntryHeadSize, group);
    if (Failed(hr)) {
      if (server != nullptr) {
        // Intended: the log shows the code as SetObjPara returned it, before the entry's position
        // goes into bits 12-15.
        server->LogFormatted(kLogClassParameterFailure,
                             "SetObjPara failed ('%s' OID 0x%08X) hr = 0x%08X, PID = 0x%08X, "
                             "LEN = %d",
                             target.ObjectNameValue(), target.ObjectIdValue(),
                             static_cast<uint32_t>(hr), pid, static_cast<int>(length));
      }
      const uint32_t code = static_cast<uint32_t>(hr);
      if ((code & kDeviceMessagingCodeMask) == kDeviceMessagingCodeBits && i < kMaxMarkedEntries) {
        return ToResult(code | (i + 1) << 12);
      }
      return hr;
    }
    offset += kInitEntryHeadSize + PaddedLength(length);
  }
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::ReadObjPara(uint32_t pid, uint32_t& length, void*& data,
                                               uint32_t group) {
  if (group != 0) return kInvalidIndexGroup;
  if (data == nullptr && length != 0) return E_POINTER;
  if (IsAreaPid(pid)) {
    const AreaPidAddress address = DecodeAreaPid(pid);
    void* source = nullptr;
    const HRESULT hr =
        AreaPointer(address.area, address.byteOffset, &length, &source, kAreaPointerTrim);
    if (Failed(hr)) return hr;
    if (address.bitAccess) {
      const uint8_t byte = *static_cast<const uint8_t*>(source);
      // Intended: a bit read writes one byte but reports the length AreaPointer left, which may be
      // more.
      *static_cast<uint8_t*>(data) = static_cast<uint8_t>((byte >> address.bit) & 1u);
    } else {
      std::memcpy(data, source, length);
    }
    return S_OK;
  }
  switch (pid) {
    case PID_TraceLevel:
      return ReadWord(traceLevel.load(), length, data);
    case PID_CallerOid:
      return ReadWord(callerObjectId.load(), length, data);
    case PID_UdpProtOid:
      return ReadWord(udpProtObjectId.load(), length, data);
    case PID_LinkParameters: {
      if (length < sizeof(LinkParameters)) {
        length = sizeof(LinkParameters);
        return kInvalidSize;
      }
      const LinkParameters link = linkParameters.Load();
      std::memcpy(data, &link, sizeof(LinkParameters));
      length = sizeof(LinkParameters);
      return S_OK;
    }
    case PID_StreamDiagnostics:
      if (length < sizeof(StreamDiagnostics)) {
        length = sizeof(StreamDiagnostics);
        return kInvalidSize;
      }
      std::memcpy(data, &streamDiagnostics, sizeof(StreamDiagnostics));
      length = sizeof(StreamDiagnostics);
      return S_OK;
    case PID_AppliedFrame:
      if (length < sizeof(AppliedFrame)) {
        length = sizeof(AppliedFrame);
        return kInvalidSize;
      }
      // Most hosts never ask; the cycle copies a frame's targets only for one that does.
      appliedFrameWanted.store(true, std::memory_order_relaxed);
      std::memcpy(data, &appliedFrame, sizeof(AppliedFrame));
      length = sizeof(AppliedFrame);
      return S_OK;
    default:
      return kInvalidIndexOffset;
  }
}

HRESULT CVelmorantInterfaceModule::SetObjPara(uint32_t pid, uint32_t length, const void* data,
                                              uint32_t group) {
  if (group != 0) return kInvalidIndexGroup;
  if (data == nullptr && length != 0) return E_POINTER;
  if (IsAreaPid(pid)) {
    const AreaPidAddress address = DecodeAreaPid(pid);
    uint32_t range = length;
    void* target = nullptr;
    const HRESULT hr =
        AreaPointer(address.area, address.byteOffset, &range, &target, kAreaPointerWrite);
    if (Failed(hr)) return hr;
    auto* byte = static_cast<uint8_t*>(target);
    if (address.bitAccess) {
      const auto mask = static_cast<uint8_t>(1u << address.bit);
      if (*static_cast<const uint8_t*>(data) != 0) {
        *byte = static_cast<uint8_t>(*byte | mask);
      } else {
        *byte = static_cast<uint8_t>(*byte & ~mask);
      }
    } else {
      std::memcpy(byte, data, length);
    }
    return S_OK;
  }
  switch (pid) {
    case PID_TraceLevel:
      return WriteWord(traceLevel, length, data);
    case PID_CallerOid:
      return WriteWord(callerObjectId, length, data);
    case PID_UdpProtOid:
      return WriteWord(udpProtObjectId, length, data);
    case PID_LinkParameters: {
      if (length != sizeof(LinkParameters)) return kInvalidSize;
      LinkParameters link;
      std::memcpy(&link, data, sizeof(link));
      linkParameters.Store(link);
      return S_OK;
    }
    case PID_StreamDiagnostics:
    case PID_AppliedFrame:
      return kAccessDenied;
    default:
      // Intended: an unknown PID with bit 15 set is accepted with nothing done (S_FALSE); reading
      // it still fails.
      return (pid & kPidIgnoredWriteFlag) != 0 ? S_FALSE : kInvalidIndexOffset;
  }
}

HRESULT CVelmorantInterfaceModule::ParameterPointer(uint32_t pid, uint32_t* length, void** out) {
  if (!IsAreaPid(pid)) return kInvalidIndexOffset;
  const AreaPidAddress address = DecodeAreaPid(pid);
  return AreaPointer(address.area, address.byteOffset, length, out, 0);
}

HRESULT CVelmorantInterfaceModule::AreaPointer(uint32_t area, uint32_t offset, uint32_t* length,
                                               void** out, uint32_t flags) {
  uint32_t size = 0;
  uint8_t* base = AreaBytes(area, size);
  if (base == nullptr) return kInvalidParameter;
  if (length == nullptr) return E_POINTER;
  if (*length == 0) {
    // Intended: a size query at the area's end answers 0 bytes; only an offset beyond it is
    // refused.
    if (out != nullptr || offset > size) return kInvalidParameter;
    *length = size - offset;
    return S_OK;
  }
  if (out == nullptr) return E_POINTER;
  if (offset >= size) return kInvalidData;
  // Compared against the room left, never as offset + length, which could wrap.
  if (*length > size - offset) {
    if ((flags & kAreaPointerTrim) == 0) return kInvalidSize;
    *length = size - offset;
  }
  *out = base + offset;
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::CheckParameterRange(uint32_t pid, uint32_t size) {
  uint32_t range = size;
  void* scratch = nullptr;
  return ParameterPointer(pid, &range, &scratch);
}

HRESULT CVelmorantInterfaceModule::WatchRead(uint32_t pid, uint32_t* length, void* buffer) {
  if (length == nullptr) return E_POINTER;
  return ReadObjPara(pid, *length, buffer, 0);
}

HRESULT CVelmorantInterfaceModule::WatchWrite(uint32_t pid, uint32_t length, const void* data) {
  return SetObjPara(pid, length, data, 0);
}

HRESULT CVelmorantInterfaceModule::ApplyInitParameterList(const InitParameterList* list) {
  return velmorant::ApplyInitParameterList(*this, server, list);
}

}  // namespace velmorant
