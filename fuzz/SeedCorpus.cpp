// fuzz_seeds OUTDIR: writes the seed inputs of the three fuzz targets into OUTDIR/datagram,
// OUTDIR/parameters and OUTDIR/lifecycle. fuzz/corpus holds its output; scripts/run-fuzzers
// checks that it still matches.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/FuzzFormat.h"
#include "host/SharedTypes.h"
#include "hosting/ObjectIds.h"
#include "hostlink/DataMessage.h"
#include "hostlink/LinkParameters.h"
#include "hostlink/ParameterMessage.h"
#include "module/ParameterIds.h"
#include "motion/ProcessImage.h"
#include "tests/support/ByteWriter.h"

namespace velmorant::fuzz {
namespace {

using testing::ByteWriter;
using Bytes = std::vector<uint8_t>;

// The last sequence number before the wrap, 2147483647. SequenceAfter(kMaxSequence, 1) is
// -2147483648, so the seeds that start here or one below put the wrap inside a message or between
// two messages.
constexpr int32_t kMaxSequence = std::numeric_limits<int32_t>::max();

// The sequence number `steps` after `sequence`, wrapping as the host's numbers do.
constexpr int32_t SequenceAfter(int32_t sequence, int32_t steps) {
  // The sum is formed in uint32_t because signed overflow is undefined, and in a constant
  // expression would not even compile. Unsigned addition wraps modulo 2^32, and the cast back
  // gives the matching signed number: 2147483647 + 512 becomes -2147483137. A negative `steps`
  // works the same way and counts backwards.
  return static_cast<int32_t>(static_cast<uint32_t>(sequence) + static_cast<uint32_t>(steps));
}

// Used for limits, positions and target values in parameters-nan-inf-zero. NaN compares false with
// everything, itself included, so a range check written as "reject if below or above" lets it
// through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---- Datagrams ----
//
// Written byte by byte on purpose, not through the codec the module and the client share: the
// seeds then cross-check that codec instead of repeating its mistakes.

// One axis record's nine doubles, in wire order.
struct Record {
  // Set 1 comes before set 0 on the wire, so the members stand in that order, and Parameters()
  // writes them in the same order. An initializer such as kTypical therefore lists the values of
  // set 1 first.
  double set1[3];
  double set0[3];
  double positions[3];
};

// The record used unless a seed passes its own. The two limit sets differ in their first two
// values (10 and 100 against 100 and 1000), so a mix-up of the sets shows in the result.
constexpr Record kTypical = {{10.0, 100.0, 1.0}, {100.0, 1000.0, 1.0}, {-1000.0, 1000.0, 0.0}};

// A parameter message of `records` copies of `record`, with `trailing` bytes after them; the
// header blocks carry a byte pattern so that their copies are visible.
Bytes Parameters(const char (&tag)[9], int records, const Record& record = kTypical,
                 size_t trailing = 0) {
  // Taking the tag as an array of 9 chars makes the compiler insist on 8 characters plus the
  // terminator. No record count is written anywhere in the message: with 72 bytes per record (9
  // doubles), only the length tells how many there are, so 4 records add 288 bytes to the header
  // and 0 records leave the header alone.
  ByteWriter w;
  w.Tag(tag);
  // Each header byte holds its own offset, so a block copied from the wrong place or shifted by a
  // byte differs from the expected one. The loop starts behind the tag, which has just been
  // written.
  for (uint32_t i = kTagSize; i < kParameterHeaderSize; ++i) w.U8(static_cast<uint8_t>(i));
  for (int k = 0; k < records; ++k) {
    // The order of these three loops is the wire order of a record. Changing it changes every
    // parameter seed with records in it, and the stored corpus with them.
    for (double v : record.set1) w.F64(v);
    for (double v : record.set0) w.F64(v);
    for (double v : record.positions) w.F64(v);
  }
  // 0xEE differs from zero padding, so trailing bytes can be told from an unwritten area. The
  // parameters-pa2 seed asks for 40 of them, less than the 72 bytes of a record, so they form an
  // incomplete fourth record after its three whole ones.
  w.Fill(trailing, 0xEE);
  return w.bytes;
}

// Takes its argument by value, so a shared message such as `par` or `full` stays whole for its
// other uses.
Bytes Truncated(Bytes bytes, size_t length) {
  // `length` must not exceed the present size: resize() would then append zeros instead of
  // cutting, and the seed would be padded rather than truncated.
  bytes.resize(length);
  return bytes;
}

// Bytes of one value on the wire; 0 for an encoding whose values are not read.
uint32_t Width(uint8_t encoding) {
  // Data() uses the result as a test for known encodings, with 0 as the answer for the rest. A new
  // encoding needs a case here as well as in the switch in Data(); without this one, Data() would
  // stop after the header.
  switch (encoding) {
    case kEncodingBinary64:
      return 8;
    case kEncodingBinary32:
      return 4;
    case kEncodingInt16:
      return 2;
    default:
      return 0;
  }
}

// A data message; value j of frame i is target(sequence + i, j), written in `encoding`. In an
// unknown encoding no byte of a frame is read, so the message ends after its header.
Bytes Data(int32_t sequence, int frames, int values, uint8_t encoding, uint8_t limitSet = 0,
           const std::function<double(int32_t, int)>& target = nullptr) {
  // `frames` and `values` each go into one header byte, so both must lie in 0 to 255. A larger
  // count would be cut in the header while the loops below still wrote all of it. An empty
  // `target` selects the default ramp.
  ByteWriter w;
  // The header comes to 18 bytes: 8 for the tag, 4 for the sequence number, 2 zero bytes, then one
  // byte each for limit set, frame count, value count and encoding. The truncation lengths 17 and
  // 18 in the data-truncated seed rely on this sum.
  w.Tag("!CP_DAT#").I32(sequence).U16(0).U8(limitSet).U8(static_cast<uint8_t>(frames));
  w.U8(static_cast<uint8_t>(values)).U8(encoding);
  // The counts already in the header stay as given, so such a message announces frames that have
  // no bytes behind them. The queue seeds use this with encoding 7 to bring up to 255 frames in 18
  // bytes. Leaving here also means that the default case of the switch below is reached for
  // binary64 alone.
  if (Width(encoding) == 0) return w.bytes;
  for (int i = 0; i < frames; ++i) {
    // Goes through SequenceAfter because the frames of one message may cross the wrap: with
    // sequence 2147483646 and 4 frames, the numbers are 2147483646, 2147483647, -2147483648 and
    // -2147483647.
    const int32_t s = SequenceAfter(sequence, i);
    // Every frame begins with this 4-byte word, even one without values. A frame thus takes 4 +
    // values * width bytes, for example 4 + 9 * 4 = 40 for nine binary32 values.
    w.U32(0);
    for (int j = 0; j < values; ++j) {
      // The default ramp gives each frame and each value index a different neighbour: frame 3
      // holds 1.5, 2.5, 3.5 and so on, frame 4 holds 2.0, 3.0, 4.0. A shift by one value or one
      // frame therefore changes the numbers.
      const double v = target ? target(s, j) : 0.5 * s + j;
      switch (encoding) {
        case kEncodingBinary32:
          // The binary32 seeds built here use small sequence numbers, whose halves a float holds
          // exactly, so this narrowing loses nothing for them.
          w.F32(static_cast<float>(v));
          break;
        case kEncodingInt16:
          // The cast drops the fraction, so 1.5 is written as 1. The value must fit into int16_t
          // once truncated, since converting a double outside that range is undefined. The int16
          // seeds keep to this with low sequence numbers or with targets at the very limits.
          w.I16(static_cast<int16_t>(v));
          break;
        default:
          w.F64(v);
          break;
      }
    }
  }
  return w.bytes;
}

// A fuzz_datagram input built record by record.
class DatagramInput {
 public:
  // Control() packs the cycle count, the flags and `fail` into the prefix that AppendDatagram
  // stores with the message. An empty datagram combined with kControlDeliverByPoll has a meaning
  // of its own, which Bounce() uses; Add({}, 1) without that flag stays a plain empty datagram.
  // Returning *this lets a seed be written as one chain in the order in which its records are
  // played.
  DatagramInput& Add(const Bytes& datagram, int cycles = 2, uint8_t flags = 0, int fail = 0) {
    AppendDatagram(bytes, Control(cycles, flags, fail), datagram);
    return *this;
  }
  /// Out of OP and back in, then `cycles` cycles.
  DatagramInput& Bounce(int cycles = 2) { return Add({}, cycles, kControlDeliverByPoll); }
  // Public so that a chain can end in `.bytes`. This copies the input out before the temporary
  // DatagramInput is destroyed at the end of the expression.
  Bytes bytes;
};

// Each entry is a file name and that file's content. Names must be unique within the list, because
// WriteSeeds would silently let a later seed replace an earlier one of the same name. Within a
// seed, the order of the records matters: queue, sequence and limits carry over from one datagram
// to the next.
std::vector<std::pair<std::string, Bytes>> DatagramSeeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  // Four axes carry limits; the others stay unlimited, as after every transition to OP.
  const Bytes par = Parameters("!CP_PAR#", 4);
  // Enough to start a stream without setting any limits. It serves the seeds about queue and
  // buffer length, where axis values play no part.
  const Bytes parHeaderOnly = Parameters("!CP_PAR#", 0);

