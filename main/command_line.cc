/*
 * Turns the arguments into one Command by exact comparison and builds the usage and version texts,
 * leaving the printing to the caller.
 */
#include "main/command_line.h"

#include <string_view>

namespace kolvanta {

Command ParseCommandLine(int argc, const char* const* argv) {
  // An argc of 0, without even a program name, also serves.
  if (argc <= 1) return Command::Serve;
  // Two options are refused even when both are known, so none is silently ignored.
  if (argc > 2) return Command::Refused;
  std::string_view option = argv[1];
  if (option == "--check-config") return Command::CheckConfig;
  if (option == "--version") return Command::Version;
  if (option == "--help" || option == "-h") return Command::Help;
  return Command::Refused;
}

std::string Usage() {
  return "usage: kolvanta [--check-config | --version | --help]\n"
         "\n"
         "Without an option, serves with config.json of the working directory.\n"
         "  --check-config  loads the configuration as start-up would, prints each problem\n"
         "                  and each unknown key, and exits 0 when start-up would succeed\n"
         "  --version       prints the version\n"
         "  --help          prints this text\n";
}

std::string VersionLine() { return std::string("kolvanta ") + KOLVANTA_VERSION; }

}  // namespace kolvanta
