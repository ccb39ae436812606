#include "module/VelmorantInterfaceModule.h"

#include <cstring>
#include <new>

#include "host/HostLock.h"
#include "host/Memory.h"

namespace velmorant {

bool CVelmorantInterfaceModule::startSeeded = false;

namespace {

// An owned copy of `text`, or null without memory.
char* CopyText(const char* text) {
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(HostAlloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// Stores `answered` as exactly the interface type that was asked for, with a reference.
template <typename Interface>
HRESULT Answer(Interface* answered, void** out) {
  *out = answered;
  answered->AddRef();
  return S_OK;
}

}  // namespace

CVelmorantInterfaceModule* CVelmorantInterfaceModule::Create() {
  void* memory = HostAlloc(sizeof(CVelmorantInterfaceModule));
  if (memory == nullptr) return nullptr;
  HostLock* lock = HostLockCreate();
  if (lock == nullptr) {
    HostFree(memory);
    return nullptr;
  }
  return new (memory) CVelmorantInterfaceModule(lock);
}

// Every other member starts from its initializer; the limit records from their defaults.
CVelmorantInterfaceModule::CVelmorantInterfaceModule(HostLock* transitionLock)
    : objectName(CopyText("")), transitionLock(transitionLock), trace(traceLevel, server) {}

// Only references are given back: unregistering and detaching belong to the way down through the
// states. Leaving OP frees the queued frames; an object released without leaving OP frees them
// here, so none is ever lost.
CVelmorantInterfaceModule::~CVelmorantInterfaceModule() {
  ClearFrameQueue(frameQueue);
  ReleaseAndClear(udpProt);
  ReleaseAndClear(cyclicCaller);
  ReleaseAndClear(server);
  HostFree(objectName);
  objectName = nullptr;
  HostLockDestroy(transitionLock);
}

void CVelmorantInterfaceModule::Destroy(bool freeMemory) {
  this->~CVelmorantInterfaceModule();
  if (freeMemory) HostFree(this);
}

uint32_t CVelmorantInterfaceModule::AddRef() {
  return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t CVelmorantInterfaceModule::Release() {
  const uint32_t count = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) Destroy(true);
  return count;
}

HRESULT CVelmorantInterfaceModule::QueryInterface(const InterfaceId& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid == kIidObjectBase) return Answer<IObjectBase>(static_cast<IModuleObject*>(this), out);
  if (iid == kIidModuleObject || iid == kIidModuleObjectAlias) {
    return Answer<IModuleObject>(this, out);
  }
  if (iid == kIidImageAccess) return Answer<IImageAccess>(this, out);
  if (iid == kIidParameterWatch) return Answer<IParameterWatch>(this, out);
  if (iid == kIidCyclicModule) return Answer<ICyclicModule>(this, out);
  if (iid == kIidUdpReceiver) return Answer<IUdpReceiver>(this, out);
  return kQueryInterfaceFailed;
}

HRESULT CVelmorantInterfaceModule::ReadClassId(ClassId* out) {
  if (out == nullptr) return E_POINTER;
  *out = kVelmorantInterfaceClassId;
  return S_OK;
}

ClassId CVelmorantInterfaceModule::ClassIdValue() { return kVelmorantInterfaceClassId; }

HRESULT CVelmorantInterfaceModule::ReadObjectId(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = objectId;
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::AssignObjectId(uint32_t value) {
  objectId = value;
  return S_OK;
}

uint32_t CVelmorantInterfaceModule::ObjectIdValue() { return objectId; }

HRESULT CVelmorantInterfaceModule::ReadParentObjId(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = parentObjectId;
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::AssignParentObjId(uint32_t value) {
  parentObjectId = value;
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::ReadObjectName(char* buffer, uint32_t length) {
  if (buffer == nullptr || length == 0) return S_OK;
  // strncpy's zero fill up to length - 1 is wanted: the buffer never keeps stale bytes.
  std::strncpy(buffer, ObjectNameValue(), length - 1);
  buffer[length - 1] = '\0';
  return S_OK;
}

HRESULT CVelmorantInterfaceModule::AssignObjectName(const char* name) {
  if (name == nullptr) return E_POINTER;
  // Copied before the old text goes, so a name assigned from ObjectNameValue survives.
  char* copy = CopyText(name);
  // Intended: without memory the old name is gone as well; the object then reads as unnamed.
  HostFree(objectName);
  objectName = copy;
  return objectName != nullptr ? S_OK : E_OUTOFMEMORY;
}

const char* CVelmorantInterfaceModule::ObjectNameValue() {
  return objectName != nullptr ? objectName : "";
}

}  // namespace velmorant