  // One record for each axis, the largest count without a surplus. The two data messages carry
  // frames 1 to 4 and 5 to 8, so the stream runs on without a gap.
  seeds.push_back({"parameters-par-full", DatagramInput()
                                              .Add(Parameters("!CP_PAR#", kAxisCount))
                                              .Add(Data(1, 4, kAxisCount, kEncodingBinary64), 3)
                                              .Add(Data(5, 4, kAxisCount, kEncodingBinary64), 3)
                                              .bytes});
  // Ten values per frame against three parameter records: axes 3 to 9 get targets though this
  // message carries no record for them. The 40 extra bytes test that a partial record is not taken
  // for a whole one.
  seeds.push_back({"parameters-pa2", DatagramInput()
                                         .Add(Parameters("!CP_PA2#", 3, kTypical, 40))
                                         .Add(Data(1, 3, 10, kEncodingBinary64), 3)
                                         .bytes});
  seeds.push_back({"parameters-pa3", DatagramInput()
                                         .Add(Parameters("!CP_PA3#", kAxisCount))
                                         .Add(Data(1, 3, kAxisCount, kEncodingBinary32), 3)
                                         .bytes});
  // Shorter than a record, than a header block, than the tag; a tag in the wrong case; more
  // records than axes; nothing at all.
  seeds.push_back({"parameters-short", DatagramInput()
                                           .Add(parHeaderOnly, 1)
                                           .Add(Truncated(Parameters("!CP_PA2#", 0), 30), 1)
                                           .Add(Truncated(Parameters("!CP_PA3#", 0), 60), 1)
                                           .Add(Truncated(Parameters("!CP_PAR#", 0), 7), 1)
                                           .Add(Parameters("!cp_par#", 2), 1)
                                           .Add(Parameters("!CP_PA2#", kAxisCount + 10), 1)
                                           .Add({}, 1)
                                           .Add(Data(1, 2, 3, kEncodingBinary64), 3)
                                           .bytes});
  // `special` mixes both zeros, a NaN, an infinity and a negative limit, with its first position
  // above its second. `negative` has limits below zero and one so large (1e308) that multiplying
  // it by 100 overflows to infinity.
  const Record special = {{0.0, -0.0, 0.0}, {kNaN, kInfinity, -1.0}, {5.0, -5.0, kNaN}};
  const Record negative = {{-10.0, -100.0, 0.5}, {-1.0, 1e308, 2.0}, {0.0, 0.0, 1.0}};
  // The hostile limits go in before the hostile targets. The first data message selects set 0 and
  // sends finite extremes: even axes go from 1e6 to 4e6, odd ones stay at -2000. The second
  // selects set 1 and sends no finite value at all: axes 0, 3, 6 and so on get NaN, the others
  // infinity.
  seeds.push_back({"parameters-nan-inf-zero",
                   DatagramInput()
                       .Add(Parameters("!CP_PAR#", 1, special))
                       .Add(Parameters("!CP_PAR#", 3, negative), 1)
                       .Add(Data(1, 4, kAxisCount, kEncodingBinary64, 0,
                                 [](int32_t s, int j) { return j % 2 == 0 ? 1e6 * s : -2000.0; }),
                            3)
                       .Add(Data(5, 4, kAxisCount, kEncodingBinary64, 1,
                                 [](int32_t, int j) { return j % 3 == 0 ? kNaN : kInfinity; }),
                            3)
                       .bytes});

