#include "bench/BenchSupport.h"

#include <cmath>

#include "host/LittleEndian.h"
#include "hostlink/DataMessage.h"
#include "hostlink/ParameterMessage.h"
#include "tests/support/ByteWriter.h"

namespace velmorant::bench {

HRESULT BenchCycleTask::QueryInterface(const InterfaceId& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid != kIidObjectBase) {
    *out = nullptr;
    return kQueryInterfaceFailed;
  }
  *out = static_cast<IObjectBase*>(this);
  AddRef();
  return S_OK;
}

HRESULT BenchCycleTask::QueryCycleTime(uint32_t* cycleTimeNs) {
  if (cycleTimeNs == nullptr) return E_POINTER;
  *cycleTimeNs = kCycleTimeNs;
  return S_OK;
}

HRESULT BenchCycleTask::QueryCurrentTime(int64_t* time100ns) {
  if (time100ns == nullptr) return E_POINTER;
  *time100ns = 0;
  return S_OK;
}

ModuleHandle::ModuleHandle() : module(CVelmorantInterfaceModule::Create()) {
  if (module != nullptr) module->AddRef();
}

ModuleHandle::~ModuleHandle() {
  if (module != nullptr) module->Release();
}

void ModuleHandle::Deliver(const std::vector<uint8_t>& datagram) const {
  module->OnDatagram(0, 0, 0, static_cast<uint32_t>(datagram.size()), datagram.data());
}

std::vector<uint8_t> BuildParameterMessage(const BenchLimits& limits) {
  testing::ByteWriter writer;
  writer.Tag("!CP_PAR#").Fill(kParameterHeaderSize - kTagSize, 0);
  for (int axis = 0; axis < kAxisCount; ++axis) {
    for (int set = 0; set < 2; ++set) {
      writer.F64(limits.maxVelocity).F64(limits.maxAcceleration).F64(limits.correctionGain);
    }
    writer.F64(limits.minPosition).F64(limits.maxPosition).F64(limits.startPosition);
  }
  return writer.bytes;
}

std::vector<uint8_t> BuildDataMessage(int32_t sequence, uint8_t frameCount, uint8_t encoding,
                                      int64_t firstFrame) {
  testing::ByteWriter writer;
  writer.Tag("!CP_DAT#").I32(sequence).U16(0).U8(0).U8(frameCount).U8(kAxisCount).U8(encoding);
  for (int i = 0; i < frameCount; ++i) {
    writer.U32(0);
    for (int axis = 0; axis < kAxisCount; ++axis) {
      const double target = SineTarget(firstFrame + i, axis);
      switch (encoding) {
        case kEncodingBinary64:
          writer.F64(target);
          break;
        case kEncodingBinary32:
          writer.F32(static_cast<float>(target));
          break;
        default:
          writer.I16(static_cast<int16_t>(std::lround(target)));
          break;
      }
    }
  }
  return writer.bytes;
}

void SetDataSequence(std::vector<uint8_t>& message, int32_t sequence) {
  StoreLittleEndian<int32_t>(message.data() + 8, sequence);
}

double SineTarget(int64_t frame, int axis) {
  constexpr double kTwoPi = 6.283185307179586;
  const double amplitude = 5.0 + 0.1 * axis;
  const double phase = 0.37 * axis;
  const double cycle = static_cast<double>(frame % kSinePeriodFrames) / kSinePeriodFrames;
  return amplitude * std::sin(kTwoPi * cycle + phase);
}

}  // namespace velmorant::bench
