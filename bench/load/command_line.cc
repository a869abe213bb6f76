/*
 * Splits argv once into a map from flag name to text, which the getters look up and convert at
 * each call. Parsing knows no flag names, so a tool passes its own list to Unknown to find
 * misspelt ones. Text that does not start as a number makes std::stoll or std::stod throw out of
 * the getter.
 */
#include "bench/load/command_line.h"

#include <algorithm>
#include <sstream>

namespace bench {

CommandLine::CommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      // The space in this key keeps a stray word from matching a plain flag name, so Unknown
      // returns it with the misspelt flags.
      values_["--unexpected " + arg] = "";
      continue;
    }
    arg.erase(0, 2);
    auto eq = arg.find('=');
    if (eq != std::string::npos) {
      values_[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      // Taking the next word also skips it in the loop. Only a leading "--" marks a flag, so
      // "--rate -1" stores "-1" as the value.
      values_[arg] = argv[++i];
    } else {
      values_[arg] = "true";
    }
  }
}

std::string CommandLine::String(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

long long CommandLine::Int(const std::string& name, long long fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : std::stoll(it->second);
}

double CommandLine::Double(const std::string& name, double fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : std::stod(it->second);
}

std::vector<long long> CommandLine::IntList(const std::string& name) const {
  std::vector<long long> out;
  std::istringstream in(String(name, ""));
  for (std::string item; std::getline(in, item, ',');) {
    // Empty items are skipped: "1000,,10000" gives two values, and an absent flag gives an empty
    // list.
    if (!item.empty()) out.push_back(std::stoll(item));
  }
  return out;
}

std::vector<double> CommandLine::DoubleList(const std::string& name) const {
  std::vector<double> out;
  std::istringstream in(String(name, ""));
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(std::stod(item));
  }
  return out;
}

std::vector<std::string> CommandLine::Unknown(const std::vector<std::string>& known) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : values_) {
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

}  // namespace bench