  // The same ten frames in each encoding, so the three files differ only in the encoding byte and
  // in how the values are stored. For int16 the halves are cut off: the first value of frame 1 is
  // 0 instead of 0.5.
  for (const auto& [name, encoding] :
       {std::pair{"data-binary64", kEncodingBinary64},
        std::pair{"data-binary32", kEncodingBinary32}, std::pair{"data-int16", kEncodingInt16}}) {
    seeds.push_back({name, DatagramInput()
                               .Add(par)
                               .Add(Data(1, 5, kAxisCount, encoding), 3)
                               .Add(Data(6, 5, kAxisCount, encoding), 3)
                               .bytes});
  }
  // -32768 and 32767 are the two ends of int16_t, so the cast in Data() is still defined, while
  // any step outwards during decoding or scaling would leave the type.
  seeds.push_back({"data-int16-extremes",
                   DatagramInput()
                       .Add(par)
                       .Add(Data(1, 2, 4, kEncodingInt16, 0,
                                 [](int32_t, int j) { return j % 2 == 0 ? -32768.0 : 32767.0; }),
                            3)
                       .bytes});
  // Announces 255 frames of kAxisCount values, yet the message is only the 18-byte header. A
  // reader that trusted the counts before looking at the encoding would run past its end.
  seeds.push_back({"data-unknown-encoding",
                   DatagramInput().Add(par).Add(Data(1, 255, kAxisCount, 7), 3).bytes});
  // 80 values: 25 extra ones kept, 5 skipped; 255 int16 values per frame.
  seeds.push_back({"data-wide-frames", DatagramInput()
                                           .Add(par)
                                           .Add(Data(1, 3, 80, kEncodingBinary64), 3)
                                           .Add(Data(4, 2, 255, kEncodingInt16), 3)
                                           .bytes});
  // Each frame is just its leading 4-byte word, so five of them make 20 bytes after the header.
  // The sequence still advances from 1 to 10, although no axis gets a value.
  seeds.push_back({"data-no-values", DatagramInput()
                                         .Add(par)
                                         .Add(Data(1, 5, 0, kEncodingBinary64), 3)
                                         .Add(Data(6, 5, 0, kEncodingInt16), 3)
                                         .bytes});
  // Shorter than the header; the header alone; frames cut off in the middle of a value.
  const Bytes full = Data(6, 5, kAxisCount, kEncodingBinary64);
  // 404 is a binary64 frame of 50 values, 4 + 50 * 8. The third cut keeps two whole frames and 203
  // bytes of the next: its leading word, 24 values and 7 bytes of the 25th. The fourth keeps 60 -
  // 18 = 42 bytes, one 40-byte frame and half of the next leading word. These lengths are tied to
  // the axis count: if kAxisCount changes, the third cut falls elsewhere.
  seeds.push_back({"data-truncated", DatagramInput()
                                         .Add(par)
                                         .Add(Truncated(Data(1, 5, 2, kEncodingBinary64), 17), 1)
                                         .Add(Truncated(Data(1, 5, 2, kEncodingBinary64), 18), 1)
                                         .Add(Truncated(full, kDataHeaderSize + 2 * 404 + 203), 3)
                                         .Add(Truncated(Data(11, 4, 9, kEncodingBinary32), 60), 3)
                                         .bytes});
  // The message in the middle is a bare header that announces sequence 9 with no frames. The
  // stream goes on at 10, so number 9 is never delivered and an empty message must not count as
  // having brought it.
  seeds.push_back({"data-frame-count-zero", DatagramInput()
                                                .Add(par)
                                                .Add(Data(1, 8, kAxisCount, kEncodingBinary64), 3)
                                                .Add(Data(9, 0, kAxisCount, kEncodingBinary64), 2)
                                                .Add(Data(10, 3, kAxisCount, kEncodingBinary64), 3)
                                                .bytes});

