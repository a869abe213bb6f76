// kolvanta-call: makes one call through the gateway from the command line.
//   kolvanta-call ws://127.0.0.1:8080/ws Echo.say hello world
// Prints the reply envelope and exits 0 for a result, 1 for an error reply, 2 when the call
// could not be made.
#include <cstdio>
#include <string>
#include <string_view>

#include "json/json.h"
#include "netio/asio.h"
#include "netio/host_port.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = netio::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Target {
  std::string host, port, path;
};

bool ParseURL(std::string_view url, Target& target) {
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  target.path = slash == std::string_view::npos ? "/ws" : std::string(url.substr(slash));
  auto [hostPort, fault] = netio::SplitHostPort(authority);
  if (fault != netio::HostPortFault::kNone) return false;
  target.host = std::string(hostPort.host);
  target.port = std::string(hostPort.port);
  return !target.host.empty() && !target.port.empty();
}

std::string Envelope(std::string_view method, int argc, char** argv) {
  std::string out = R"({"protocol":"jsonrpc","id":1,"body":{"method":)";
  json::AppendString(out, method);
  out += R"(,"params":[)";
  for (int i = 0; i < argc; ++i) {
    if (i) out += ',';
    json::AppendString(out, argv[i]);
  }
  out += "]}}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Target target;
  if (argc < 3 || !ParseURL(argv[1], target)) {
    std::fprintf(stderr, "usage: %s ws://HOST:PORT/ws Target.method [params...]\n", argv[0]);
    return 2;
  }
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws).connect(resolver.resolve(target.host, target.port));
    std::string host = std::string(argv[1]).substr(5);
    host = host.substr(0, host.find('/'));
    ws.handshake(host, target.path);
    ws.write(asio::buffer(Envelope(argv[2], argc - 3, argv + 3)));
    beast::flat_buffer buffer;
    ws.read(buffer);
    std::string reply = beast::buffers_to_string(buffer.data());
    std::printf("%s\n", reply.c_str());
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);

    auto [doc, err] = json::Document::ParseFirst(reply);
    if (err) return 2;
    bool isError = false;
    doc.Root().ForEachMember([&](std::string_view key, json::Value value) {
      if (key == "error" && !value.IsNull()) isError = true;
    });
    return isError ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 2;
  }
}
