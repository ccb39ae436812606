#pragma once

#include "host/ModuleInterfaces.h"
#include "host/Result.h"

namespace velmorant::hosting {

/// What a host does around each module's cycle, called by its task on the task's thread: the
/// same two hooks in every host.
class ICycleHooks {
 public:
  /// Before the module's RunCycle: write its inputs. Real-time safe.
  virtual void BeforeCycle(ICyclicModule* module) = 0;
  /// After it, with what RunCycle answered: take its outputs. Real-time safe.
  virtual void AfterCycle(ICyclicModule* module, HRESULT result) = 0;

 protected:
  ~ICycleHooks() = default;
};

}  // namespace velmorant::hosting
