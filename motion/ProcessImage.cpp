/*
 * Fills the outputs' host data by raw byte copy and measures the input text, keeping no state
 * between calls.
 */
#include "motion/ProcessImage.h"

#include <cstring>

namespace velmorant {

void CopyHostData(const HostDataBlock (&hostDataBlocks)[2], ModuleOutputs& outputs) {
  for (int i = 0; i < 2; ++i) {
    std::memcpy(outputs.hostData[i].bytes, hostDataBlocks[i].bytes, kHostDataCopySize);
  }
}

uint32_t MessageTextLength(const ModuleInputs& inputs) {
  // The search is bounded because a text filling all 256 bytes has no terminator, and strlen would
  // run on into messagePending.
  const void* terminator = std::memchr(inputs.messageText, 0, kMessageTextSize);
  if (terminator == nullptr) return kMessageTextSize;
  return static_cast<uint32_t>(static_cast<const char*>(terminator) - inputs.messageText);
}

}  // namespace velmorant
