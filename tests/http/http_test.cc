/*
 * Drives the HTTP server over real loopback sockets and checks the bytes, connection state and log
 * text that come back. The fixture fills a mux with handlers, starts a pool of two I/O threads,
 * listens on a port the kernel picks and runs Serve on a thread of its own, while the tests talk
 * to it as raw TCP clients. Shutting down has an order: Close makes Serve return, the serving
 * thread is joined, and the pool is stopped last. Tests that need another address or other limits
 * build the same parts for themselves. The remaining ones call Listen or the mux directly, with no
 * client involved.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/listener.h"
#include "logging/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_tcp.h"

namespace {

namespace asio = netio::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using testsupport::HttpResponse;
using testsupport::RawTcp;

// `extra` must be whole header lines, each with its own CRLF, because the blank line that ends the
// head is appended right behind it. With no extra the request ends in "Host: test\r\n\r\n".
std::string Get(const std::string& target, const std::string& extra = "",
                const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\nHost: test\r\n" + extra + "\r\n";
}

// The length is taken from the body, so an empty one sends "Content-Length: 0" and further
// requests can be appended directly behind it for pipelining.
std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The body is a by-value parameter and so lives in the coroutine frame. That lets a plain lambda
// return this awaitable after its own locals, such as `echo` below, are gone. The exchange is held
// by reference and must outlive the awaitable.
asio::awaitable<void> Answer(http::Exchange& exchange, std::string body) {
  exchange.response().result(bhttp::status::ok);
  exchange.response().body() = std::move(body);
  co_return;
}

int IntOption(int fd, int level, int name) {
  // Stays -1 when getsockopt fails, so a failed query shows in the compared text instead of
  // passing for an option that is off.
  int value = -1;
  socklen_t size = sizeof(value);
  getsockopt(fd, level, name, &value, &size);
  return value;
}

// What a connection taken over does in the tests: reports what it got, then answers "PING" with
// "PONG" on its own and closes.
asio::awaitable<void> TakenSession(http::Stream taken, std::string greeting) {
  boost::system::error_code ec;
  int fd = taken.stream.socket().native_handle();
  // The options are read on the server's end of the socket and sent as text, as that is the only
  // way the client side can compare them.
  greeting += " keepalive=" + std::to_string(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE)) +
              " idle=" + std::to_string(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE)) +
              " interval=" + std::to_string(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL)) +
              " nodelay=" + std::to_string(IntOption(fd, IPPROTO_TCP, TCP_NODELAY)) + "|";
  co_await asio::async_write(taken.stream, asio::buffer(greeting), netio::Redirect(ec));
  if (ec) co_return;
  std::string ping;
  auto dynamic = asio::dynamic_buffer(ping);
  // The read has to stop after four bytes: the client keeps its side open while it waits for the
  // answer, so reading until end of stream would leave both sides waiting.
  co_await asio::async_read(taken.stream, dynamic, asio::transfer_exactly(4), netio::Redirect(ec));
  if (ec || ping != "PING") co_return;
  // The string_view leaves out the literal's terminating NUL, which a buffer made from the array
  // itself would send as a fifth byte. Returning afterwards destroys `taken`, and that closes the
  // connection.
  co_await asio::async_write(taken.stream, asio::buffer(std::string_view("PONG")),
                             netio::Redirect(ec));
}

// Creating an IPv6 socket can succeed on a machine that has no ::1 address, so the check goes as
// far as binding to it. The port stays 0, which lets the kernel choose a free one and rules out a
// clash with another process.
bool Ipv6LoopbackWorks() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// A server on 127.0.0.1 with a port of its own, serving on a pool of two I/O threads.
class HttpServerTest : public ::testing::Test {
 protected:
  // Routes are registered before the serving thread starts, so the table is complete when the
  // first request arrives.
  void SetUp() override {
    mux_.Handle("/ws", [](http::Exchange& e) { return Answer(e, "ws"); });
    mux_.Handle("/a/b", [](http::Exchange& e) { return Answer(e, "ab"); });
    mux_.Handle("/echo", [](http::Exchange& e) {
      // The parts are joined by single spaces, so a request without a body gives a text ending in
      // a space, as in "GET /echo?1 ".
      std::string echo = std::string(e.request().method_string()) + " " +
                         std::string(e.request().target()) + " " + e.request().body();
      return Answer(e, echo);
    });
    mux_.Handle("/plain", [](http::Exchange& e) -> asio::awaitable<void> {
      // Wrong on purpose: the body has five bytes, so a test can tell that the server replaces the
      // length with its own.
      e.response().set(bhttp::field::content_length, "99");
      e.response().set("X-Custom", "1");
      co_await Answer(e, "hello");
    });
    mux_.Handle("/typed", [](http::Exchange& e) -> asio::awaitable<void> {
      e.response().set(bhttp::field::content_type, "application/json");
      co_await Answer(e, "{}");
    });
    // Leaves the response untouched, which shows what the server sends for a handler that sets
    // nothing.
    mux_.Handle("/empty", [](http::Exchange&) -> asio::awaitable<void> { co_return; });
    mux_.Handle("/close", [](http::Exchange& e) -> asio::awaitable<void> {
      e.response().set(bhttp::field::connection, "close");
      co_await Answer(e, "bye");
    });
    mux_.Handle("/throw", [](http::Exchange&) -> asio::awaitable<void> {
      throw std::runtime_error("handler broke");
      // Never reached, but it makes the lambda a coroutine, so the exception comes out when the
      // handler is awaited and not from the plain call that creates the awaitable.
      co_return;
    });
    mux_.Handle("/throw-other", [](http::Exchange&) -> asio::awaitable<void> {
      // An int does not derive from std::exception, so only a catch-all can stop it.
      throw 42;
      co_return;
    });
    // This lambda is no coroutine itself, so the thread id is taken at the moment the handler is
    // called.
    mux_.Handle("/thread", [](http::Exchange& e) {
      std::ostringstream id;
      id << std::this_thread::get_id();
      return Answer(e, id.str());
    });
    mux_.Handle("/take", [](http::Exchange& e) -> asio::awaitable<void> {
      http::Stream taken = e.TakeOver();
      // The bytes must be copied out before `taken` is moved into the session below.
      std::string leftover = boost::beast::buffers_to_string(taken.buffer.data());
      std::string greeting = "taken:" + leftover +
                             " peer=" + std::to_string(e.RemoteEndpoint().port()) +
                             " flag=" + std::to_string(e.TakenOver());
      // The session is spawned detached on the handler's own executor and owns the stream, so the
      // handler can return at once while the session goes on.
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, TakenSession(std::move(taken), std::move(greeting)), asio::detached);
    });
    pool_.Start();
    auto [listener, error] = http::Listen("127.0.0.1:0");
    ASSERT_FALSE(error) << error.Text();
    listener_ = std::move(listener);
    // Serve blocks until the listener is closed, hence the separate thread.
    serving_ = std::thread([this] { served_ = listener_->Serve(mux_, pool_); });
  }

  // Runs even when SetUp failed at Listen, in which case there is no listener and no thread; the
  // two checks cover that. The second one also covers a test that has joined the thread itself.
  void TearDown() override {
    if (listener_) listener_->Close();
    if (serving_.joinable()) serving_.join();
    pool_.Stop();
  }

  RawTcp Connect() {
    RawTcp client;
    errors::Error error = client.Connect("127.0.0.1", listener_->Port());
    // A fatal ASSERT works only in functions returning void, so a failure is recorded here and the
    // client is returned all the same.
    EXPECT_FALSE(error) << error.Text();
    return client;
  }

  // Sends `request` on a new connection and reads one response.
  HttpResponse RoundTrip(const std::string& request) {
    RawTcp client = Connect();
    EXPECT_FALSE(client.Send(request));
    auto [response, error] = client.ReadResponse();
    EXPECT_FALSE(error) << error.Text();
    return response;
  }

  // The mux and the pool are used by Serve for as long as it runs; declared ahead of the listener
  // and the thread, they are also destroyed after them.
  http::ServeMux mux_;
  netio::IoPool pool_{2};
  std::unique_ptr<http::Listener> listener_;
  std::thread serving_;
  // Written by the serving thread, so it may be read only after `serving_` has been joined.
  errors::Error served_;
};

// The lookup uses what stands before the first '?': "/ws?token=1&next=/a/b" finds "/ws" although
// its query names another registered path. A trailing slash, a different case, a longer name or a
// mere prefix such as "/a" misses. "/" misses as well, since the fixture registers no root route.
TEST_F(HttpServerTest, RoutesMatchTheExactPathWithoutTheQuery) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/ws", 200, "ws"},
      {"/ws?token=1&next=/a/b", 200, "ws"},
      {"/ws?", 200, "ws"},
      {"/a/b", 200, "ab"},
      {"/a/b?ws", 200, "ab"},
      {"/ws/", 404, "404 page not found\n"},
      {"/ws/?x=1", 404, "404 page not found\n"},
      {"/wsx", 404, "404 page not found\n"},
      {"/WS", 404, "404 page not found\n"},
      {"/a", 404, "404 page not found\n"},
      {"/a/b/", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
      {"/debug/requests", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    HttpResponse response = RoundTrip(Get(c.target));
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
  }
}

// The head without its Date field, and that field's value.
std::pair<std::string, std::string> SplitDate(const std::string& head) {
  // The match begins at the CRLF ahead of the field, so the search for its end starts two bytes
  // later to pass over that CRLF. In "A\r\nDate: D\r\nB\r\n" the start is 1, the value begins at 1
  // + 8 = 9 and the end is 10, which gives "A\r\nB\r\n" and "D". Without the field the date is
  // empty, and IsCurrentHttpDate turns that down.
  size_t start = head.find("\r\nDate: ");
  if (start == std::string::npos) return {head, ""};
  size_t end = head.find("\r\n", start + 2);
  return {head.substr(0, start) + head.substr(end), head.substr(start + 8, end - start - 8)};
}

// True for an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") within a minute of now.
bool IsCurrentHttpDate(const std::string& text) {
  struct tm parsed {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
  // strptime also takes a day without its leading zero, so the length is checked too: "Mon, 02 Jan
  // 2006 15:04:05 GMT" has 29 characters, while the same date with "2" has 28.
  if (end == nullptr || *end != '\0' || text.size() != 29) return false;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone and fail on
  // machines away from GMT.
  return std::abs(difftime(timegm(&parsed), time(nullptr))) < 60;
}

TEST_F(HttpServerTest, NotFoundAnswerIsTheStandardOneByteForByte) {
  HttpResponse response = RoundTrip(Get("/missing"));
  auto [head, date] = SplitDate(response.head);
  // The date changes from run to run, so it is cut out for the exact comparison, and its place and
  // value are checked separately. The length of 19 counts the newline at the end of the body.
  EXPECT_EQ(head + response.body,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 19\r\n"
            "\r\n"
            "404 page not found\n");
  // The date sits between the route's own fields and the length.
  EXPECT_NE(response.head.find("nosniff\r\nDate: " + date + "\r\nContent-Length: 19\r\n"),
            std::string::npos)
      << response.head;
  EXPECT_TRUE(IsCurrentHttpDate(date)) << date;
}

TEST_F(HttpServerTest, HandlerAnswersGetOnlyLengthAndDateAdded) {
  struct Case {
    std::string name;
    std::string request;
    std::string head;  // the expected head with the Date field left out
    std::string body;
  } cases[] = {
      {"no content type is invented; a wrong length is replaced", Get("/plain"),
       "HTTP/1.1 200 OK\r\nX-Custom: 1\r\nContent-Length: 5\r\n\r\n", "hello"},
      {"the handler's content type is kept", Get("/typed"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n", "{}"},
      {"an empty answer is 200 with length 0", Get("/empty"),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"a HEAD answer has the length but no body", "HEAD /plain HTTP/1.1\r\nHost: test\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Custom: 1\r\nContent-Length: 5\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    RawTcp client = Connect();
    ASSERT_FALSE(client.Send(c.request));
    // A HEAD answer announces five bytes that never follow, so the reader must be told not to wait
    // for them. If the server did send them, they would land in front of the next answer and spoil
    // the second request below.
    auto [response, error] =
        client.ReadResponse(RawTcp::kDefaultTimeout, c.request.starts_with("HEAD"));
    ASSERT_FALSE(error) << c.name << ": " << error.Text();
    auto [head, date] = SplitDate(response.head);
    EXPECT_TRUE(IsCurrentHttpDate(date)) << c.name << ": " << date;
    EXPECT_EQ(head, c.head) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
    EXPECT_FALSE(response.HasHeader("Server")) << c.name;
    // Nothing beyond the answer was written: the connection serves the next request at once.
    ASSERT_FALSE(client.Send(Get("/ws")));
    auto [next, nextError] = client.ReadResponse();
    EXPECT_FALSE(nextError) << c.name << ": " << nextError.Text();
    EXPECT_EQ(next.body, "ws") << c.name;
  }
}

// A Connection field is expected only where the outcome departs from the version's default:
// "close" on HTTP/1.1 and "keep-alive" on HTTP/1.0. An HTTP/1.0 connection that closes carries
// none. "foo, Close" shows that the field is read as a list of tokens without regard to case.
TEST_F(HttpServerTest, ConnectionIsKeptOrClosedAsTheVersionAndHeadersSay) {
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
    std::string connectionField;
    bool keptOpen;
  } cases[] = {
      {"HTTP/1.1 keeps by default", Get("/ws"), "HTTP/1.1 200 OK", "", true},
      {"HTTP/1.1 asking to close", Get("/ws", "Connection: close\r\n"), "HTTP/1.1 200 OK", "close",
       false},
      {"HTTP/1.1 with the token among others", Get("/ws", "Connection: foo, Close\r\n"),
       "HTTP/1.1 200 OK", "close", false},
      {"HTTP/1.0 closes by default", Get("/ws", "", "HTTP/1.0"), "HTTP/1.0 200 OK", "", false},
      {"HTTP/1.0 asking to keep", Get("/ws", "Connection: keep-alive\r\n", "HTTP/1.0"),
       "HTTP/1.0 200 OK", "keep-alive", true},
      {"the handler asking to close", Get("/close"), "HTTP/1.1 200 OK", "close", false},
      {"an unknown path keeps", Get("/nowhere"), "HTTP/1.1 404 Not Found", "", true},
  };
  for (const auto& c : cases) {
    RawTcp client = Connect();
    ASSERT_FALSE(client.Send(c.request));
    auto [response, error] = client.ReadResponse();
    ASSERT_FALSE(error) << c.name << ": " << error.Text();
    EXPECT_TRUE(response.head.starts_with(c.statusLine + "\r\n")) << c.name << "\n"
                                                                  << response.head;
    EXPECT_EQ(response.Header("Connection"), c.connectionField) << c.name;
    if (c.keptOpen) {
      // A second answer, from another route, proves that the connection is still in use; a socket
      // that merely stays open would not.
      ASSERT_FALSE(client.Send(Get("/a/b")));
      auto [second, secondError] = client.ReadResponse();
      EXPECT_FALSE(secondError) << c.name << ": " << secondError.Text();
      EXPECT_EQ(second.body, "ab") << c.name;
    } else {
      EXPECT_EQ(client.ReadUntilClose(2s), "") << c.name;
      EXPECT_TRUE(client.PeerClosed()) << c.name;
    }
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  RawTcp client = Connect();
  // All six requests leave in one write, so the server may read several at once and must keep what
  // lies beyond the current one. The POST bodies have to be consumed to their exact length, or the
  // next request line would be misread.
  ASSERT_FALSE(client.Send(Get("/echo?1") + Post("/echo?2", "body two") + Get("/missing") +
                           Post("/echo?3", "") + Get("/echo?4", "Connection: close\r\n") +
                           Get("/echo?never")));
  // The texts ending in a space come from requests with an empty body. The 404 in the middle shows
  // that an unknown path does not break the sequence.
  const std::vector<std::string> expected = {"GET /echo?1 ", "POST /echo?2 body two",
                                             "404 page not found\n", "POST /echo?3 ",
                                             "GET /echo?4 "};
  for (const auto& body : expected) {
    auto [response, error] = client.ReadResponse();
    ASSERT_FALSE(error) << error.Text();
    EXPECT_EQ(response.body, body);
  }
  // The request after the one that asked to close is never answered.
  EXPECT_EQ(client.ReadUntilClose(2s), "");
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(HttpServerTest, BodyAwaitedBehindExpectContinueIsAskedFor) {
  RawTcp client = Connect();
  ASSERT_FALSE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until the interim answer has arrived. A server that silently waited for
  // the body would leave both sides waiting until this read times out.
  auto [interim, error] = client.ReadResponse();
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_FALSE(client.Send("data"));
  auto [response, finalError] = client.ReadResponse();
  ASSERT_FALSE(finalError) << finalError.Text();
  EXPECT_EQ(response.body, "POST /echo data");
}

TEST_F(HttpServerTest, HandlerFailureEndsOnlyItsOwnConnection) {
  struct Case {
    std::string target;
    std::string logged;
  } cases[] = {
      {"/throw", "handler broke"},
      {"/throw-other", "unknown exception"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the log line of one failure from satisfying the check of
    // the next.
    testsupport::LogCapture log;
    // Served once before the failure and again after it, which shows that a connection already
    // open survives the other one's exception.
    RawTcp bystander = Connect();
    ASSERT_FALSE(bystander.Send(Get("/ws")));
    ASSERT_FALSE(bystander.ReadResponse().second);

    RawTcp failing = Connect();
    ASSERT_FALSE(failing.Send(Get(c.target)));
    // Waiting for the close comes before taking the log: the test counts on the failure being
    // logged by the time the connection ends. The empty result also shows that no part of an
    // answer was sent.
    EXPECT_EQ(failing.ReadUntilClose(), "") << c.target;
    EXPECT_TRUE(failing.PeerClosed()) << c.target;
    std::string logged = log.Take();
    EXPECT_NE(logged.find("http: failure serving 127.0.0.1:"), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;

    ASSERT_FALSE(bystander.Send(Get("/a/b")));
    auto [kept, keptError] = bystander.ReadResponse();
    EXPECT_FALSE(keptError) << c.target << ": " << keptError.Text();
    EXPECT_EQ(kept.body, "ab");
    // A fresh connection shows that accepting goes on too.
    EXPECT_EQ(RoundTrip(Get("/ws")).body, "ws") << c.target;
  }
}

TEST_F(HttpServerTest, TakeOverHandsTheStreamAndLeftoverBytesToTheHandler) {
  RawTcp client = Connect();
  // The extra bytes go out in the same write as the request, so the server can read them together
  // with the head; they must then reach the handler through the stream's buffer and not be lost.
  ASSERT_FALSE(client.Send(Get("/take") + "LEFTOVER"));
  sockaddr_in local{};
  socklen_t size = sizeof(local);
  // The client's local port is the peer port the server sees, so it is the number expected in the
  // greeting.
  getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&local), &size);
  std::string greeting = "taken:LEFTOVER peer=" + std::to_string(ntohs(local.sin_port)) +
                         " flag=1 keepalive=1 idle=180 interval=180 nodelay=1|";
  // The session stays open after its greeting, so the read is bounded by the expected length;
  // reading until close would wait for a session that is itself waiting for "PING".
  auto [got, error] = client.ReadExactly(greeting.size());
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(got, greeting);
  // The server neither answers nor reads any more: "PING" reaches the handler's own session.
  ASSERT_FALSE(client.Send("PING"));
  EXPECT_EQ(client.ReadUntilClose(), "PONG");
  EXPECT_TRUE(client.PeerClosed());
}

// Header fields of 1000 bytes each, `size` bytes or a little more in all.
std::string ManyFields(size_t size) {
  std::string fields;
  // The size is checked before each field is added, so the result passes `size` by less than one
  // line of about 1010 bytes. Asking for the limit less 2048 therefore still leaves some 1000
  // bytes for the request line and Host.
  for (int i = 0; fields.size() < size; ++i) {
    fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  }
  return fields;
}

TEST_F(HttpServerTest, OversizedAndMalformedRequestsAreRefusedAndClosed) {
  // A refusal carries the status as its body and has neither a length nor a date, so the body ends
  // where the connection does.
  auto refusal = [](const std::string& status) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
  };
  struct Case {
    std::string name;
    std::string request;
    std::string answer;  // the whole answer, or only the status line for accepted requests
    bool closed;
  } cases[] = {
      {"a head over 1 MiB",
       Get("/ws", "X-Big: " + std::string(http::kMaxHeaderBytes, 'a') + "\r\n"),
       refusal("431 Request Header Fields Too Large"), true},
      {"a head of many fields over 1 MiB", Get("/ws", ManyFields(http::kMaxHeaderBytes + 1)),
       refusal("431 Request Header Fields Too Large"), true},
      {"a head of many fields just under 1 MiB",
       Get("/ws", ManyFields(http::kMaxHeaderBytes - 2048)), "HTTP/1.1 200 OK", false},
      // Beast stores no field value over 64 KiB; such a field is refused like a head too large.
      {"one field over 64 KiB", Get("/ws", "X-Big: " + std::string(70000, 'a') + "\r\n"),
       refusal("431 Request Header Fields Too Large"), true},
      {"a target over 64 KiB", Get("/ws?" + std::string(70000, 'q')), "HTTP/1.1 200 OK", false},
      {"a declared body over the limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(http::kMaxBodyBytes + 1) + "\r\n\r\n",
       refusal("413 Request Entity Too Large"), true},
      {"a chunked body over the limit",
       [] {
         // 1 << 20 is 1048576 bytes, or 100000 in hexadecimal, which is the size line written
         // before each chunk; the two must change together.
         std::string chunk(1 << 20, 'c');
         std::string request =
             "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
         // With `<=` the loop adds one more chunk when the total is exactly at the limit, so the
         // body always ends up above it, by at most one chunk.
         for (uint64_t sent = 0; sent <= http::kMaxBodyBytes; sent += chunk.size()) {
           request += "100000\r\n" + chunk + "\r\n";
         }
         return request + "0\r\n\r\n";
       }(),
       refusal("413 Request Entity Too Large"), true},
      {"a body at the limit", Post("/echo", std::string(http::kMaxBodyBytes - 64, 'b')),
       "HTTP/1.1 200 OK", false},
      {"a request line that is not one", "GARBAGE\r\n\r\n", refusal("400 Bad Request"), true},
      {"a field without a colon", Get("/ws", "No colon here\r\n"), refusal("400 Bad Request"),
       true},
      {"a length that is no number", Get("/ws", "Content-Length: ten\r\n"),
       refusal("400 Bad Request"), true},
      {"an unknown version", Get("/ws", "", "HTTP/9.9"), refusal("400 Bad Request"), true},
  };
  for (const auto& c : cases) {
    RawTcp client = Connect();
    // The whole request is sent before anything is read, even where the server can refuse it
    // early. Closing with input still unread can make TCP reset the connection, which could fail
    // this send or lose the answer.
    ASSERT_FALSE(client.Send(c.request)) << c.name;
    auto [response, error] = client.ReadResponse(10s);
    ASSERT_FALSE(error) << c.name << ": " << error.Text();
    if (c.closed) {
      // Refusals are compared in full; for accepted requests only the status line is, as the rest
      // holds a date and varies with the route.
      EXPECT_EQ(response.Raw(), c.answer) << c.name;
      EXPECT_EQ(client.ReadUntilClose(), "") << c.name;
      EXPECT_TRUE(client.PeerClosed()) << c.name;
    } else {
      EXPECT_TRUE(response.head.starts_with(c.answer + "\r\n")) << c.name << "\n" << response.head;
    }
  }
}

TEST_F(HttpServerTest, EachConnectionStaysOnOneIoThreadAndConnectionsAreSpread) {
  RawTcp first = Connect();
  RawTcp second = Connect();
  std::vector<std::string> firstThreads, secondThreads;
  for (int i = 0; i < 3; ++i) {
    // The pairs hold pointers, so the copies made by the loop still refer to the same clients and
    // lists. Taking turns between the connections would expose one that moves to another thread
    // when its neighbour is active.
    for (auto [client, threads] : {std::pair{&first, &firstThreads}, {&second, &secondThreads}}) {
      ASSERT_FALSE(client->Send(Get("/thread")));
      auto [response, error] = client->ReadResponse();
      ASSERT_FALSE(error) << error.Text();
      threads->push_back(response.body);
    }
  }
  EXPECT_EQ(firstThreads, std::vector<std::string>(3, firstThreads[0]));
  EXPECT_EQ(secondThreads, std::vector<std::string>(3, secondThreads[0]));
  // Holds because the fixture's pool has two threads and the two connections are expected on
  // different ones; with a pool of one it would fail.
  EXPECT_NE(firstThreads[0], secondThreads[0]);
}

TEST_F(HttpServerTest, CloseEndsServingButNotTheConnectionsServed) {
  RawTcp client = Connect();
  ASSERT_FALSE(client.Send(Get("/ws")));
  ASSERT_FALSE(client.ReadResponse().second);

  listener_->Close();
  // The join makes `served_` readable here and leaves the thread unjoinable, so TearDown skips its
  // own join.
  serving_.join();
  EXPECT_EQ(served_.Text(), "http: Server closed");
  RawTcp refused;
  // Connect returns an error, which is true on failure: the port must no longer accept anyone.
  EXPECT_TRUE(refused.Connect("127.0.0.1", listener_->Port()));

  // The pool is still running, as only TearDown stops it, so the open connection can go on being
  // served.
  ASSERT_FALSE(client.Send(Get("/a/b")));
  auto [response, error] = client.ReadResponse();
  EXPECT_FALSE(error) << error.Text();
  EXPECT_EQ(response.body, "ab");
}

// Listens on `address`, then checks that a request reaches the server through each of `hosts`.
void ExpectServes(const std::string& address, const std::vector<std::string>& hosts) {
  http::ServeMux mux;
  mux.Handle("/", [](http::Exchange& e) { return Answer(e, "up"); });
  netio::IoPool pool(1);
  pool.Start();
  auto [listener, error] = http::Listen(address);
  ASSERT_FALSE(error) << address << ": " << error.Text();
  ASSERT_NE(listener->Port(), 0) << address;
  errors::Error served;
  std::thread serving([&] { served = listener->Serve(mux, pool); });
  for (const auto& host : hosts) {
    RawTcp client;
    errors::Error connectError = client.Connect(host, listener->Port());
    EXPECT_FALSE(connectError) << address << " via " << host << ": " << connectError.Text();
    // Moves on to the next host instead of returning, because the serving thread must be joined
    // below: destroying a joinable std::thread ends the process.
    if (connectError) continue;
    EXPECT_FALSE(client.Send(Get("/")));
    EXPECT_EQ(client.ReadResponse().first.body, "up") << address << " via " << host;
  }
  listener->Close();
  serving.join();
  pool.Stop();
}

// With a header timeout, a body must come within the same time as its head.
TEST(HttpLimits, HeaderTimeoutBoundsTheBodyToo) {
  // The incomplete requests send 5 of 10 declared bytes, or one chunk without the closing zero
  // chunk, and then leave the connection open. Nothing but the server's own time limit can end
  // them.
  http::ServeMux mux;
  mux.Handle("/echo", [](http::Exchange& e) { return Answer(e, e.request().body()); });
  netio::IoPool pool(1);
  pool.Start();
  http::Limits limits;
  limits.HeaderTimeout = 1s;
  auto [listener, error] = http::Listen("127.0.0.1:0", limits);
  ASSERT_FALSE(error) << error.Text();
  errors::Error served;
  std::thread serving([&, &listener = listener] { served = listener->Serve(mux, pool); });
  struct Case {
    std::string name;
    std::string request;
    std::string body;  // the answer's body; empty: closed without an answer
  } cases[] = {
      {"a whole body", Post("/echo", "0123456789"), "0123456789"},
      {"a body that stops short",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234", ""},
      {"a chunked body without its last chunk",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n", ""},
  };
  for (const auto& c : cases) {
    RawTcp client;
    ASSERT_FALSE(client.Connect("127.0.0.1", listener->Port())) << c.name;
    ASSERT_FALSE(client.Send(c.request)) << c.name;
    if (c.body.empty()) {
      // Five seconds is well above the limit of one, so the close seen here is the server's and
      // not the client giving up.
      EXPECT_EQ(client.ReadUntilClose(5s), "") << c.name;
      EXPECT_TRUE(client.PeerClosed()) << c.name;
      continue;
    }
    auto [response, readError] = client.ReadResponse(5s);
    ASSERT_FALSE(readError) << c.name << ": " << readError.Text();
    EXPECT_EQ(response.body, c.body) << c.name;
  }
  listener->Close();
  serving.join();
  EXPECT_EQ(served.Text(), "http: Server closed");
  pool.Stop();
}

TEST(HttpListen, AddressesAreTakenAsGiven) {
  bool v6 = Ipv6LoopbackWorks();
  ExpectServes("127.0.0.1:0", {"127.0.0.1"});
  // No hosts to try: whether the name resolves to the IPv4 or the IPv6 loopback depends on the
  // machine, so only listening, a port other than 0 and a clean stop are checked.
  ExpectServes("localhost:0", {});
  // An empty host means every local address, so where IPv6 works the same listener must be
  // reachable through both families.
  ExpectServes(":0", v6 ? std::vector<std::string>{"127.0.0.1", "::1"}
                        : std::vector<std::string>{"127.0.0.1"});
  if (v6) ExpectServes("[::1]:0", {"::1"});
}

// The texts are compared whole. An address with a port out of range is reported by its port alone,
// "70000", while the errors about colons and brackets quote the full address. A port that is not a
// number is looked up as a service name.
TEST(HttpListen, BadAddressesFailWithTheirReason) {
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
      {"[::1]:80:80", "listen tcp: address [::1]:80:80: too many colons in address"},
      {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
      {"a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  http::ServeMux mux;
  // Never started: each address fails before anything is served, which is also why ListenAndServe
  // returns here at all.
  netio::IoPool pool(1);
  for (const auto& c : cases) {
    auto [listener, error] = http::Listen(c.address);
    EXPECT_EQ(listener, nullptr) << c.address;
    EXPECT_EQ(error.Text(), c.error) << c.address;
    EXPECT_EQ(http::ListenAndServe(c.address, mux, pool).Text(), c.error) << c.address;
  }
}

TEST(HttpListen, PortInUseFails) {
  bool v6 = Ipv6LoopbackWorks();
  struct Case {
    std::string first;
    // Both are functions of the port, which is known only once the first listener has been given
    // one.
    std::function<std::string(uint16_t)> second;
    std::function<std::string(uint16_t)> error;
  } cases[] = {
      {"127.0.0.1:0", [](uint16_t p) { return "127.0.0.1:" + std::to_string(p); },
       [](uint16_t p) {
         return "listen tcp 127.0.0.1:" + std::to_string(p) + ": bind: address already in use";
       }},
      {":0", [](uint16_t p) { return ":" + std::to_string(p); },
       [](uint16_t p) {
         return "listen tcp :" + std::to_string(p) + ": bind: address already in use";
       }},
      {"[::1]:0", [](uint16_t p) { return "[::1]:" + std::to_string(p); },
       [](uint16_t p) {
         return "listen tcp [::1]:" + std::to_string(p) + ": bind: address already in use";
       }},
  };
  for (const auto& c : cases) {
    if (!v6 && c.first.starts_with("[")) continue;
    // `holder` lives until the end of the round and keeps the port taken; it never serves, so
    // listening alone must be enough to block the second one.
    auto [holder, error] = http::Listen(c.first);
    ASSERT_FALSE(error) << error.Text();
    auto [second, secondError] = http::Listen(c.second(holder->Port()));
    EXPECT_EQ(second, nullptr) << c.first;
    EXPECT_EQ(secondError.Text(), c.error(holder->Port())) << c.first;
  }
}

TEST(HttpServeMux, DefaultMuxIsOneTableAndLaterRoutesReplace) {
  EXPECT_EQ(&http::DefaultServeMux(), &http::DefaultServeMux());
  http::ServeMux mux;
  EXPECT_EQ(mux.Find("/x"), nullptr);
  int called = 0;
  mux.Handle("/x", [&](http::Exchange&) -> asio::awaitable<void> {
    called = 1;
    co_return;
  });
  mux.Handle("/x", [&](http::Exchange&) -> asio::awaitable<void> {
    called = 2;
    co_return;
  });
  // Find gets the target with its query and drops that itself, so "/x?q" leads to the route "/x".
  const http::Handler* handler = mux.Find("/x?q");
  ASSERT_NE(handler, nullptr);
  http::Request request;
  http::Response response;
  asio::io_context context;
  // The handler ignores the exchange, yet one cannot be built without a stream, so an unconnected
  // stream with an empty buffer is enough.
  http::Stream stream{boost::beast::tcp_stream(context), {}};
  http::Exchange exchange(request, response, stream);
  asio::co_spawn(context, (*handler)(exchange), asio::detached);
  // Runs the spawned handler and returns when no work is left, so `called` is final afterwards. A
  // value of 1 would mean that the first route had been kept, and 0 that no handler ran.
  context.run();
  EXPECT_EQ(called, 2);
}

}  // namespace
