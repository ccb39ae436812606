#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "imagelink/velmorant_image.h"
#include "motion/ProcessImage.h"

namespace velmorant::runtime {

/// One module's process image in POSIX shared memory (imagelink/velmorant_image.h): created
/// before the task starts, its outputs published after every cycle, the consumer's inputs taken
/// before every cycle, marked ended and removed at the end. The task thread never waits for a
/// consumer: inputs found mid-write are left for the next cycle, which uses the earlier ones.
class CImagePublisher {
 public:
  /// Where and what.
  struct Options {
    /// The object's name, "/NAME" (velmorant_image_name).
    std::string path;
    /// Its permissions; whoever may write it changes what the machine does.
    mode_t mode = 0600;
    uint16_t port = 0;
    uint16_t moduleIndex = 0;
    uint32_t cycleTimeNs = 0;
  };

  CImagePublisher() = default;
  /// Closes what is still open.
  ~CImagePublisher();
  CImagePublisher(const CImagePublisher&) = delete;
  CImagePublisher& operator=(const CImagePublisher&) = delete;

  /// Creates the object with exactly `options.mode`. An object of the same name that a run which
  /// ended left behind (its process gone, or marked ended) is removed first and said in
  /// `notice`; one whose process still runs, or that is not ours to remove, is a failure. False
  /// with one line in `error`. Not real-time safe.
  bool Create(const Options& options, std::string* error, std::string* notice);

  /// Before the module's cycle: from the consumer's first write on, its inputs replace `inputs`
  /// whole; a pending message goes to the module once per write that carries it. Real-time safe.
  void TakeInputs(ModuleInputs& inputs);
  /// After the module's cycle: publishes `outputs` as those of `startNs`'s cycle and wakes the
  /// consumers that wait (one futex call, only when one waits). Real-time safe.
  void PublishOutputs(const ModuleOutputs& outputs, int64_t startNs);

  /// Marks the object ended, wakes its waiters, and removes it. Idempotent. Not real-time safe.
  void Close();

  /// The object, for tests; null when not open.
  const velmorant_image* Image() const { return image; }

 private:
  velmorant_image* image = nullptr;
  std::string path;
  // The inputs the consumer last wrote whole, and the write whose message was handed over.
  ModuleInputs lastInputs = {};
  bool haveInputs = false;
  uint32_t postedSeq = 0;
  uint64_t published = 0;
};

}  // namespace velmorant::runtime
