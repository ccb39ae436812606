#include "hostlink/DataMessage.h"

#include <cstddef>
#include <cstring>

#include "host/Memory.h"

namespace velmorant {

FrameRecord* DecodeFrames(const DataMessageHeader& header, const uint8_t* data, uint32_t length) {
  const FrameLayout layout = LayOutFrames(header, length);
  FrameRecord* chain = nullptr;
  FrameRecord** tail = &chain;
  for (uint32_t i = 0; i < layout.frames; ++i) {
    auto* record = static_cast<FrameRecord*>(HostAllocFrame(sizeof(FrameRecord)));
    if (record == nullptr) break;
    // Every field is written once: the values fill their slots whole, so only the bytes before
    // them are zeroed. Zeroing the whole record first would write most of it twice.
    std::memset(record, 0, offsetof(FrameRecord, values));
    record->sequence = static_cast<int32_t>(static_cast<uint32_t>(header.sequence) + i);
    record->encoding = header.valueEncoding;
    record->messageFrames = header.frameCount;
    DecodeFrameValues(layout, data, i, record->values, record->extraValues);
    record->next = nullptr;
    *tail = record;
    tail = &record->next;
  }
  return chain;
}

}  // namespace velmorant
