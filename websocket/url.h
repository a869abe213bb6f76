// Just enough URL parsing for the origin check: the host part of an absolute or relative URL,
// with the same acceptance rules as the browsers' peers on the Go side of the wire.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace websocket {

// The unescaped host part of `raw` (host and, when written, ":port"); empty when the URL has
// no authority. Fails when `raw` does not parse as a URL.
errors::Result<std::string> URLHost(std::string_view raw);

}  // namespace websocket
