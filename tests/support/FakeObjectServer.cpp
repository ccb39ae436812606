/*
 * Stands in for the host's object server and records what a module asks of it. Registry and
 * resolve calls consult their CallPlan first and act on the maps only when nothing is programmed
 * for the call. Registered objects and objects offered for resolving live in separate maps, so
 * registering an object does not make it resolvable. Both logging entry points end in Log, which
 * has no plan.
 */
#include "tests/support/FakeObjectServer.h"

#include <cstdio>
#include <utility>

namespace velmorant::testing {

HRESULT FakeObjectServer::QueryInterface(const InterfaceId& iid, void** out) {
  return QueryOwnInterface<IObjectServer>(this, kIidObjectBase, iid, out);
}

HRESULT FakeObjectServer::RegisterObject(uint32_t objectId, IObjectBase* object) {
  HRESULT result = S_OK;
  // Asked before the arguments are checked, so a null or duplicate registration also uses up a
  // call number. Any programmed result, even S_OK, enters nothing and takes no reference.
  if (const auto planned = registerObjectPlan.Next()) {
    result = *planned;
  } else if (object == nullptr) {
    result = E_POINTER;
  } else if (registered.count(objectId) != 0) {
    result = kInvalidObjectId;
  } else {
    object->AddRef();
    registered[objectId] = object;
  }
  // The record holds a plain pointer without a reference; it can outlive the object, so compare it
  // rather than call through it.
  registryCalls.push_back({RegistryOperation::kRegister, objectId, object, result});
  return result;
}

HRESULT FakeObjectServer::UnregisterObject(uint32_t objectId) {
  HRESULT result = S_OK;
  IObjectBase* released = nullptr;
  const auto entry = registered.find(objectId);
  // A programmed answer leaves the entry and its reference in place, even when it is S_OK.
  if (const auto planned = unregisterObjectPlan.Next()) {
    result = *planned;
  } else if (entry == registered.end()) {
    result = kInvalidObjectId;
  } else {
    released = entry->second;
    registered.erase(entry);
  }
  registryCalls.push_back({RegistryOperation::kUnregister, objectId, nullptr, result});
  // Last: the release may be the object's final one.
  if (released != nullptr) released->Release();
  return result;
}

HRESULT FakeObjectServer::ResolveObjectInterface(uint32_t objectId, const InterfaceId& iid,
                                                 void** out) {
  HRESULT result = S_OK;
  // Counted even when `out` is null; E_POINTER then wins and a result programmed for just this
  // call is used up.
  const auto planned = resolveObjectInterfacePlan.Next();
  if (out == nullptr) {
    result = E_POINTER;
  } else if (planned) {
    *out = nullptr;
    result = *planned;
  } else if (const auto found = objects.find(objectId); found == objects.end()) {
    *out = nullptr;
    result = kInvalidObjectId;
  } else {
    result = found->second->QueryInterface(iid, out);
  }
  resolveCalls.push_back({objectId, iid, result});
  return result;
}

HRESULT FakeObjectServer::LogFormatted(uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT result = Log(flags, LogEntryPoint::kFormatted, format, args);
  va_end(args);
  return result;
}

HRESULT FakeObjectServer::LogFormattedList(uint32_t flags, const char* format, va_list args) {
  return Log(flags, LogEntryPoint::kFormattedList, format, args);
}

std::vector<std::string> FakeObjectServer::Texts() const {
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const LogLine& line : lines) texts.push_back(line.text);
  return texts;
}

HRESULT FakeObjectServer::Log(uint32_t flags, LogEntryPoint entryPoint, const char* format,
                              va_list args) {
  if (format == nullptr) return E_POINTER;
  // The list is read twice, to size the text and to write it; each pass needs its own copy.
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  std::string text;
  // vsnprintf reports the length without the terminator but writes one: "id %d" with 42 gives 5,
  // so 6 bytes are reserved and the text is cut back to 5. Zero or a negative error result records
  // an empty line.
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
  }
  lines.push_back({flags, std::move(text), entryPoint});
  return S_OK;
}

}  // namespace velmorant::testing
