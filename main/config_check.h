// kolvanta --check-config: the configuration loaded as start-up loads it, with every problem
// told in a line that names its key, for an operator before the service is (re)started.
#pragma once

#include <string>

namespace kolvanta {

// Loads the configuration from `path` into the process-wide record and checks every setting as
// start-up does. Prints a warning on standard error for each key that names no setting, each
// problem there too, and a last line on the outcome; returns the exit status: 0 when start-up
// would succeed, 1 when it would end with "Config error".
int CheckConfig(const std::string& path);

}  // namespace kolvanta
