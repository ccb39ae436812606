/*
 * Supplies the benchmarks with a cycle task, a module and ready-made datagrams. Each message is
 * built in the same order: size the buffer, write the header, then fill in one record per axis or
 * one set of values per frame. A finished data message can be sent again by overwriting its
 * sequence alone. Targets depend only on frame and axis, so messages built from consecutive frame
 * ranges join up without stored state.
 */
#include "bench/BenchSupport.h"

#include <cmath>

#include "host/LittleEndian.h"
#include "hostlink/DataMessage.h"
#include "hostlink/ParameterMessage.h"
#include "hostlink/WireCodec.h"

namespace velmorant::bench {

// Answers for kIidObjectBase alone. Any other id clears *out, so the caller keeps no stale
// pointer; success adds a reference.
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
  // No reference was taken if Create returned null.
  if (module != nullptr) module->Release();
}

// Call only on a handle that tests true.
void ModuleHandle::Deliver(const std::vector<uint8_t>& datagram) const {
  module->OnDatagram(0, 0, 0, static_cast<uint32_t>(datagram.size()), datagram.data());
}

std::vector<uint8_t> BuildParameterMessage(const BenchLimits& limits) {
  const HostDataBlock none = {};
  // The two identical triples are the two limit sets; the position values follow once.
  const AxisParamValues record = {limits.maxVelocity, limits.maxAcceleration, limits.correctionGain,
                                  limits.maxVelocity, limits.maxAcceleration, limits.correctionGain,
                                  limits.minPosition, limits.maxPosition,     limits.startPosition};
  std::vector<uint8_t> message(kFullParameterMessageSize);
  const auto capacity = static_cast<uint32_t>(message.size());
  EncodeParameterHeader(DatagramKind::kParameters, none.bytes, none.bytes, message.data(),
                        capacity);
  for (uint32_t axis = 0; axis < kAxisCount; ++axis) {
    EncodeAxisRecord(axis, record, message.data(), capacity);
  }
  return message;
}

std::vector<uint8_t> BuildDataMessage(int32_t sequence, uint8_t frameCount, uint8_t encoding,
                                      int64_t firstFrame) {
  const DataMessageHeader header = {sequence, 0, frameCount, kAxisCount, encoding};
  std::vector<uint8_t> message(DataMessageSize(header));
  const auto capacity = static_cast<uint32_t>(message.size());
  EncodeDataHeader(header, message.data(), capacity);
  for (uint32_t i = 0; i < frameCount; ++i) {
    double targets[kAxisCount];
    for (int axis = 0; axis < kAxisCount; ++axis) {
      // With an integer encoding, axis 1 in frame 0 is 5.1 * sin(0.37), about 1.84, and goes out
      // as 2.
      targets[axis] = SineTarget(firstFrame + i, axis);
      // Whole numbers only go out as integers.
      if (!EncodableValue(encoding, targets[axis])) targets[axis] = std::round(targets[axis]);
    }
    EncodeFrame(header, i, targets, message.data(), capacity, nullptr);
  }
  return message;
}

// Writes in place, leaving the frames untouched, so no re-encoding is needed.
void SetDataSequence(std::vector<uint8_t>& message, int32_t sequence) {
  StoreLittleEndian<int32_t>(message.data() + kSequenceOffset, sequence);
}

// The remainder is taken before dividing, so periods repeat exactly: frames 250 and 1250 both give
// cycle 0.25.
double SineTarget(int64_t frame, int axis) {
  constexpr double kTwoPi = 6.283185307179586;
  const double amplitude = 5.0 + 0.1 * axis;
  const double phase = 0.37 * axis;
  const double cycle = static_cast<double>(frame % kSinePeriodFrames) / kSinePeriodFrames;
  return amplitude * std::sin(kTwoPi * cycle + phase);
}

}  // namespace velmorant::bench
