#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "host/HostServices.h"

namespace velmorant::kernel {

/// The kernel host's object server: a fixed registry of objects by ID and the log, which goes to
/// the kernel log as "velmorant: [level] text". Owned by the host; references are counted but
/// never destroy it. Constant-initialised, so it needs no constructor call at load.
class CKernelObjectServer final : public IObjectServer {
 public:
  /// Objects registered at once at most: the host's three, the factory and the module.
  static constexpr int kMaxObjects = 8;

  uint32_t AddRef() override;
  /// Answers kIidObjectBase.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  uint32_t Release() override;

  /// Enters `object` under a nonzero `objectId`, with a reference; an ID in use or a full
  /// registry fails with kInvalidObjectId. Loader thread; not real-time safe.
  HRESULT RegisterObject(uint32_t objectId, IObjectBase* object) override;
  /// Removes the entry and releases its reference. Loader thread; not real-time safe.
  HRESULT UnregisterObject(uint32_t objectId) override;
  /// QueryInterface on the object registered under `objectId`. Loader thread.
  HRESULT ResolveObjectInterface(uint32_t objectId, const InterfaceId& iid, void** out) override;
  /// Formats with the kernel's vsnprintf; from the task thread into a bounded queue that the
  /// receive thread prints rate-limited, from any other thread at once. Real-time safe.
  HRESULT LogFormatted(uint32_t flags, const char* format, ...) override
      VELMORANT_PRINTF_FORMAT(3, 4);
  /// LogFormatted with the arguments as a list. Real-time safe.
  HRESULT LogFormattedList(uint32_t flags, const char* format, va_list args) override
      VELMORANT_PRINTF_FORMAT(3, 0);

  /// References held on the server now.
  int64_t References() const;

 private:
  struct Entry {
    uint32_t objectId;
    IObjectBase* object;
  };
  std::atomic<int64_t> references{0};
  // Only the loader thread registers and resolves (load and unload never overlap), so the
  // registry needs no lock.
  Entry registry[kMaxObjects] = {};
};

}  // namespace velmorant::kernel
