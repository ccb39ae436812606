#pragma once

#include <cstdint>

namespace velmorant {

/// Result code of every operation: 0 success, negative failure, 1 success with nothing done.
using HRESULT = int32_t;

constexpr HRESULT ToResult(uint32_t bits) { return static_cast<HRESULT>(bits); }

constexpr HRESULT S_OK = 0;
/// Success with nothing done (an unrecognised writable PID), or the end of an enumeration.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_POINTER = ToResult(0x80004003u);
constexpr HRESULT E_FAIL = ToResult(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = ToResult(0x8007000Eu);

// Codes of the runtime's ADS facility: 0x9811xxxx with the ADS error code in the low 12 bits.
constexpr HRESULT kAdsInvalidIndexGroup = ToResult(0x98110702u);
constexpr HRESULT kAdsInvalidIndexOffset = ToResult(0x98110703u);
constexpr HRESULT kAdsAccessDenied = ToResult(0x98110704u);
constexpr HRESULT kAdsInvalidSize = ToResult(0x98110705u);
constexpr HRESULT kAdsInvalidData = ToResult(0x98110706u);
constexpr HRESULT kAdsInvalidContext = ToResult(0x98110709u);
constexpr HRESULT kAdsOutOfMemory = ToResult(0x9811070Au);
constexpr HRESULT kAdsInvalidParameter = ToResult(0x9811070Bu);
constexpr HRESULT kAdsInvalidState = ToResult(0x98110712u);
constexpr HRESULT kAdsQueryInterfaceFailed = ToResult(0x9811071Au);
constexpr HRESULT kAdsInvalidClassId = ToResult(0x9811071Cu);
constexpr HRESULT kAdsInvalidObjectId = ToResult(0x9811071Du);

/// Operating-system status of a driver image that cannot be loaded for lack of memory.
constexpr HRESULT kStatusInsufficientResources = ToResult(0xC000009Au);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

/// The runtime's text for a code, or null for a code it has no text for. Real-time safe.
const char* ResultText(HRESULT hr);

}  // namespace velmorant
