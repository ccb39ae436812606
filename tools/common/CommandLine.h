#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "net/Endpoint.h"

namespace velmorant::tools {

/// Parses `argv` into `app`, whose subcommands are the commands. True when a command is to run.
/// False with `exitCode` set after --help or --version (0, printed to stdout) and after bad
/// usage (2), which is one line on stderr: "velmorant <command>: why", a misspelt command
/// answered with the nearest one.
bool ParseCommandLine(CLI::App& app, int argc, const char* const* argv, int& exitCode);

/// The one of `names` that `typed` is fewest edits away from (insertions, deletions,
/// substitutions, swaps of neighbours), if that is no more than one edit for every three letters
/// of the name (one at least); empty otherwise.
std::string NearestName(const std::string& typed, const std::vector<std::string>& names);

/// The address of `option`'s value (an IPv4 or IPv6 address or a host name): the first a name
/// resolves to, IPv4 first. False with "OPTION: why" in `error`.
bool ParseAddressOption(const char* option, const std::string& text, net::CIpAddress& address,
                        std::string& error);

/// The endpoint of `option`'s value ("HOST:PORT", "[IPv6]:PORT"): the first a name resolves to,
/// IPv4 first. False with "OPTION: why" in `error`.
bool ParseEndpointOption(const char* option, const std::string& text, net::Endpoint& endpoint,
                         std::string& error);

/// The task cycles a command accepts [us].
constexpr uint32_t kMinCycleUs = 10;
constexpr uint32_t kMaxCycleUs = 1000000;

/// Whether `cycleUs` is within kMinCycleUs to kMaxCycleUs; false with "--cycle-us N: the cycle
/// must be 10 to 1000000 us" in `error`.
bool CheckCycleTime(uint32_t cycleUs, std::string& error);

/// Axis indices from 0 to 49 as a list of numbers and ranges ("0,3,10-12", or "all"), in the
/// order given, without repeats; false for anything else.
bool ParseAxisList(const std::string& text, std::vector<int>& axes);

}  // namespace velmorant::tools