  // The second frame of the first message wraps to the smallest sequence number.
  seeds.push_back({"sequence-wrap", DatagramInput()
                                        .Add(par)
                                        .Add(Data(kMaxSequence - 1, 4, 3, kEncodingBinary64), 3)
                                        .Add(Data(kMaxSequence, 2, 3, kEncodingBinary64), 3)
                                        .Add(Data(kMaxSequence, 1, 3, kEncodingBinary64), 2)
                                        .bytes});
  // Frames lost across the wrap leave a gap from the largest sequence number to beyond the
  // smallest; a late copy then fills part of it on either side of the wrap.
  seeds.push_back({"sequence-gap-across-wrap",
                   DatagramInput()
                       .Add(par)
                       .Add(Data(kMaxSequence - 1, 2, 3, kEncodingBinary64), 1)
                       .Add(Data(SequenceAfter(kMaxSequence, 512), 3, 3, kEncodingBinary64), 0)
                       .Add(Data(kMaxSequence, 4, 3, kEncodingBinary64), 1)
                       .Add(Data(SequenceAfter(kMaxSequence, 516), 2, 3, kEncodingBinary64), 3)
                       .bytes});
  // Frames already applied past the wrap, then a resend from before it: a late copy, which
  // brings nothing the queue can still use.
  seeds.push_back(
      {"sequence-resend-after-wrap", DatagramInput()
                                         .Add(par)
                                         .Add(Data(kMaxSequence - 1, 4, 3, kEncodingBinary64), 3)
                                         .Add(Truncated(par, 7), 3)
                                         .Add(Data(kMaxSequence, 1, 3, kEncodingBinary64), 2)
                                         .bytes});
  // Frames 100 to 104 twice, then back to 50 and on to -10, so the sign changes without a wrap.
  // The last message starts at -6, the final frame of the one before it (-10 to -6), and so
  // overlaps it by exactly one frame.
  seeds.push_back({"sequence-repeat-backwards", DatagramInput()
                                                    .Add(par)
                                                    .Add(Data(100, 5, 3, kEncodingBinary64), 2)
                                                    .Add(Data(100, 5, 3, kEncodingBinary64), 2)
                                                    .Add(Data(50, 5, 3, kEncodingBinary64), 2)
                                                    .Add(Data(-10, 5, 3, kEncodingBinary64), 2)
                                                    .Add(Data(-6, 5, 3, kEncodingBinary64), 3)
                                                    .bytes});
  // A leap of exactly F goes on, F + 1 leaves a gap of a lost frame.
  seeds.push_back({"sequence-leap", DatagramInput()
                                        .Add(par)
                                        .Add(Data(12, 5, 3, kEncodingBinary64), 0)
                                        .Add(Data(17, 5, 3, kEncodingBinary64), 2)
                                        .Add(Data(23, 5, 3, kEncodingBinary64), 2)
                                        .bytes});
  // A message lost, one overtaken by its successor, a duplicate, and one from far back.
  seeds.push_back({"sequence-loss-late-duplicate", DatagramInput()
                                                       .Add(par)
                                                       .Add(Data(1, 10, 3, kEncodingBinary64), 2)
                                                       .Add(Data(21, 10, 3, kEncodingBinary64), 0)
                                                       .Add(Data(11, 10, 3, kEncodingBinary64), 3)
                                                       .Add(Data(41, 10, 3, kEncodingBinary64), 2)
                                                       .Add(Data(41, 10, 3, kEncodingBinary64), 9)
                                                       .Add(Data(31, 10, 3, kEncodingBinary64), 2)
                                                       .Add(Data(-5000, 4, 3, kEncodingBinary64), 3)
                                                       .bytes});
  // An outage delivered in a burst: the stale backlog goes at once.
  DatagramInput burst;
  // The first message gets three cycles, so that the stream is already running when the backlog
  // arrives.
  burst.Add(par).Add(Data(1, 10, 3, kEncodingBinary64), 3);
  // 29 messages with 0 cycles each, frames 11 to 300, pile up without a cycle between them. The
  // numbering has no gap, so a frame dropped here is dropped for its age and not for a lost
  // predecessor. The message after the loop continues at 301.
  for (int m = 1; m < 30; ++m) burst.Add(Data(1 + 10 * m, 10, 3, kEncodingBinary64), 0);
  burst.Add(Data(301, 10, 3, kEncodingBinary64), 4);
  seeds.push_back({"stream-burst", burst.bytes});
  // Replacement around the current frame: kept, moved to the new record, and dropped.
  seeds.push_back({"sequence-overlap", DatagramInput()
                                           .Add(par)
                                           .Add(Data(12, 5, 3, kEncodingBinary64), 2)
                                           .Add(Data(14, 5, 3, kEncodingBinary64), 2)
                                           .Add(Data(16, 2, 3, kEncodingBinary64), 1)
                                           .Add(Data(17, 1, 3, kEncodingBinary64), 3)
                                           .bytes});
  // The limit set goes 1, 0, 1 over the unbroken frames 1 to 15. The target jumps at the first
  // switch too: axis 0 stands at 10 * 5 = 50 in frame 5 and at 0.5 * 6 = 3 in frame 6, so the axes
  // are still far from their targets when the limits change.
  seeds.push_back({"limit-set-switch", DatagramInput()
                                           .Add(par)
                                           .Add(Data(1, 5, kAxisCount, kEncodingBinary64, 1,
                                                     [](int32_t s, int j) { return 10.0 * s + j; }),
                                                3)
                                           .Add(Data(6, 5, kAxisCount, kEncodingBinary64, 0), 3)
                                           .Add(Data(11, 5, kAxisCount, kEncodingBinary64, 1), 3)
                                           .bytes});
  // Frames before the first parameter message pile up to the queue's bound.
  DatagramInput early;
  // Five messages of 255 frames, numbers 1 to 1275, each only a header because encoding 7 has no
  // frame bytes. That keeps the input small while the queue grows.
  for (int m = 0; m < 5; ++m) early.Add(Data(1 + 255 * m, 255, 0, 7), 1);
  // The parameter message arrives with the queue already filled, and frames 1276 to 1530 then
  // follow on without a gap.
  early.Add(parHeaderOnly, 3).Add(Data(1 + 255 * 5, 255, 0, 7), 3);
  seeds.push_back({"stream-before-parameters", early.bytes});
  // The bound while a frame is current.
  DatagramInput bound;
  // Here the parameters come first and two cycles follow the first message, so a frame is in use
  // before the queue fills up. That is the difference from stream-before-parameters, which sends
  // the same 1530 frames.
  bound.Add(parHeaderOnly, 0).Add(Data(1, 255, 0, 7), 2);
  for (int m = 1; m < 6; ++m) bound.Add(Data(1 + 255 * m, 255, 0, 7), 1);
  seeds.push_back({"queue-bound", bound.bytes});

  // Every message restarts the stream far ahead and brings 20 frames: the buffer reads short in
  // each evaluation, and from the 101st on the frame is held.
  DatagramInput hold;
  hold.Add(parHeaderOnly, 0);
  // Message m starts at 2000 * (m + 1): 2000, 4000 and so on up to 210000. Between the end of one
  // (2019) and the start of the next (4000) 1980 numbers are missing, so no message continues its
  // predecessor. Too few rounds would end the seed before the hold is reached.
  for (int m = 0; m < 105; ++m) hold.Add(Data(2000 * (m + 1), 20, 0, 7), 2);
  seeds.push_back({"buffer-hold", hold.bytes});
  // Every message brings 10 frames onto a queue of about 10: the buffer reads long, and from the
  // 101st evaluation on a frame is skipped.
  DatagramInput skip;
  skip.Add(parHeaderOnly, 0);
  // Consecutive messages overlap in nine frames: 1 to 10, then 2 to 11, then 3 to 12. Only one
  // frame is new per message and one cycle runs per message, which keeps the queue at about the
  // same length over the whole run. The count has to stay above 100 for the skip to occur.
  for (int m = 0; m < 110; ++m) skip.Add(Data(1 + m, 10, 0, 7), 1);
  seeds.push_back({"buffer-skip", skip.bytes});

