#pragma once

#include <cstdint>

namespace velmorant::hosting {

/// The object IDs every host of ours gives what it serves, so that a module's configuration names
/// the same objects whichever host runs it: module instance i is kFirstModuleObjectId + i, its UDP
/// object kFirstUdpProtObjectId + i, and the task's cyclic caller is kTaskObjectId.
constexpr uint32_t kFirstModuleObjectId = 0x01010010;
constexpr uint32_t kFirstUdpProtObjectId = 0x03010030;
constexpr uint32_t kTaskObjectId = 0x02010040;
/// The driver's class factory.
constexpr uint32_t kFactoryObjectId = 0x01000001;

}  // namespace velmorant::hosting
