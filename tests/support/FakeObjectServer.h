#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "host/InterfaceId.h"
#include "host/ObjectBase.h"
#include "host/Result.h"
#include "tests/support/FakeRefCount.h"

namespace velmorant::testing {

/// The object server as a module sees it: a registry that the test can inspect, objects that the
/// test provides for resolving, and a log that keeps every line. Owned by the test; Release only
/// counts.
class FakeObjectServer final : public IObjectServer {
 public:
  /// Which of the two registry calls a RegistryCall records.
  enum class RegistryOperation { kRegister, kUnregister };

  /// One RegisterObject or UnregisterObject call, failed ones included.
  struct RegistryCall {
    RegistryOperation operation;
    uint32_t objectId;
    /// The object passed to RegisterObject; null for UnregisterObject.
    IObjectBase* object;
    HRESULT result;
  };

  /// One ResolveObjectInterface call, failed ones included.
  struct ResolveCall {
    uint32_t objectId;
    InterfaceId iid;
    HRESULT result;
  };

  /// Which entry point wrote a log line.
  enum class LogEntryPoint { kFormatted, kFormattedList };

  /// One log line.
  struct LogLine {
    /// Message class, one of the kLogClass... values.
    uint32_t flags;
    std::string text;
    LogEntryPoint entryPoint;
  };

  /// An empty registry and log.
  FakeObjectServer() = default;
  FakeObjectServer(const FakeObjectServer&) = delete;
  FakeObjectServer& operator=(const FakeObjectServer&) = delete;

  /// Adds a reference and returns the new count.
  uint32_t AddRef() override { return refs.AddRef(); }
  /// Answers kIidObjectBase only.
  HRESULT QueryInterface(const InterfaceId& iid, void** out) override;
  /// Drops a reference and returns the new count; never destroys the fake.
  uint32_t Release() override { return refs.Release(); }

  /// Enters `object` and adds a reference to it, which UnregisterObject gives back, so that an
  /// object the module never unregisters shows up as a leak. An ID already registered fails with
  /// kInvalidObjectId, a null object with E_POINTER.
  HRESULT RegisterObject(uint32_t objectId, IObjectBase* object) override;
  /// Removes the entry and releases its reference; an ID not registered fails with
  /// kInvalidObjectId.
  HRESULT UnregisterObject(uint32_t objectId) override;
  /// Queries an object given to AddObject, which adds the reference; an unknown ID fails with
  /// kInvalidObjectId and `*out` null.
  HRESULT ResolveObjectInterface(uint32_t objectId, const InterfaceId& iid, void** out) override;
  /// Records the formatted line; answers S_OK, or E_POINTER for a null format.
  HRESULT LogFormatted(uint32_t flags, const char* format, ...) override
      VELMORANT_PRINTF_FORMAT(3, 4);
  /// Records the formatted line; answers S_OK, or E_POINTER for a null format.
  HRESULT LogFormattedList(uint32_t flags, const char* format, va_list args) override
      VELMORANT_PRINTF_FORMAT(3, 0);

  /// Makes `object` resolvable under `objectId`, replacing any earlier one. Holds no reference:
  /// the object's count then shows only what the module took.
  void AddObject(uint32_t objectId, IObjectBase* object) { objects[objectId] = object; }

  /// What RegisterObject answers.
  CallPlan& RegisterObjectPlan() { return registerObjectPlan; }
  /// What UnregisterObject answers.
  CallPlan& UnregisterObjectPlan() { return unregisterObjectPlan; }
  /// What ResolveObjectInterface answers; a programmed result leaves `*out` null.
  CallPlan& ResolveObjectInterfacePlan() { return resolveObjectInterfacePlan; }

  /// Every RegisterObject and UnregisterObject call, in order.
  const std::vector<RegistryCall>& RegistryCalls() const { return registryCalls; }
  /// Every ResolveObjectInterface call, in order.
  const std::vector<ResolveCall>& ResolveCalls() const { return resolveCalls; }
  /// The objects registered now, by ID.
  const std::map<uint32_t, IObjectBase*>& Registered() const { return registered; }

  /// Every log line, in order.
  const std::vector<LogLine>& Lines() const { return lines; }
  /// The text of every log line, in order.
  std::vector<std::string> Texts() const;
  /// Forgets the log lines; registry, records and plans stay.
  void Clear() { lines.clear(); }

  /// References held on the server itself now.
  int64_t References() const { return refs.References(); }

 private:
  HRESULT Log(uint32_t flags, LogEntryPoint entryPoint, const char* format, va_list args)
      VELMORANT_PRINTF_FORMAT(4, 0);

  FakeRefCount refs;
  CallPlan registerObjectPlan;
  CallPlan unregisterObjectPlan;
  CallPlan resolveObjectInterfacePlan;
  std::map<uint32_t, IObjectBase*> registered;
  std::map<uint32_t, IObjectBase*> objects;
  std::vector<RegistryCall> registryCalls;
  std::vector<ResolveCall> resolveCalls;
  std::vector<LogLine> lines;
};

}  // namespace velmorant::testing
