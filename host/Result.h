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

// Codes of the runtime's device-messaging facility: 0x9811xxxx with the device-messaging error
// code (0x700 and up) in the low 12 bits.
constexpr HRESULT kInvalidIndexGroup = ToResult(0x98110702u);
constexpr HRESULT kInvalidIndexOffset = ToResult(0x98110703u);
constexpr HRESULT kAccessDenied = ToResult(0x98110704u);
constexpr HRESULT kInvalidSize = ToResult(0x98110705u);
constexpr HRESULT kInvalidData = ToResult(0x98110706u);
constexpr HRESULT kInvalidContext = ToResult(0x98110709u);
constexpr HRESULT kOutOfMemory = ToResult(0x9811070Au);
constexpr HRESULT kInvalidParameter = ToResult(0x9811070Bu);
constexpr HRESULT kInvalidState = ToResult(0x98110712u);
constexpr HRESULT kQueryInterfaceFailed = ToResult(0x9811071Au);
constexpr HRESULT kInvalidClassId = ToResult(0x9811071Cu);
constexpr HRESULT kInvalidObjectId = ToResult(0x9811071Du);

/// Operating-system status of a driver image that cannot be loaded for lack of memory.
constexpr HRESULT kStatusInsufficientResources = ToResult(0xC000009Au);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

/// The runtime's text for a code, or null for a code it has no text for. Real-time safe.
const char* ResultText(HRESULT hr);

/// The code's name as this header spells it ("E_FAIL", "kInvalidState"), or null for a code
/// without one; an entry position in bits 12-15 keeps the base code's name. Real-time safe.
const char* ResultName(HRESULT hr);

}  // namespace velmorant
