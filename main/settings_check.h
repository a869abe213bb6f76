// The settings a loaded configuration can hold but the service cannot honour.
#pragma once

#include "config/config.h"
#include "errors/error.h"

namespace kolvanta {

// The first such setting, as "<section>.<Key>: <reason>"; success when there is none.
errors::Error CheckSettings(const config::Config& cfg);

}  // namespace kolvanta
