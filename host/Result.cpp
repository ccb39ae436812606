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
    {kAdsInvalidIndexGroup, "invalid indexGroup"},
    {kAdsInvalidIndexOffset, "invalid indexOffset"},
    {kAdsAccessDenied, "reading/writing not permitted"},
    {kAdsInvalidSize, "parameter size not correct"},
    {kAdsInvalidData, "invalid/corrupt data"},
    {kAdsInvalidContext, "invalid context (must be InWindows)"},
    {kAdsOutOfMemory, "out of memory"},
    {kAdsInvalidParameter, "invalid parameter value(s)"},
    {kAdsInvalidState, "server is in invalid state"},
    {kAdsQueryInterfaceFailed, "query interface failed"},
    {kAdsInvalidClassId, "class ID is invalid"},
    {kAdsInvalidObjectId, "object ID is invalid"},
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
