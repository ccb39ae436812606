/*
 * Turns a result code into its text or its constant's name by a linear search of one table, which
 * both lookups share through a single finder. A code without an exact entry gets a second try with
 * its position bits removed. S_OK, S_FALSE and kStatusInsufficientResources have no entry, so both
 * lookups return null for them.
 */
#include "host/Result.h"

namespace velmorant {

namespace {

struct ResultTextEntry {
  HRESULT code;
  const char* name;
  const char* text;
};

constexpr ResultTextEntry kResultTexts[] = {
    {E_POINTER, "E_POINTER", "E_POINTER: Invalid pointer"},
    {E_FAIL, "E_FAIL", "E_FAIL: Unspecified error"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "E_OUTOFMEMORY: Ran out of memory"},
    {kInvalidIndexGroup, "kInvalidIndexGroup", "invalid indexGroup"},
    {kInvalidIndexOffset, "kInvalidIndexOffset", "invalid indexOffset"},
    {kAccessDenied, "kAccessDenied", "reading/writing not permitted"},
    {kInvalidSize, "kInvalidSize", "parameter size not correct"},
    {kInvalidData, "kInvalidData", "invalid/corrupt data"},
    {kInvalidContext, "kInvalidContext", "invalid context (must be outside the real-time context)"},
    {kOutOfMemory, "kOutOfMemory", "out of memory"},
    {kInvalidParameter, "kInvalidParameter", "invalid parameter value(s)"},
    {kInvalidState, "kInvalidState", "server is in invalid state"},
    {kQueryInterfaceFailed, "kQueryInterfaceFailed", "query interface failed"},
    {kInvalidClassId, "kInvalidClassId", "class ID is invalid"},
    {kInvalidObjectId, "kInvalidObjectId", "object ID is invalid"},
};

// An initial parameter list carries the failing entry's position in bits 12-15: the entry is the
// base code's.
const ResultTextEntry* FindEntry(HRESULT hr) {
  for (const ResultTextEntry& entry : kResultTexts) {
    if (entry.code == hr) return &entry;
  }
  // The mask leaves out bit 31, so 0x9811xxxx compares as 0x1811xxxx. For example 0x9811370B
  // carries position 3; clearing bits 12-15 gives 0x9811070B, the entry of kInvalidParameter. The
  // nonzero test ends the recursion after one level: without it an unlisted code such as
  // 0x98110701 would call itself forever.
  if ((static_cast<uint32_t>(hr) & 0x7FFF0000u) == 0x18110000u && (hr & 0xF000) != 0) {
    return FindEntry(ToResult(static_cast<uint32_t>(hr) & ~0xF000u));
  }
  return nullptr;
}

}  // namespace

const char* ResultText(HRESULT hr) {
  const ResultTextEntry* entry = FindEntry(hr);
  return entry != nullptr ? entry->text : nullptr;
}

const char* ResultName(HRESULT hr) {
  const ResultTextEntry* entry = FindEntry(hr);
  return entry != nullptr ? entry->name : nullptr;
}

}  // namespace velmorant