  // The last argument of Add sets the failure, 3 for the first message and 2 for the second.
  // Frames 3 to 7 of the second lie inside frames 1 to 10 of the first, so the failure meets the
  // replacement of frames as well as the plain append.
  seeds.push_back({"allocation-failure", DatagramInput()
                                             .Add(par)
                                             .Add(Data(1, 10, 4, kEncodingBinary64), 3, 0, 3)
                                             .Add(Data(3, 5, 4, kEncodingBinary64), 3, 0, 2)
                                             .bytes});
  // These datagrams are not empty, so the flag does not mean a bounce here. The encoding changes
  // from binary64 to binary32 between frames 6 and 7 of one running stream, since each message
  // states its own.
  seeds.push_back({"delivered-by-poll",
                   DatagramInput()
                       .Add(par, 1, kControlDeliverByPoll)
                       .Add(Data(1, 6, kAxisCount, kEncodingBinary64), 3, kControlDeliverByPoll)
                       .Add(Data(7, 6, kAxisCount, kEncodingBinary32), 3, kControlDeliverByPoll)
                       .bytes});
  // Frames held and one datagram on its way when the module leaves OP; the sequence carries on.
  seeds.push_back(
      {"lifecycle-bounce", DatagramInput()
                               .Add(par)
                               .Add(Data(1, 5, 3, kEncodingBinary64), 3)
                               .Add(Data(6, 5, 3, kEncodingBinary64), 0, kControlDeliverByPoll)
                               .Bounce(3)
                               .Add(Data(11, 5, 3, kEncodingBinary64), 3)
                               .Bounce(1)
                               .bytes});
  // Each flag alone, then both together, over the unbroken frames 1 to 18. The limits from `par`
  // are in force throughout, so the bypassed messages differ from the others in shaping and not in
  // configuration.
  seeds.push_back(
      {"bypass-and-actual-positions",
       DatagramInput()
           .Add(par)
           .Add(Data(1, 6, kAxisCount, kEncodingBinary64), 3, kControlBypassShaping)
           .Add(Data(7, 6, kAxisCount, kEncodingBinary64), 3, kControlUseActualPositions)
           .Add(Data(13, 6, kAxisCount, kEncodingBinary64), 3,
                kControlBypassShaping | kControlUseActualPositions)
           .bytes});
  return seeds;
}

// ---- Parameter operations ----

Bytes Word(uint32_t value) {
  ByteWriter w;
  w.U32(value);
  return w.bytes;
}

// `offset` must stay below 2^24, or it would run into the bits that hold the area. The shift binds
// tighter than the |, so no parentheses are needed: area 2 with offset 5 gives 0x02000005 plus the
// flag.
constexpr uint32_t AreaPid(uint32_t area, uint32_t offset) {
  return kPidAreaFlag | area << 24 | offset;
}
// Same layout as AreaPid, but the low 24 bits count bits from the start of the area instead of
// bytes. Bit 13 is bit 5 of byte 1, and an area of n bytes ends at bit n * 8 - 1.
constexpr uint32_t BitPid(uint32_t area, uint32_t bit) {
  return kPidAreaFlag | kPidBitAccessFlag | area << 24 | bit;
}

// Each input is a list of operations that ParameterOps collects in call order and Bytes() hands
// out. Writes come before the reads of the same parameter where the read is meant to see them, so
// reordering a chain changes what it tests.
std::vector<std::pair<std::string, Bytes>> ParameterSeeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  // A block of the right size with a recognizable content; only its length matters to the size
  // checks. The seed below also sends 15 bytes, one less than the 16 that Link() writes.
  const Bytes link(sizeof(LinkParameters), 0x11);

