// kolvanta-call: makes one call through the gateway from the command line.
//   kolvanta-call ws://127.0.0.1:8080/ws Echo.say hello world
// Prints the reply envelope and exits 0 for a result, 1 for an error reply, 2 when the call
// could not be made.
//   kolvanta-call --stream ws://127.0.0.1:8080/ws Clock.ticks 5 1000
// Opens a stream instead (protocol "stream", served when the gateway's stream.Enabled is set) and
// prints each envelope as it comes, up to the stream's end: exits 0 after {"done":true}, 1 after
// a failed end, 2 when the connection ends before either. Ctrl-C cancels the stream (results
// already under way still come, then its end); a second Ctrl-C quits at once.
#include <csignal>
#include <cstdio>
#include <cstring>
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
using Socket = websocket::stream<beast::tcp_stream>;

constexpr int kFailed = 2;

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

std::string Envelope(std::string_view protocol, std::string_view method, int argc, char** argv) {
  std::string out = R"({"protocol":)";
  json::AppendString(out, protocol);
  out += R"(,"id":1,"body":{"method":)";
  json::AppendString(out, method);
  out += R"(,"params":[)";
  for (int i = 0; i < argc; ++i) {
    if (i) out += ',';
    json::AppendString(out, argv[i]);
  }
  out += "]}}";
  return out;
}

// What an envelope says about the call: an error reply (its "error" is not null), a stream's
// successful end (its body is {"done":true}), or neither.
struct Outcome {
  bool error = false;
  bool done = false;
};

Outcome OutcomeOf(std::string_view envelope) {
  Outcome outcome;
  auto [doc, err] = json::Document::ParseFirst(envelope);
  if (err) return outcome;
  doc.Root().ForEachMember([&](std::string_view key, json::Value value) {
    if (key == "error" && !value.IsNull()) outcome.error = true;
    if (key != "body") return;
    value.ForEachMember([&](std::string_view bodyKey, json::Value member) {
      auto [done, notBool] = member.Bool();
      if (bodyKey == "done" && !notBool && done) outcome.done = true;
    });
  });
  return outcome;
}

int Call(Socket& ws, std::string_view method, int argc, char** argv) {
  ws.write(asio::buffer(Envelope("jsonrpc", method, argc, argv)));
  beast::flat_buffer buffer;
  ws.read(buffer);
  std::string reply = beast::buffers_to_string(buffer.data());
  std::printf("%s\n", reply.c_str());
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
  auto [doc, err] = json::Document::ParseFirst(reply);
  if (err) return kFailed;
  return OutcomeOf(reply).error ? 1 : 0;
}

// A stream's envelopes, printed as they come, until its end; Ctrl-C asks the gateway to cancel.
class streamPrinter {
 public:
  streamPrinter(asio::io_context& io, Socket& ws)
      : io_(io), ws_(ws), signals_(io, SIGINT, SIGTERM) {}

  // Opens the stream; the exit status once io_ has run out of work.
  void Open(std::string_view method, int argc, char** argv) {
    WaitForSignal();
    open_ = Envelope("stream", method, argc, argv);
    ws_.async_write(asio::buffer(open_), [this](beast::error_code ec, size_t) {
      if (ec) {
        End(kFailed, "cannot open the stream: " + ec.message());
        return;
      }
      opened_ = true;
      if (cancelWanted_) Cancel();
    });
    ReadNext();
  }

  int Status() const { return status_; }

 private:
  void ReadNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) {
        End(kFailed, "the connection ended before the stream did: " + ec.message());
        return;
      }
      std::string envelope = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      std::printf("%s\n", envelope.c_str());
      std::fflush(stdout);
      Outcome outcome = OutcomeOf(envelope);
      if (outcome.error || outcome.done) {
        End(outcome.error ? 1 : 0, "");
        ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
        return;
      }
      ReadNext();
    });
  }

  void WaitForSignal() {
    signals_.async_wait([this](beast::error_code ec, int) {
      if (ec) return;
      if (cancelWanted_) {
        End(kFailed, "stopped before the stream's end");
        io_.stop();
        return;
      }
      cancelWanted_ = true;
      // One write at a time: a Ctrl-C that comes while the stream is still being opened is sent
      // once that write is done.
      if (opened_) Cancel();
      WaitForSignal();
    });
  }

  void Cancel() {
    ws_.async_write(asio::buffer(kCancel), [](beast::error_code, size_t) {});
  }

  void End(int status, const std::string& why) {
    if (ended_) return;
    ended_ = true;
    status_ = status;
    if (!why.empty()) std::fprintf(stderr, "kolvanta-call: %s\n", why.c_str());
    signals_.cancel();
  }

  static constexpr std::string_view kCancel =
      R"({"protocol":"stream","id":1,"body":{"cancel":true}})";
  asio::io_context& io_;
  Socket& ws_;
  asio::signal_set signals_;
  std::string open_;
  beast::flat_buffer buffer_;
  bool opened_ = false;
  bool cancelWanted_ = false;
  bool ended_ = false;
  int status_ = kFailed;
};

}  // namespace

int main(int argc, char** argv) {
  const char* program = argv[0];
  const bool stream = argc > 1 && std::strcmp(argv[1], "--stream") == 0;
  if (stream) {
    --argc;
    ++argv;
  }
  Target target;
  if (argc < 3 || !ParseURL(argv[1], target)) {
    std::fprintf(stderr, "usage: %s [--stream] ws://HOST:PORT/ws Target.method [params...]\n",
                 program);
    return kFailed;
  }
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    Socket ws(io);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws).connect(resolver.resolve(target.host, target.port));
    std::string host = std::string(argv[1]).substr(5);
    host = host.substr(0, host.find('/'));
    ws.handshake(host, target.path);
    if (!stream) return Call(ws, argv[2], argc - 3, argv + 3);
    // A stream lasts as long as the backend keeps it: no deadline on its reads.
    beast::get_lowest_layer(ws).expires_never();
    streamPrinter printer(io, ws);
    printer.Open(argv[2], argc - 3, argv + 3);
    io.run();
    return printer.Status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return kFailed;
  }
}
