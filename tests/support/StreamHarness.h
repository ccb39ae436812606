#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "host/SharedTypes.h"
#include "hostlink/AxisLimits.h"
#include "tests/support/ByteWriter.h"
#include "tests/support/FakeCycleTask.h"
#include "tests/support/ModuleHarness.h"
#include "tests/support/ModuleProbe.h"
#include "tests/support/StreamLedger.h"

namespace velmorant::testing {

/// A module fed with parameter and data messages the way a host application streams, and cycled
/// by a 1 ms task.
///
/// Its messages are laid out byte by byte, deliberately apart from the codec the module and the
/// client share, so that a layout error in that codec shows here instead of cancelling out.
class StreamTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    ledger = {};
  }

  /// Hands one datagram to the module as its UDP service would; the stream's rule is checked
  /// around it, as around every cycle.
  HRESULT Deliver(const void* data, size_t length) {
    ledger.Before(*module);
    const HRESULT result = ModuleTest::Deliver(data, length);
    ExpectTheRule(ledger.After(*module, false));
    return result;
  }

  /// One axis's record: both sets' limits, then the shared positions.
  struct AxisRecord {
    AxisLimits set1;
    AxisLimits set0;
  };

  /// A "!CP_PAR#" giving every axis `limits` in both sets.
  void SendLimits(const AxisLimits& limits) { SendLimits(limits, limits); }

  /// A "!CP_PAR#" giving every axis `set1` and `set0`; positions are taken from `set0`.
  void SendLimits(const AxisLimits& set1, const AxisLimits& set0) {
    ByteWriter w;
    w.Tag("!CP_PAR#").Fill(64, 0);
    for (int axis = 0; axis < kAxisCount; ++axis) AppendRecord(w, set1, set0);
    Deliver(w.Data(), w.Size());
  }

  /// Appends one axis record.
  static void AppendRecord(ByteWriter& w, const AxisLimits& set1, const AxisLimits& set0) {
    w.F64(set1.maxVelocity).F64(set1.maxAcceleration).F64(set1.correctionGain);
    w.F64(set0.maxVelocity).F64(set0.maxAcceleration).F64(set0.correctionGain);
    w.F64(set0.minPosition).F64(set0.maxPosition).F64(set0.startPosition);
  }

  /// A binary64 data message of `frames` frames from `sequence` on, 50 values each, value of
  /// axis k in frame i being target(sequence + i, k).
  void SendFrames(int32_t sequence, int frames, const std::function<double(int32_t, int)>& target,
                  uint8_t limitSetSelect = 0) {
    ByteWriter w;
    w.Tag("!CP_DAT#").I32(sequence).U16(0).U8(limitSetSelect).U8(static_cast<uint8_t>(frames));
    w.U8(kAxisCount).U8(0);
    for (int i = 0; i < frames; ++i) {
      w.U32(0);
      for (int k = 0; k < kAxisCount; ++k) {
        w.F64(target(static_cast<int32_t>(static_cast<uint32_t>(sequence) + i), k));
      }
    }
    Deliver(w.Data(), w.Size());
  }

  /// Frames whose every target is `value`.
  void SendConstantFrames(int32_t sequence, int frames, double value, uint8_t limitSetSelect = 0) {
    SendFrames(
        sequence, frames, [value](int32_t, int) { return value; }, limitSetSelect);
  }

  /// Frames whose targets are their sequence numbers, so an output tells which frame it came from.
  void SendNumberedFrames(int32_t sequence, int frames) {
    SendFrames(sequence, frames, [](int32_t s, int) { return static_cast<double>(s); });
  }

  /// One task cycle; its poll may hand datagrams over too.
  HRESULT Cycle() {
    ledger.Before(*module);
    const HRESULT result = module->RunCycle(&task);
    ExpectTheRule(ledger.After(*module, true, true));
    return result;
  }

  static void ExpectTheRule(const char* broken) {
    EXPECT_TRUE(broken == nullptr) << "the stream's rule: " << broken;
  }

  /// `n` task cycles.
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) Cycle();
  }

  /// The sequences held, from the head. Checks on the way that the queue's count is the
  /// list's length.
  std::vector<int32_t> Sequences() const {
    std::vector<int32_t> sequences;
    for (const FrameRecord* f = Probe(module).frameQueue.head; f != nullptr; f = f->next) {
      sequences.push_back(f->sequence);
    }
    EXPECT_EQ(Probe(module).frameQueue.count, static_cast<int32_t>(sequences.size()))
        << "the queue's count left its list";
    return sequences;
  }

  /// The sequence of the current frame, or -1 without one.
  int32_t CurrentSequence() const {
    return Probe(module).frameQueue.current != nullptr ? Probe(module).frameQueue.current->sequence
                                                       : -1;
  }

  const ModuleOutputs& outputs() const { return Probe(module).moduleOutputs; }

  FakeCycleTask task;
  /// Watches every datagram and cycle of the test.
  StreamLedger ledger;
};

}  // namespace velmorant::testing