  // Accepted sizes alternate with wrong ones: 8 bytes for the 4-byte trace level, and link
  // parameters read into 8 bytes (too few) and 32 (more than needed). The flagged calls at the end
  // of each half pass a group other than zero or no data pointer, with an otherwise ordinary id
  // and size.
  seeds.push_back(
      {"named-parameters", ParameterOps()
                               .Set(PID_TraceLevel, Word(4))
                               .Set(PID_TraceLevel, Bytes(8, 1))
                               .Set(PID_CallerOid, Word(hosting::kTaskObjectId))
                               .Set(PID_UdpProtOid, Word(hosting::kFirstUdpProtObjectId))
                               .Set(PID_LinkParameters, link)
                               .Set(PID_LinkParameters, Bytes(15, 0))
                               .Set(PID_TraceLevel, Word(1), kFlagNonzeroGroup)
                               .Set(PID_CallerOid, Word(1), kFlagNullData)
                               .Read(PID_LinkParameters, 8)
                               .Read(PID_LinkParameters, 32)
                               .Read(PID_TraceLevel, 3)
                               .Read(PID_CallerOid, 4)
                               .Read(PID_UdpProtOid, 0, kFlagNullData)
                               .Read(PID_TraceLevel, 4, kFlagNonzeroGroup)
                               .Bytes()});
  // 0x00008001 is written and then read back, so a value kept for an id that should be ignored
  // would come to light. The other two ids are only written or only read.
  seeds.push_back({"ignored-pid", ParameterOps()
                                      .Set(0x00008001, Word(7))
                                      .Read(0x00008001, 4)
                                      .Set(0x00000003, Word(7))
                                      .Read(0x00000000, 4)
                                      .Bytes()});
  // Ranges at the edges of the two areas. The write covers output bytes 1296 to 1303, while the
  // read at 1300 would need bytes up to 1307 and so runs past the end. Reading at kOutputsSize
  // starts on the first byte behind the area, kInputsSize + 1 asks for one byte too many, and area
  // 2 is neither input nor output. The last two operations have length 0.
  seeds.push_back({"area-bytes", ParameterOps()
                                     .Read(AreaPid(kInputsArea, 660), 20)
                                     .Set(AreaPid(kInputsArea, 660), Bytes(20, 0x33))
                                     .Set(AreaPid(kInputsArea, 0), Bytes(kInputsSize, 0x44))
                                     .Read(AreaPid(kInputsArea, 0), kInputsSize + 1)
                                     .Set(AreaPid(kOutputsArea, 1296), Bytes(8, 0x55))
                                     .Read(AreaPid(kOutputsArea, 1300), 8)
                                     .Read(AreaPid(kOutputsArea, kOutputsSize), 8)
                                     .Read(AreaPid(2, 0), 8)
                                     .Set(AreaPid(kInputsArea, 5), {})
                                     .Read(AreaPid(kInputsArea, 5), 0)
                                     .Bytes()});
  // Output bit 13 is set, read and cleared again, so both directions of a bit write are covered.
  // kInputsSize * 8 - 1 is the last bit of the inputs and kInputsSize * 8 the first one outside.
  // 0x00FFFFFF is the largest bit number that leaves the area field untouched. 0xFF tests a bit
  // value other than 0 and 1.
  seeds.push_back({"area-bits", ParameterOps()
                                    .Set(BitPid(kOutputsArea, 13), {1})
                                    .Read(BitPid(kOutputsArea, 13), 1)
                                    .Set(BitPid(kOutputsArea, 13), {0})
                                    .Set(BitPid(kInputsArea, kInputsSize * 8 - 1), {0xFF})
                                    .Read(BitPid(kInputsArea, kInputsSize * 8 - 1), 4)
                                    .Set(BitPid(kInputsArea, kInputsSize * 8), {1})
                                    .Read(BitPid(kOutputsArea, 0x00FFFFFF), 1)
                                    .Bytes()});
  seeds.push_back(
      {"area-pointers", ParameterOps()
                            .AreaPointer(kInputsArea, 0, 0, 0, kFlagNullOut)
                            .AreaPointer(kOutputsArea, 0, 0, 0, kFlagNullOut)
                            .AreaPointer(kInputsArea, kInputsSize, 0, 0, kFlagNullOut)
                            .AreaPointer(kInputsArea, kInputsSize + 1, 0, 0, kFlagNullOut)
                            .AreaPointer(kInputsArea, kInputsSize, 1, 0)
                            .AreaPointer(kInputsArea, kInputsSize - 1, 1, 0)
                            .AreaPointer(kOutputsArea, 100, 0xFFFFFFFF, kAreaPointerTrim)
                            .AreaPointer(kOutputsArea, 100, 0xFFFFFFFF, 0)
                            .AreaPointer(kOutputsArea, 0xFFFFFFFF, 1, kAreaPointerTrim)
                            .AreaPointer(kOutputsArea, 0, 4, 0, kFlagNullOut)
                            .AreaPointer(kOutputsArea, 0, 4, 0, kFlagNullLength)
                            .AreaPointer(kInputsArea, 0, 0, 0)
                            .AreaPointer(2, 0, 4, 0)
                            .Bytes()});
  // 40 + 400 ends at byte 440 of the outputs, whereas 1000 + 400 = 1400 lies beyond them. The two
  // range checks of 669 bytes differ only in their start, 0 and 1, so the second ends one byte
  // later than the first. A bit id and a named parameter are also asked for a pointer.
  seeds.push_back({"parameter-pointers", ParameterOps()
                                             .ParameterPointer(AreaPid(kOutputsArea, 40), 400)
                                             .ParameterPointer(AreaPid(kOutputsArea, 1000), 400)
                                             .ParameterPointer(BitPid(kInputsArea, 80), 1)
                                             .ParameterPointer(PID_TraceLevel, 4)
                                             .ParameterPointer(AreaPid(kInputsArea, 0), 0)
                                             .WatchParameterPointer(AreaPid(kInputsArea, 268), 400)
                                             .WatchParameterPointer(AreaPid(3, 0), 4)
                                             .CheckParameterRange(AreaPid(kInputsArea, 0), 0)
                                             .CheckParameterRange(AreaPid(kInputsArea, 0), 669)
                                             .CheckParameterRange(AreaPid(kInputsArea, 1), 669)
                                             .CheckParameterRange(PID_LinkParameters, 16)
                                             .Bytes()});
  // The write covers input bytes 11 to 266, all 'x' with no zero byte to end a text. The read from
  // the same offset asks for 300 bytes and so reaches into what follows. One read has no place to
  // store the length.
  seeds.push_back({"watch", ParameterOps()
                                .WatchWrite(PID_TraceLevel, Word(2))
                                .WatchRead(PID_TraceLevel, 4)
                                .WatchRead(PID_TraceLevel, 4, kFlagNullLength)
                                .WatchWrite(AreaPid(kInputsArea, 11), Bytes(256, 'x'))
                                .WatchRead(AreaPid(kInputsArea, 11), 300)
                                .WatchRead(BitPid(kInputsArea, 0), 2)
                                .Bytes()});
  // "Axes 1" has six characters, so the three buffers offer no room, too little and plenty. The
  // empty name is then read into a single byte, which is just enough for a terminator.
  seeds.push_back({"object-name", ParameterOps()
                                      .AssignName("Axes 1")
                                      .ReadName(0)
                                      .ReadName(3)
                                      .ReadName(64)
                                      .AssignName("")
                                      .ReadName(1)
                                      .AssignName("x", kFlagNullData)
                                      .ReadName(8, kFlagNullData)
                                      .Bytes()});
  seeds.push_back({"image-size", ParameterOps()
                                     .QueryImageSize(kInputsArea)
                                     .QueryImageSize(kOutputsArea)
                                     .QueryImageSize(2)
                                     .QueryImageSize(kInputsArea, kFlagNullOut)
                                     .Bytes()});
  return seeds;
}

// ---- Lifecycle operations ----

// Indices of the four states in a kChangeState.
constexpr uint8_t kInit = 0;
constexpr uint8_t kPreop = 1;
constexpr uint8_t kSafeop = 2;
constexpr uint8_t kOp = 3;

// The module's own port in the link blocks. Only udp-link-and-port configures a different one,
// 50000, before it writes this one again.
constexpr uint16_t kPort = 48898;

// A PID_LinkParameters block: the module's port, text and status to 10.0.0.1.
Bytes Link(uint16_t port, int16_t statusRepeatMs) {
  // The six fields are written back to back as 2 + 4 + 2 + 4 + 2 + 2 = 16 bytes, without padding,
  // so each 32-bit host follows its 16-bit port directly. The lifecycle read of kPidLinkParameters
  // asks for the same 16 bytes. A statusRepeatMs of 0 is used by the initial-lists seed.
  ByteWriter w;
  const uint32_t host = 0x0100000A;  // 10.0.0.1, first octet in the lowest byte
  w.U16(port).U32(host).U16(48899).U32(host).U16(48900).I16(statusRepeatMs);
  return w.bytes;
}

// Copies the characters of the string and adds no terminator. Zeros inside the string are kept,
// which is why a caller that wants a terminated text appends '\0' to a std::string first; a
// literal passed directly, such as "mapped", goes out without one.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

