#include "host/Result.h"

namespace velmorant {

namespace {

struct ResultTextEntry {
  HRESULT code;
  const char* text;
};

constexpr ResultTextEntry kResultTexts[] = {
    {E_POINTER, "E_POINTER: Invalid pointer"},
    {E_FAIL, "E_FAIL: Unspecified error"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY: Ran out of memory"},
    {kInvalidIndexGroup, "invalid indexGroup"},
    {kInvalidIndexOffset, "invalid indexOffset"},
    {kAccessDenied, "reading/writing not permitted"},
    {kInvalidSize, "parameter size not correct"},
    {kInvalidData, "invalid/corrupt data"},
    {kInvalidContext, "invalid context (must be outside the real-time context)"},
    {kOutOfMemory, "out of memory"},
    {kInvalidParameter, "invalid parameter value(s)"},
    {kInvalidState, "server is in invalid state"},
    {kQueryInterfaceFailed, "query interface failed"},
    {kInvalidClassId, "class ID is invalid"},
    {kInvalidObjectId, "object ID is invalid"},
};

}  // namespace

const char* ResultText(HRESULT hr) {
  for (const ResultTextEntry& entry : kResultTexts) {
    if (entry.code == hr) return entry.text;
  }
  // An initial parameter list carries the failing entry's position in bits 12-15: the text is the
  // base code's.
  if ((static_cast<uint32_t>(hr) & 0x7FFF0000u) == 0x18110000u && (hr & 0xF000) != 0) {
    return ResultText(ToResult(static_cast<uint32_t>(hr) & ~0xF000u));
  }
  return nullptr;
}

}  // namespace velmorant
