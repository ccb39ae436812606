#include "kernel/vmtest/CycleRecords.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/LittleEndian.h"

namespace velmorant::vmtest {

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

bool Within(double value, double limit, double tolerance) {
  return std::isfinite(value) && std::fabs(value) <= limit * (1 + tolerance) + tolerance;
}

}  // namespace

size_t AppendCycleRecords(const uint8_t* bytes, size_t length, std::vector<CycleRecord>& records) {
  size_t offset = 0;
  for (; offset + kCycleRecordSize <= length; offset += kCycleRecordSize) {
    CycleRecord record;
    record.cycle = LoadLittleEndian<uint64_t>(bytes + offset);
    record.recordsLost = LoadLittleEndian<uint64_t>(bytes + offset + 8);
    std::memcpy(&record.outputs, bytes + offset + 16, kOutputsSize);
    records.push_back(record);
  }
  return length - offset;
}

void EncodeCycleRecord(const CycleRecord& record, uint8_t (&bytes)[kCycleRecordSize]) {
  StoreLittleEndian<uint64_t>(bytes, record.cycle);
  StoreLittleEndian<uint64_t>(bytes + 8, record.recordsLost);
  std::memcpy(bytes + 16, &record.outputs, kOutputsSize);
}

double TargetOf(int32_t sequence, int axis) {
  // Distinct on every axis and frame, within the position limits, and faster than the limits
  // allow, so that shaping has something to limit.
  const double t = sequence * 1e-3;
  return (300.0 + axis) * std::sin(2 * kPi * (0.5 + 0.05 * axis) * t);
}

Verdict CheckRecordOrder(const std::vector<CycleRecord>& records) {
  for (size_t i = 1; i < records.size(); ++i) {
    const CycleRecord& before = records[i - 1];
    const CycleRecord& now = records[i];
    if (now.cycle <= before.cycle || now.recordsLost < before.recordsLost ||
        now.cycle - before.cycle - 1 != now.recordsLost - before.recordsLost) {
      return {Format("record order: cycle %llu (lost %llu) follows cycle %llu (lost %llu)",
                     static_cast<unsigned long long>(now.cycle),
                     static_cast<unsigned long long>(now.recordsLost),
                     static_cast<unsigned long long>(before.cycle),
                     static_cast<unsigned long long>(before.recordsLost))};
    }
  }
  return {};
}

Verdict CheckBypass(const std::vector<CycleRecord>& records, int32_t firstSequence,
                    int32_t lastSequence) {
  size_t i = 0;
  while (i < records.size() && records[i].outputs.currentSequence.Get() != firstSequence) ++i;
  if (i == records.size()) return {Format("bypass: no cycle applied frame %d", firstSequence)};
  for (; i < records.size(); ++i) {
    const CycleRecord& record = records[i];
    const int32_t sequence = record.outputs.currentSequence;
    for (int axis = 0; axis < kAxisCount; ++axis) {
      const double position = record.outputs.positions[axis];
      if (position != TargetOf(sequence, axis)) {
        return {Format("bypass: cycle %llu frame %d axis %d position %.17g, target %.17g",
                       static_cast<unsigned long long>(record.cycle), sequence, axis, position,
                       TargetOf(sequence, axis))};
      }
    }
    if (sequence == lastSequence) return {};
    if (i + 1 == records.size()) break;
    const CycleRecord& next = records[i + 1];
    // Every frame applied reaches the positions exactly and in order. Under emulation the task
    // misses periods now and then, and the buffer rule then holds or skips a frame: a frame may
    // stay or be passed over, but never comes back.
    const bool inOrder = next.outputs.currentSequence.Get() >= sequence;
    if (!inOrder) {
      return {Format("bypass: cycle %llu applied frame %d after frame %d (held %u, skipped %u, "
                     "starved %u)",
                     static_cast<unsigned long long>(next.cycle),
                     next.outputs.currentSequence.Get(), sequence,
                     next.outputs.heldFrameCount.Get(), next.outputs.skippedFrameCount.Get(),
                     next.outputs.starvationCount.Get())};
    }
  }
  return {Format("bypass: last frame %d never applied (last cycle read applied %d)", lastSequence,
                 records.back().outputs.currentSequence.Get())};
}

Verdict CheckShaped(const std::vector<CycleRecord>& records, int32_t lastSequence,
                    double maxVelocity, double maxAcceleration, double maxPosition,
                    double tolerance) {
  bool reachedLast = false;
  for (const CycleRecord& record : records) {
    for (int axis = 0; axis < kAxisCount; ++axis) {
      const double velocity = record.outputs.velocities[axis];
      const double acceleration = record.outputs.accelerations[axis];
      const double position = record.outputs.positions[axis];
      const char* what = nullptr;
      double value = 0;
      if (!Within(velocity, maxVelocity, tolerance)) {
        what = "velocity";
        value = velocity;
      } else if (!Within(acceleration, maxAcceleration, tolerance)) {
        what = "acceleration";
        value = acceleration;
      } else if (!Within(position, maxPosition, tolerance)) {
        what = "position";
        value = position;
      }
      if (what != nullptr) {
        return {Format("shaped: cycle %llu axis %d %s %.17g beyond its limit",
                       static_cast<unsigned long long>(record.cycle), axis, what, value)};
      }
    }
    reachedLast = reachedLast || record.outputs.currentSequence.Get() == lastSequence;
  }
  if (!reachedLast) return {Format("shaped: last frame %d never applied", lastSequence)};
  return {};
}

}  // namespace velmorant::vmtest