using Parameter = LifecycleOps::Parameter;

// The operations run in call order and build on the state left by the earlier ones. A FailCall has
// to stand before the operation whose inner call it is to refuse, so moving either of them changes
// which step fails.
std::vector<std::pair<std::string, Bytes>> LifecycleSeeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  const Bytes par = Parameters("!CP_PAR#", 4);

  // The plain course of events: up one state at a time with the configuration in the first
  // transition, two messages with frames 1 to 10, the second of them queued, then down to INIT.
  // The second climb goes from INIT straight to SAFEOP and enters OP without a new parameter
  // message or new frames.
  seeds.push_back({"up-and-down", LifecycleOps()
                                      .ChangeState(kPreop, 0,
                                                   {Parameter{kPidTraceLevel, Word(4)},
                                                    Parameter{kPidLinkParameters, Link(kPort, 10)}})
                                      .ChangeState(kSafeop)
                                      .ChangeState(kOp)
                                      .Datagram(par)
                                      .Datagram(Data(1, 5, 4, kEncodingBinary64))
                                      .Cycles(3)
                                      .Datagram(Data(6, 5, 4, kEncodingBinary64), kDatagramQueued)
                                      .Cycles(4)
                                      .Read(kPidLinkParameters, 16)
                                      .Read(kPidUdpProtOid, 4)
                                      .ChangeState(kSafeop)
                                      .ChangeState(kInit)
                                      .ChangeState(kSafeop)
                                      .ChangeState(kOp)
                                      .Cycles(2)
                                      .ChangeState(kSafeop)
                                      .ChangeState(kInit)
                                      .Bytes()});
  // Two image users hold OP; leaving is deferred, asking again or for INIT changes nothing, and
  // the second release finishes the exit.
  seeds.push_back({"deferred-exit-last-release", LifecycleOps()
                                                     .ChangeState(kSafeop)
                                                     .ChangeState(kOp)
                                                     .TryHoldOp()
                                                     .MapImage(kOutputsArea, 0, kOutputsSize)
                                                     .ChangeState(kSafeop)
                                                     .ChangeState(kSafeop)
                                                     .Cycles(2)
                                                     .ChangeState(kInit)
                                                     .ReleaseOpHold()
                                                     .Cycles(1)
                                                     .UnmapImage()
                                                     .UnmapImage()
                                                     .ChangeState(kInit)
                                                     .Bytes()});
  // HoldOp is called in SAFEOP and brings the module into OP by itself. The request for SAFEOP is
  // put off by that hold, and asking for OP again takes it back, so the later release must not end
  // OP. The cycles after it run in OP, and only the final request, with no hold left, leaves it.
  seeds.push_back({"deferred-exit-withdrawn", LifecycleOps()
                                                  .ChangeState(kSafeop)
                                                  .HoldOp()
                                                  .ChangeState(kSafeop)
                                                  .ChangeState(kOp)
                                                  .ReleaseOpHold()
                                                  .Cycles(2)
                                                  .ChangeState(kSafeop)
                                                  .Bytes()});
  // Refused ranges first, then a map that brings SAFEOP into OP and writes through its pointer.
  seeds.push_back({"map-on-safeop", LifecycleOps()
                                        .ChangeState(kSafeop)
                                        .MapImage(kInputsArea, kInputsSize, 1)
                                        .MapImage(2, 0, 4)
                                        .MapImage(kInputsArea, 0, 0)
                                        .MapImage(kOutputsArea, 1303, 2)
                                        .MapImage(kInputsArea, 0, kInputsSize)
                                        .Status(3, kInputsMapped)
                                        .Text(0, Text("mapped"), kInputsMapped)
                                        .Pending(1, kInputsMapped)
                                        .Cycles(2)
                                        .MapImage(kOutputsArea, 40, 400)
                                        .UnmapImage()
                                        .UnmapImage()
                                        .Cycles(1)
                                        .ChangeState(kSafeop)
                                        .Bytes()});
  // Releases and unmaps without a matching hold, before SAFEOP and again in OP, where a count
  // going below zero would do harm. Near the end one hold is followed by two releases; the second
  // has nothing to give back, and the exit to SAFEOP must still work.
  seeds.push_back({"unmatched-release", LifecycleOps()
                                            .ReleaseOpHold()
                                            .UnmapImage()
                                            .ChangeState(kSafeop)
                                            .TryHoldOp()
                                            .ReleaseOpHold()
                                            .ChangeState(kOp)
                                            .ReleaseOpHold()
                                            .UnmapImage()
                                            .TryHoldOp()
                                            .ReleaseOpHold()
                                            .ReleaseOpHold()
                                            .ChangeState(kSafeop)
                                            .Bytes()});
  // Every step of the entry into OP refused once, through ChangeObjState, HoldOp and MapImage.
  seeds.push_back({"failing-attach", LifecycleOps()
                                         .ChangeState(kSafeop)
                                         .FailCall(FailTarget::kAttachCyclicModule)
                                         .ChangeState(kOp)
                                         .FailCall(FailTarget::kAttachCyclicModule)
                                         .HoldOp()
                                         .FailCall(FailTarget::kAttachCyclicModule, 1, 1)
                                         .MapImage(kInputsArea, 0, 4)
                                         .FailCall(FailTarget::kResolveObjectInterface, 1, 2)
                                         .ChangeState(kOp)
                                         .FailCall(FailTarget::kResolveObjectInterface, 2, 2)
                                         .ChangeState(kOp)
                                         .FailCall(FailTarget::kRegisterReceiver, 1, 1)
                                         .ChangeState(kOp)
                                         .ChangeState(kOp)
                                         .Cycles(1)
                                         .Bytes()});
  // Status changes, a refused status send, texts (one without a zero, 256 bytes), a request
  // other than 1, and status repeats as the clock moves on.
  seeds.push_back({"status-and-text", LifecycleOps()
                                          .Set(Parameter{kPidLinkParameters, Link(kPort, 5)})
                                          .ChangeState(kSafeop)
                                          .ChangeState(kOp)
                                          .ParameterMessage(1, 4)
                                          .DataMessage(1, 10, 4, kEncodingBinary32)
                                          .Status(1)
                                          .Cycles(1)
                                          .Status(2)
                                          .FailCall(FailTarget::kSendDatagram)
                                          .Cycles(2)
                                          .Text(0, Text(std::string("axes ready") + '\0'))
                                          .Pending(1)
                                          .Cycles(1)
                                          .Text(0, Bytes(kMessageTextSize, 'x'))
                                          .Pending(1)
                                          .Cycles(1)
                                          .Pending(2)
                                          .Cycles(1)
                                          .Pending(0)
                                          .DataMessage(11, 10, 4, kEncodingInt16)
                                          .Cycles(3, 60)
                                          .FailCall(FailTarget::kSendDatagram)
                                          .Text(0, Text(std::string("refused") + '\0'))
                                          .Pending(1)
                                          .Cycles(1)
                                          .Status(0)
                                          .Set(Parameter{kPidStatusValue, {7}})
                                          .Cycles(2, 120)
                                          .Bytes()});
  // A list that fails at its second entry, a PREOP without a server, a list that takes the
  // module from INIT to SAFEOP with the whole configuration, and one refused at PREOP to SAFEOP.
  seeds.push_back(
      {"initial-lists",
       LifecycleOps()
           .ChangeState(kPreop, 0,
                        {Parameter{kPidTraceLevel, Word(4)}, Parameter{kPidCallerOid, Bytes(8, 0)}})
           .ChangeState(kPreop, kStateNoServer)
           .ChangeState(kSafeop, 0,
                        {Parameter{kPidLinkParameters, Link(kPort, 0)},
                         Parameter{kPidUdpProtOid, Word(hosting::kFirstUdpProtObjectId)},
                         Parameter{kPidCallerOid, Word(hosting::kTaskObjectId)},
                         Parameter{kPidStatusValue, {5}}})
           .ChangeState(kOp)
           .Cycles(2)
           .ChangeState(kSafeop)
           .ChangeState(kPreop)
           .ChangeState(kSafeop, 0, {Parameter{kPidTraceLevel | kPidGroupOne, Word(1)}})
           .ChangeState(kInit)
           .Bytes()});
  // A refused registration keeps INIT and the server; a refused unregistration leaves PREOP
  // without one, from which OP cannot be reached until the module has been in INIT again.
  seeds.push_back({"server-failures", LifecycleOps()
                                          .FailCall(FailTarget::kRegisterObject, 1, 2)
                                          .ChangeState(kPreop)
                                          .ChangeState(kPreop)
                                          .ChangeState(kSafeop)
                                          .FailCall(FailTarget::kUnregisterObject, 1, 2)
                                          .ChangeState(kInit)
                                          .ChangeState(kSafeop)
                                          .ChangeState(kOp)
                                          .ChangeState(kInit)
                                          .ChangeState(kSafeop)
                                          .ChangeState(kOp)
                                          .Bytes()});
  // OP without a UDP link, then with one on another port, which a write in OP does not move.
  seeds.push_back({"udp-link-and-port",
                   LifecycleOps()
                       .Set(Parameter{kPidUdpProtOid, Word(0)})
                       .ChangeState(kSafeop)
                       .ChangeState(kOp)
                       .Datagram(par, kDatagramQueued)
                       .Status(4)
                       .Cycles(2)
                       .ChangeState(kSafeop)
                       .Set(Parameter{kPidUdpProtOid, Word(hosting::kFirstUdpProtObjectId)})
                       .Set(Parameter{kPidLinkParameters, Link(50000, 1)})
                       .ChangeState(kOp)
                       .Set(Parameter{kPidLinkParameters, Link(kPort, 1)})
                       .Datagram(par)
                       .Cycles(3, 20)
                       .ChangeState(kSafeop)
                       .Bytes()});
  // Frames held and one datagram waiting when the module leaves OP; a refused allocation and a
  // refused poll.
  seeds.push_back(
      {"frames-across-exits", LifecycleOps()
                                  .ChangeState(kSafeop)
                                  .ChangeState(kOp)
                                  .ParameterMessage(0, 4)
                                  .FailCall(FailTarget::kAllocation, 3)
                                  .DataMessage(1, 10, 4, kEncodingBinary64)
                                  .Cycles(2)
                                  .DataMessage(11, 10, 4, kEncodingBinary64, 1, kDatagramQueued)
                                  .ChangeState(kSafeop)
                                  .ChangeState(kOp)
                                  .FailCall(FailTarget::kPollReceived)
                                  .Cycles(2)
                                  .DataMessage(21, 10, 4, kEncodingBinary64)
                                  .ChangeState(kSafeop)
                                  .Bytes()});
  return seeds;
}

