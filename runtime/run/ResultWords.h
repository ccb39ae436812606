#pragma once

#include <string>

#include "host/Result.h"

namespace velmorant::runtime {

/// "0x9811071D object ID is invalid", for people.
std::string DescribeResult(HRESULT hr);

/// `words`, then the code's name and value: "port 48898 is already in use (E_FAIL 0x80004005)".
std::string DescribeFailure(const std::string& words, HRESULT hr);

/// The code's text without its name, which DescribeFailure adds anyway; "failed" for a code
/// without a text.
std::string ResultReason(HRESULT hr);

}  // namespace velmorant::runtime
