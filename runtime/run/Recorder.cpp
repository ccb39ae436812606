#include "runtime/run/Recorder.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace velmorant::runtime {

const char kRecordingColumns[] =
    "cycle,time,currentSequence,sequenceStep,queueResetCount,starvationCount,"
    "queueLengthBeforeInsert,queueLengthAfterInsert,queuedFrames,skippedFrameCount,"
    "heldFrameCount,messagesSent,messageSendFailures,wakeTime,datagramsReceived,framesLost,"
    "messagesLost,staleMessagesDropped,gapFramesFilled,framesDroppedAtBound,"
    "framesDroppedAsBacklog,restarts,framesBehind,limitSet,statusValue";

const char kRecordingTrailingColumns[] = "framesApplied,framesDroppedAtRestart";

namespace {

size_t RoundUpToPowerOfTwo(size_t n) {
  size_t power = 1;
  while (power < n) power <<= 1;
  return power;
}

}  // namespace

CRecorder::CRecorder(std::string path, std::vector<int> axes, size_t ringRows)
    : path(std::move(path)), axes(std::move(axes)), ring(RoundUpToPowerOfTwo(ringRows)) {
  mask = ring.size() - 1;
}

CRecorder::~CRecorder() { Close(); }

std::string CRecorder::Header(const std::vector<int>& axes) {
  std::string header = kRecordingColumns;
  for (int axis : axes) {
    const std::string i = std::to_string(axis);
    header += ",p" + i + ",v" + i + ",a" + i + ",t" + i;
  }
  return header + "," + kRecordingTrailingColumns;
}

bool CRecorder::Open(std::string* error) {
  file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    if (error != nullptr) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fprintf(file, "%s\n", Header(axes).c_str());
  writer = std::thread([this] { Drain(); });
  return true;
}

void CRecorder::Push(const CycleRecord& record, const ModuleOutputs& outputs) {
  const uint64_t at = head.load(std::memory_order_relaxed);
  if (at - tail.load(std::memory_order_acquire) >= ring.size()) {
    lost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Row& row = ring[at & mask];
  row.record = record;
  std::memcpy(&row.outputs, &outputs, sizeof(outputs));
  head.store(at + 1, std::memory_order_release);
}

void CRecorder::Drain() {
  for (;;) {
    // Read before the ring is emptied: rows pushed before Close are written, whatever the order.
    const bool last = stopping.load(std::memory_order_acquire);
    const uint64_t end = head.load(std::memory_order_acquire);
    uint64_t at = tail.load(std::memory_order_relaxed);
    for (; at != end; ++at) {
      WriteRow(ring[at & mask]);
      tail.store(at + 1, std::memory_order_release);
    }
    if (last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fflush(file);
}

void CRecorder::WriteRow(const Row& row) {
  const CycleRecord& r = row.record;
  const ModuleOutputs& o = row.outputs;
  std::fprintf(file, "%llu,%.17g,%d,%d,%u,%u,%d,%d,%d,%u,%u,%u,%u",
               static_cast<unsigned long long>(r.cycle), r.time, o.currentSequence.Get(),
               o.sequenceStep.Get(), o.queueResetCount.Get(), o.starvationCount.Get(),
               o.queueLengthBeforeInsert.Get(), o.queueLengthAfterInsert.Get(),
               o.queuedFrames.Get(), o.skippedFrameCount.Get(), o.heldFrameCount.Get(),
               static_cast<unsigned>(o.messagesSent.Get()),
               static_cast<unsigned>(o.messageSendFailures.Get()));
  const StreamDiagnostics& d = r.diagnostics;
  std::fprintf(file, ",%.17g,%u,%u,%u,%u,%u,%u,%u,%u,%d", r.wakeTime,
               static_cast<unsigned>(r.datagramsReceived), d.framesLost, d.messagesLost,
               d.staleMessagesDropped, d.gapFramesFilled, d.framesDroppedAtBound,
               d.framesDroppedAsBacklog, d.restarts, d.framesBehind);
  // -1 reads plainer than 4294967295 before the first frame; every cell stays a number, so the
  // targets of that time are 0 and a reader tells them by the limit set.
  const uint32_t limitSet = r.applied.limitSet;
  std::fprintf(file, ",%d,%u", limitSet == kNoLimitSet ? -1 : static_cast<int>(limitSet),
               static_cast<unsigned>(r.statusValue));
  for (int axis : axes) {
    std::fprintf(file, ",%.17g,%.17g,%.17g,%.17g", o.positions[axis].Get(),
                 o.velocities[axis].Get(), o.accelerations[axis].Get(), r.applied.targets[axis]);
  }
  std::fprintf(file, ",%u,%u\n", d.framesApplied, d.framesDroppedAtRestart);
  written.fetch_add(1, std::memory_order_relaxed);
}

void CRecorder::Close() {
  if (file == nullptr) return;
  stopping.store(true, std::memory_order_release);
  if (writer.joinable()) writer.join();
  std::fclose(file);
  file = nullptr;
}

}  // namespace velmorant::runtime
