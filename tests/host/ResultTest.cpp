/*
 * Pins the numeric values, names and texts of the result codes and how codes sort into success and
 * failure. One table drives the test of the known codes; the others cover codes that carry an
 * entry position, codes without a text, and the success values. ResultText and ResultName answer
 * with a C string or null, so a null check comes before a string is built from the answer.
 */
#include "host/Result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velmorant {
namespace {

struct CodeCase {
  HRESULT code;
  uint32_t bits;
  const char* name;
  const char* text;
};

// The codes' values and the runtime's texts for them, as tools show them to people.
constexpr CodeCase kCodes[] = {
    {E_POINTER, 0x80004003u, "E_POINTER", "E_POINTER: Invalid pointer"},
    {E_FAIL, 0x80004005u, "E_FAIL", "E_FAIL: Unspecified error"},
    {E_OUTOFMEMORY, 0x8007000Eu, "E_OUTOFMEMORY", "E_OUTOFMEMORY: Ran out of memory"},
    {kInvalidIndexGroup, 0x98110702u, "kInvalidIndexGroup", "invalid indexGroup"},
    {kInvalidIndexOffset, 0x98110703u, "kInvalidIndexOffset", "invalid indexOffset"},
    {kAccessDenied, 0x98110704u, "kAccessDenied", "reading/writing not permitted"},
    {kInvalidSize, 0x98110705u, "kInvalidSize", "parameter size not correct"},
    {kInvalidData, 0x98110706u, "kInvalidData", "invalid/corrupt data"},
    {kInvalidContext, 0x98110709u, "kInvalidContext",
     "invalid context (must be outside the real-time context)"},
    {kOutOfMemory, 0x9811070Au, "kOutOfMemory", "out of memory"},
    {kInvalidParameter, 0x9811070Bu, "kInvalidParameter", "invalid parameter value(s)"},
    {kInvalidState, 0x98110712u, "kInvalidState", "server is in invalid state"},
    {kQueryInterfaceFailed, 0x9811071Au, "kQueryInterfaceFailed", "query interface failed"},
    {kInvalidClassId, 0x9811071Cu, "kInvalidClassId", "class ID is invalid"},
    {kInvalidObjectId, 0x9811071Du, "kInvalidObjectId", "object ID is invalid"},
};

TEST(ResultTest, EveryCodeHasItsValueAndText) {
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(c.text);
    // HRESULT is signed and these codes have the top bit set, so they are negative; the cast
    // compares the bit pattern instead.
    EXPECT_EQ(static_cast<uint32_t>(c.code), c.bits);
    EXPECT_TRUE(Failed(c.code));
    // This has to stop the test, because building a std::string from a null pointer is undefined.
    ASSERT_NE(ResultText(c.code), nullptr);
    EXPECT_EQ(std::string(ResultText(c.code)), c.text);
    ASSERT_NE(ResultName(c.code), nullptr);
    EXPECT_EQ(std::string(ResultName(c.code)), c.name);
  }
}

TEST(ResultTest, EntryPositionInBits12To15KeepsTheBaseText) {
  // A size error of the third entry of an initial parameter list.
  ASSERT_NE(ResultText(ToResult(0x98113705u)), nullptr);
  EXPECT_EQ(std::string(ResultText(ToResult(0x98113705u))), "parameter size not correct");
  // The highest position, 0xF, also falls away: 0x9811F71D is looked up as 0x9811071D.
  EXPECT_EQ(std::string(ResultText(ToResult(0x9811F71Du))), "object ID is invalid");
  ASSERT_NE(ResultName(ToResult(0x98113705u)), nullptr);
  EXPECT_EQ(std::string(ResultName(ToResult(0x98113705u))), "kInvalidSize");
}

TEST(ResultTest, UnknownCodesHaveNoText) {
  EXPECT_EQ(ResultText(S_OK), nullptr);
  EXPECT_EQ(ResultText(ToResult(0x98110799u)), nullptr);
  // Dropping the position 3 gives 0x98110799, which has no text either, so the lookup must not
  // settle for a near match.
  EXPECT_EQ(ResultText(ToResult(0x98113799u)), nullptr);
  // Differs from E_POINTER in the last digit alone. The 4 in bits 12 to 15 belongs to such codes
  // and is no entry position.
  EXPECT_EQ(ResultText(ToResult(0x80004004u)), nullptr);
  EXPECT_EQ(ResultName(ToResult(0x98110799u)), nullptr);
}

TEST(ResultTest, SuccessIncludesNothingDone) {
  EXPECT_TRUE(Succeeded(S_OK));
  EXPECT_TRUE(Succeeded(S_FALSE));
  EXPECT_EQ(S_FALSE, 1);
  EXPECT_FALSE(Succeeded(kStatusInsufficientResources));
  EXPECT_EQ(static_cast<uint32_t>(kStatusInsufficientResources), 0xC000009Au);
}

}  // namespace
}  // namespace velmorant
