#pragma once

#include "host/ModuleInterfaces.h"
#include "host/Result.h"
#include "hosting/InitListWriter.h"
#include "hosting/ModuleLoader.h"
#include "module/InitParameterList.h"

namespace velmorant::testing {

/// Writes the initial list every host gives module `index` into `object` by parameter, as its
/// entry into PREOP would apply it: a test or fuzz run that walks the module itself finds it
/// configured in INIT. S_OK, or the code of the first entry refused.
inline HRESULT ConfigureInInit(IModuleObject& object, int index,
                               const hosting::ModuleSettings& settings) {
  hosting::InitListWriter list;
  hosting::CModuleLoader::WriteInitList(index, settings, list);
  return ApplyInitParameterList(object, nullptr, list.List());
}

}  // namespace velmorant::testing
