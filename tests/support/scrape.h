// Asking the admin listener over loopback: one HTTP request per connection, and samples read off
// a scrape in the text exposition format.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/raw_tcp.h"

namespace testsupport {

// `method` `target` on a connection of its own to 127.0.0.1:`port`; a failure is a test failure
// and gives an empty response.
HttpResponse HttpOnce(uint16_t port, const std::string& method, const std::string& target);

// The value of the sample whose name and labels are written exactly `series`, or -1.
double Sample(const std::string& exposition, const std::string& series);

}  // namespace testsupport
