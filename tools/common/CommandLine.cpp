/*
 * Turns command-line text into checked values and one-line errors. ParseCommandLine looks at the
 * command word itself before CLI11 does, so that a mistyped command gets a suggestion from
 * NearestName, and then reports CLI11's own errors through BadInput. When it returns false,
 * `exitCode` holds what the program should exit with. The option parsers below it return false on
 * bad text; those that take an `error` string name the option in it.
 */
#include "tools/common/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "host/SharedTypes.h"
#include "tools/common/CommandSupport.h"

namespace velmorant::tools {

namespace {

bool ParseNumber(const std::string& text, long minimum, long maximum, long& value) {
  // Nine digits at most keep the value below 1,000,000,000, which fits even a 32-bit long, so
  // strtol cannot overflow. Signs and spaces fail the digit test.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= minimum && value <= maximum;
}

// The first of what `parse` makes of `text`; its error prefixed with the option's name.
template <typename T>
bool TakeFirst(const char* option, const std::string& text,
               bool (*parse)(const std::string&, std::vector<T>&, std::string&), T& first,
               std::string& error) {
  std::vector<T> all;
  if (!parse(text, all, error)) {
    error = std::string(option) + ": " + error;
    return false;
  }
  // Relies on a successful parse leaving at least one entry; further entries are ignored.
  first = all.front();
  return true;
}

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of neighbours.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`. Row and
  // column 0 are pure insertions or deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours in swapped order cost one edit instead of two substitutions, so "raed" is 1
      // away from "read".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string ListNames(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return list;
}

// CLI11's message as one line of ours: its lines joined, its capital dropped.
std::string OneLine(std::string message) {
  while (!message.empty() && message.back() == '\n') message.pop_back();
  std::replace(message.begin(), message.end(), '\n', ' ');
  // Only a capital followed by a small letter is dropped, so a word in capitals such as an
  // option's type name keeps its form.
  if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
      std::islower(static_cast<unsigned char>(message[1]))) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return message;
}

}  // namespace

bool ParseCommandLine(CLI::App& app, int argc, const char* const* argv, int& exitCode) {
  std::vector<std::string> names;
  // The filter that accepts everything yields all registered commands; without a filter CLI11
  // returns only those that were parsed, which the error path below uses.
  for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    names.push_back(command->get_name());
  }
  // The first word that is not an option names the command: the program's options are flags.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    // A known command ends the check, so the words after it are left to CLI11 and are not taken
    // for commands.
    if (std::find(names.begin(), names.end(), word) != names.end()) break;
    const std::string nearest = NearestName(word, names);
    exitCode = BadInput("", "unknown command '" + word + "'" +
                                (nearest.empty() ? "; the commands are " + ListNames(names)
                                                 : "; did you mean '" + nearest + "'?"));
    return false;
  }
  try {
    app.parse(argc, argv);
    return true;
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help, with exit code 0. That is no bad input: app.exit prints the
    // text and returns the code.
    if (e.get_exit_code() == 0) {
      exitCode = app.exit(e);
      return false;
    }
    const std::vector<CLI::App*> parsed = app.get_subcommands();
    if (parsed.empty()) {
      exitCode = BadInput("", dynamic_cast<const CLI::RequiredError*>(&e) != nullptr
                                  ? "a command is required: " + ListNames(names) +
                                        " (velmorant --help tells what each does)"
                                  : OneLine(e.what()) + " (see velmorant --help)");
      return false;
    }
    // The error arose after a command was recognised, so the message carries its name and points
    // to its own help.
    const std::string command = parsed.back()->get_name();
    exitCode =
        BadInput(command.c_str(), OneLine(e.what()) + " (see velmorant " + command + " --help)");
    return false;
  }
}

std::string NearestName(const std::string& typed, const std::vector<std::string>& names) {
  std::string nearest;
  size_t best = 0;
  for (const std::string& name : names) {
    const size_t distance = EditDistance(typed, name);
    // Allows one edit per three letters of the name, and at least one: two for "replay", one for
    // "run". Beyond that a suggestion would be a guess.
    if (distance > std::max<size_t>(1, name.size() / 3)) continue;
    // An empty `nearest` means no match so far. The comparison is strict, so of equally close
    // names the first listed wins.
    if (nearest.empty() || distance < best) {
      nearest = name;
      best = distance;
    }
  }
  return nearest;
}

bool ParseAddressOption(const char* option, const std::string& text, net::CIpAddress& address,
                        std::string& error) {
  return TakeFirst(option, text, net::ParseAddress, address, error);
}

bool ParseEndpointOption(const char* option, const std::string& text, net::Endpoint& endpoint,
                         std::string& error) {
  return TakeFirst(option, text, net::ParseEndpoint, endpoint, error);
}

bool CheckCycleTime(uint32_t cycleUs, std::string& error) {
  if (cycleUs >= kMinCycleUs && cycleUs <= kMaxCycleUs) return true;
  error = "--cycle-us " + std::to_string(cycleUs) + ": the cycle must be " +
          std::to_string(kMinCycleUs) + " to " + std::to_string(kMaxCycleUs) + " us";
  return false;
}

// Accepts "all" or a comma-separated list of axes and ranges. Axes keep the order typed and
// duplicates are dropped: with at least four axes, "1-3,2,0" gives 1, 2, 3, 0. On false `axes` may
// hold the items read before the bad one.
bool ParseAxisList(const std::string& text, std::vector<int>& axes) {
  axes.clear();
  if (text == "all") {
    for (int i = 0; i < kAxisCount; ++i) axes.push_back(i);
    return true;
  }
  size_t start = 0;
  // The comparison includes the end of the text so that a trailing comma yields one more, empty
  // item, which ParseNumber rejects; "1," and an empty text both fail this way.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    const size_t dash = item.find('-');
    long first = 0;
    long last = 0;
    if (dash == std::string::npos) {
      if (!ParseNumber(item, 0, kAxisCount - 1, first)) return false;
      // A single number is treated as a range of one. In a range both ends are needed, so "-1" and
      // "2-" fail on their empty half, and "3-1" fails because it runs backwards.
      last = first;
    } else if (!ParseNumber(item.substr(0, dash), 0, kAxisCount - 1, first) ||
               !ParseNumber(item.substr(dash + 1), 0, kAxisCount - 1, last) || last < first) {
      return false;
    }
    for (long axis = first; axis <= last; ++axis) {
      if (std::find(axes.begin(), axes.end(), axis) == axes.end()) {
        axes.push_back(static_cast<int>(axis));
      }
    }
    start = comma + 1;
  }
  return !axes.empty();
}

}  // namespace velmorant::tools
