/*
 * Sends each request over a fresh RawTcp connection and looks up single values in exposition text.
 */
#include "tests/support/scrape.h"

#include <gtest/gtest.h>

namespace testsupport {

HttpResponse HttpOnce(uint16_t port, const std::string& method, const std::string& target) {
  RawTcp tcp;
  if (errors::Error err = tcp.Connect("127.0.0.1", port)) {
    ADD_FAILURE() << err.Text();
    return {};
  }
  EXPECT_FALSE(tcp.Send(method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  auto [response, err] = tcp.ReadResponse(std::chrono::milliseconds(10000), method == "HEAD");
  EXPECT_FALSE(err) << method << " " << target << ": " << err.Text();
  return response;
}

double Sample(const std::string& exposition, const std::string& series) {
  // The newline and the space pin the whole series: `a` does not match `a_total 3`. They also make
  // up the 2 skipped before the number.
  size_t at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + series.size() + 2));
}

}  // namespace testsupport
