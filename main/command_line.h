// What the process is asked to do by its arguments: serve (none), check the configuration, or
// tell its version or usage.
#pragma once

#include <string>

namespace kolvanta {

enum class Command { Serve, CheckConfig, Version, Help, Refused };

// Anything but no argument or exactly one known option is Refused.
Command ParseCommandLine(int argc, const char* const* argv);

// The lines --help prints, and a refused command line prints before it ends.
std::string Usage();

// "kolvanta <version>"
std::string VersionLine();

}  // namespace kolvanta
