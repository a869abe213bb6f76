// How log lines and failure texts write a TCP endpoint.
#pragma once

#include <string>

#include "netio/asio.h"

namespace http {

// "1.2.3.4:80", "[::1]:80", or ":80" for every address when `wildcard` is set.
std::string DescribeEndpoint(const netio::asio::ip::tcp::endpoint& endpoint, bool wildcard = false);

}  // namespace http
