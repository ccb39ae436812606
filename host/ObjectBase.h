#pragma once

#include <cstdint>

#include "host/InterfaceId.h"
#include "host/Result.h"

namespace velmorant {

/// Root of every runtime interface: one reference count per object, shared by all its interfaces.
/// Objects are never deleted through an interface; the last Release destroys them.
class IObjectBase {
 public:
  /// Adds a reference and returns the new count. Real-time safe.
  virtual uint32_t AddRef() = 0;
  /// Stores the interface for `iid` in `*out` with a reference added, or null and a failure code.
  /// Real-time safe.
  virtual HRESULT QueryInterface(const InterfaceId& iid, void** out) = 0;
  /// Drops a reference and returns the new count; at 0 the object is destroyed.
  virtual uint32_t Release() = 0;

 protected:
  ~IObjectBase() = default;
};

/// QueryInterface into a typed pointer: `out` is null unless the query succeeded.
template <typename Interface>
HRESULT QueryInterfaceAs(IObjectBase& object, const InterfaceId& iid, Interface*& out) {
  void* raw = nullptr;
  const HRESULT hr = object.QueryInterface(iid, &raw);
  out = Succeeded(hr) ? static_cast<Interface*>(raw) : nullptr;
  return hr;
}

/// QueryInterface of an object with one interface of its own, `Interface` named `ownIid`: answers
/// kIidObjectBase and `ownIid` with a reference added; anything else fails with null.
template <typename Interface>
HRESULT QueryOwnInterface(Interface* object, const InterfaceId& ownIid, const InterfaceId& iid,
                          void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == kIidObjectBase) {
    *out = static_cast<IObjectBase*>(object);
  } else if (iid == ownIid) {
    *out = object;
  } else {
    return kQueryInterfaceFailed;
  }
  object->AddRef();
  return S_OK;
}

/// Releases `pointer` if set and clears it.
template <typename Interface>
void ReleaseAndClear(Interface*& pointer) {
  Interface* held = pointer;
  pointer = nullptr;
  if (held != nullptr) held->Release();
}

}  // namespace velmorant