// Returns false at the first file that cannot be written; the files before it stay. Nothing is
// deleted either, so after a seed is renamed or removed its old file remains in the folder until
// someone deletes it.
bool WriteSeeds(const std::filesystem::path& folder,
                const std::vector<std::pair<std::string, Bytes>>& seeds) {
  // Creates missing parent folders too, so OUTDIR need not exist, and accepts folders left by an
  // earlier run. A failure is thrown as an exception rather than returned as false.
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : seeds) {
    const std::filesystem::path path = folder / name;
    // Binary mode keeps bytes such as 0x0A from being translated on platforms that do so, and an
    // existing file is emptied first. fopen takes a char path, which is what c_str() gives on
    // POSIX systems.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // The order of the tests matters: nothing is written unless the file is open, and it is closed
    // only after a full write. The result of fclose counts as well, because buffered bytes may
    // reach the disk only then and a full disk would otherwise go unnoticed.
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0) {
      std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace velmorant::fuzz

// Exit status 0 means that all three folders were written, 1 that a file could not be, and 2 a
// wrong call. The helpers sit in an unnamed namespace inside velmorant::fuzz and can be named from
// here because this is the same translation unit.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  using velmorant::fuzz::WriteSeeds;
  // The || stops at the first failure, so a folder that cannot be written keeps the later ones
  // from being built or written at all. WriteSeeds has already named the file on stderr by then.
  if (!WriteSeeds(out / "datagram", velmorant::fuzz::DatagramSeeds()) ||
      !WriteSeeds(out / "parameters", velmorant::fuzz::ParameterSeeds()) ||
      !WriteSeeds(out / "lifecycle", velmorant::fuzz::LifecycleSeeds())) {
    return 1;
  }
  return 0;
}
