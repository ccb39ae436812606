// Encodes a data message with the installed client library, checks its bytes, and decodes it
// with the installed core. Exits nonzero on any mismatch.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/VelmorantClient.h"
#include "host/Memory.h"
#include "hostlink/DataMessage.h"
#include "hostlink/FrameQueue.h"

// Whoever links the core supplies its memory service.
namespace velmorant {
void* HostAlloc(size_t size) { return std::malloc(size); }
void HostFree(void* block) { std::free(block); }
}  // namespace velmorant

int main() {
  std::vector<uint8_t> out;
  std::string error;
  if (!velmorant::client::EncodeDataMessage(0x01020304, 1, velmorant::client::Encoding::kBinary64,
                                            {{1.5, -2.25}}, out, &error)) {
    std::printf("encoding failed: %s\n", error.c_str());
    return 1;
  }

  // "!CP_DAT#", the sequence little-endian, 2 zero bytes, limit set, frames, values, encoding;
  // then the frame's 4-byte prefix and its two binary64 values.
  const std::vector<uint8_t> expected = {'!',  'C',  'P',  '_',  'D',  'A',  'T',  '#',  0x04, 0x03,
                                         0x02, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0};
  if (out.size() != expected.size()) {
    std::printf("message is %zu bytes, not %zu\n", out.size(), expected.size());
    return 1;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (out[i] != expected[i]) {
      std::printf("byte %zu is 0x%02X, not 0x%02X\n", i, out[i], expected[i]);
      return 1;
    }
  }

  velmorant::DataMessageHeader header{};
  if (!velmorant::ReadDataMessageHeader(out.data(), static_cast<uint32_t>(out.size()), header) ||
      header.sequence != 0x01020304 || header.limitSetSelect != 1 || header.frameCount != 1 ||
      header.valuesPerFrame != 2 || header.valueEncoding != velmorant::kEncodingBinary64 ||
      velmorant::DecodableFrames(header, static_cast<uint32_t>(out.size())) != 1) {
    std::printf("the core reads the header differently\n");
    return 1;
  }

  velmorant::FrameRecord* frames =
      velmorant::DecodeFrames(header, out.data(), static_cast<uint32_t>(out.size()));
  const bool decoded = frames != nullptr && frames->next == nullptr &&
                       frames->sequence == 0x01020304 && frames->values[0] == 1.5 &&
                       frames->values[1] == -2.25 && frames->values[2] == 0.0;
  velmorant::FreeFrameChain(frames);
  if (!decoded) {
    std::printf("the core decodes the frame differently\n");
    return 1;
  }

  std::printf("consumer: %zu-byte data message encoded and decoded\n", out.size());
  return 0;
}
