// The registry and the protocol table, many clients at once, and a client driven through a fake
// connection. These cases also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "tests/server/ws_fixture.h"
#include "tests/support/ws_client.h"

namespace servertest {
namespace {

namespace asio = netio::asio;
using testsupport::WsClient;

// Durations in the options are plain integers, a million to the millisecond, so 10 * kMs is ten
// milliseconds.
constexpr int64_t kMs = 1'000'000;

// Registering folds the name to lower case but looking it up does not, so a caller has to fold the
// name before it asks.
TEST(ProtocolTableTest, RegisteredLowerCaseFoundOnlyExactly) {
  server::ServerPtr srv = server::New(TestOptions());
  auto first = std::make_shared<EchoHandler>();
  auto second = std::make_shared<EchoHandler>();
  srv->RegistProtocol("JsonRpc", first);
  EXPECT_EQ(srv->ProtocolHandler("jsonrpc"), first.get());
  EXPECT_EQ(srv->ProtocolHandler("JsonRpc"), nullptr);
  EXPECT_EQ(srv->ProtocolHandler("JSONRPC"), nullptr);
  // Folds to the same key as the first registration and replaces its handler.
  srv->RegistProtocol("JSONRPC", second);
  EXPECT_EQ(srv->ProtocolHandler("jsonrpc"), second.get());
  EXPECT_EQ(srv->ProtocolHandler("other"), nullptr);
}

TEST(RegistryTest, UnknownIdentifier) {
  server::ServerPtr srv = server::New(TestOptions());
  EXPECT_FALSE(srv->GetClient("nobody"));
  EXPECT_FALSE(srv->IsConnected("nobody"));
  // An identifier nobody holds is not an error to Disconnect, which lets callers disconnect a
  // client that may already be gone.
  EXPECT_FALSE(srv->Disconnect("nobody"));
}

TEST(RegistryTest, DuplicateIdentifierIsRefusedAndTheNextRegisters) {
  testsupport::LogCapture log;
  std::atomic<int> calls{0};
  server::Options options = TestOptions();
  // The first two connections both get "dup" and the third gets "id-2". The counter is atomic
  // because the generator is called from the server's threads.
  options.IDGenerator = [&calls](const http::Request&) {
    int n = calls++;
    return n < 2 ? std::string("dup") : "id-" + std::to_string(n);
  };
  WsServer ws(options);
  auto first = WsClient::Dial(ws.Port()).first;
  ASSERT_TRUE(first);
  ASSERT_TRUE(ws.events.WaitConnects(1));
  // The dial itself succeeds: the refusal comes after the handshake, and the peer sees it as a
  // connection that ends. A read with neither a message nor a time-out tells that end from a
  // server that merely stays silent.
  auto refused = WsClient::Dial(ws.Port()).first;
  ASSERT_TRUE(refused);
  testsupport::WsRead read = refused->Read();
  EXPECT_FALSE(read.Message);
  EXPECT_FALSE(read.TimedOut);
  auto third = WsClient::Dial(ws.Port()).first;
  ASSERT_TRUE(third);
  // The second connect seen is the third dial, since the refused client never reaches the
  // connection listeners.
  ASSERT_TRUE(ws.events.WaitConnects(2));
  EXPECT_EQ(ws.events.Connects(), (std::vector<std::string>{"dup", "id-2"}));
  EXPECT_NE(log.Text().find("ID of Client[dup] is exist already\n"), std::string::npos)
      << log.Text();
  // The first client must still answer too: refusing its double may not remove or close the one
  // already registered under "dup".
  for (WsClient* client : {first.get(), third.get()}) {
    ASSERT_FALSE(client->Send(R"({"protocol":"echo","id":1,"body":1})"));
    EXPECT_TRUE(client->Read().Message);
  }
  EXPECT_TRUE(ws.events.Disconnects().empty());
}

// An empty identifier is refused like a duplicate one: after the handshake, by ending the
// connection, and without telling the connection listeners.
TEST(RegistryTest, NoIdentifierClosesTheConnectionUnregistered) {
  server::Options options = TestOptions();
  options.IDGenerator = [](const http::Request&) { return std::string(); };
  WsServer ws(options);
  auto client = WsClient::Dial(ws.Port()).first;
  ASSERT_TRUE(client);
  testsupport::WsRead read = client->Read();
  EXPECT_FALSE(read.Message);
  EXPECT_FALSE(read.TimedOut);
  EXPECT_TRUE(ws.events.Connects().empty());
}

TEST(RegistryTest, ListenerThatDisconnectsKeepsTheClientFromStarting) {
  WsServer ws(TestOptions());
  // This listener runs in addition to the fixture's own, which is what records the disconnect
  // awaited below. It ends the client from inside the connection callback, before any message has
  // been read.
  ws.Server().OnConnection(
      [&ws](const server::ClientPtr& client) { (void)ws.Server().Disconnect(client->ID()); });
  auto client = WsClient::Dial(ws.Port()).first;
  ASSERT_TRUE(client);
  testsupport::WsRead read = client->Read();
  EXPECT_FALSE(read.Message);
  EXPECT_FALSE(read.TimedOut);
  ASSERT_TRUE(ws.events.WaitDisconnects(1));
  EXPECT_TRUE(ws.events.Errors().empty());
}

// Each peer sends one message and waits for its reply before the next, so a lost, swapped or
// misdirected reply shows up at the very message it belongs to.
TEST(ConcurrencyTest, ManyClientsEachGetTheirOwnRepliesInOrder) {
  WsServer ws(TestOptions(), "{}", 3);
  constexpr int kClients = 16;
  constexpr int kMessages = 40;
  std::atomic<bool> stop{false};
  // Looks clients up while they register and leave, to bring lookups and registry changes
  // together. The results don't matter, and the loop is bounded so that it ends even if stop is
  // never set.
  std::thread prober([&] {
    for (int i = 0; i < 100000 && !stop; ++i) {
      for (const std::string& id : ws.events.Connects()) {
        (void)ws.Server().IsConnected(id);
        (void)ws.Server().GetClient(id);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> peers;
  std::atomic<int> good{0};
  for (int c = 0; c < kClients; ++c) {
    peers.emplace_back([&, c] {
      auto client = WsClient::Dial(ws.Port()).first;
      if (!client) return;
      for (int m = 0; m < kMessages; ++m) {
        // Unique over all peers, such as "3.10" for message 10 of peer 3, so a reply meant for
        // another client cannot match.
        std::string id = std::to_string(c) + "." + std::to_string(m);
        // Messages 0, 10, 20 and 30 go to the slow handler, the other 36 to echo.
        bool slow = m % 10 == 0;
        std::string request = slow ? R"({"protocol":"slow","id":")" + id + R"(","body":5})"
                                   : R"({"protocol":"echo","id":")" + id + R"(","body":5})";
        if (client->Send(request)) return;
        testsupport::WsRead read = client->Read();
        std::string want = std::string(R"({"protocol":")") + (slow ? "slow" : "echo") +
                           R"(","id":")" + id + R"(","body":5})";
        if (!read.Message || read.Message->Payload != want) return;
      }
      // Reached only after all 40 replies matched. A peer that fails returns early without
      // counting, and the comparison with kClients below turns that into a test failure.
      if (client->Close(1000).first == 1000) ++good;
    });
  }
  for (std::thread& t : peers) t.join();
  stop = true;
  prober.join();
  EXPECT_EQ(good.load(), kClients);
  ASSERT_TRUE(ws.events.WaitDisconnects(kClients));
  std::vector<std::string> ids = ws.events.Connects();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<size_t>(kClients));
  // A client's own close is reported to the error listener with its code, even a normal 1000, so
  // there is one entry for each client.
  EXPECT_EQ(ws.events.Errors(), std::vector<int>(kClients, 1000));
}

// Three threads disconnect the same eight clients while these are talking, so up to three calls
// race for each client, yet its listener must run once.
TEST(ConcurrencyTest, DisconnectFromOtherThreadsWhileClientsTalk) {
  WsServer ws(TestOptions(), "{}", 2);
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(WsClient::Dial(ws.Port()).first);
    ASSERT_TRUE(clients.back());
  }
  ASSERT_TRUE(ws.events.WaitConnects(kClients));
  std::vector<std::thread> talkers;
  for (auto& client : clients) {
    // Holds a reference into the vector, which must not grow while the talkers run. A talker
    // normally stops when its connection ends; the count only bounds it.
    talkers.emplace_back([&client] {
      for (int m = 0; m < 1000; ++m) {
        if (client->Send(R"({"protocol":"echo","id":1,"body":1})")) return;
        if (!client->Read().Message) return;
      }
    });
  }
  std::vector<std::thread> disconnectors;
  std::vector<std::string> ids = ws.events.Connects();
  for (int d = 0; d < 3; ++d) {
    disconnectors.emplace_back([&] {
      for (const std::string& id : ids) (void)ws.Server().Disconnect(id);
    });
  }
  for (std::thread& t : disconnectors) t.join();
  for (std::thread& t : talkers) t.join();
  ASSERT_TRUE(ws.events.WaitDisconnects(kClients));
  // The wait above returns as soon as eight disconnects are in. This pause gives a surplus ninth
  // one time to arrive and be caught by the size check.
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> gone = ws.events.Disconnects();
  // Eight distinct identifiers among eight entries: every client is there and none is there twice.
  EXPECT_EQ(std::set<std::string>(gone.begin(), gone.end()).size(), static_cast<size_t>(kClients));
  EXPECT_EQ(gone.size(), static_cast<size_t>(kClients));
  EXPECT_TRUE(ws.events.Errors().empty());
}

TEST(ConcurrencyTest, FloodOfConnectionsThatVanish) {
  WsServer ws(TestOptions(), "{}", 2);
  constexpr int kPeers = 60;
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&ws, p] {
      auto [conn, err] = testsupport::RawConn::Dial(ws.Port());
      if (err) return;
      // Over the 60 peers this gives 20 that upgrade and reset, 20 that upgrade and just go, 10
      // that reset without upgrading and 10 that do neither. For example, peer 2 upgrades and
      // resets, while peer 3 only connects.
      if (p % 3 != 0) conn->Upgrade();
      if (p % 2 == 0) conn->Reset();
    });
  }
  for (std::thread& t : peers) t.join();
  auto client = WsClient::Dial(ws.Port()).first;
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(R"({"protocol":"echo","id":1,"body":1})"));
  EXPECT_TRUE(client->Read().Message);
  // The last client is still open, so once the vanished peers are cleaned up there is exactly one
  // more connect than disconnects. Polled, because the server notices lost peers in its own time.
  EXPECT_TRUE(Eventually(
      [&] { return ws.events.Disconnects().size() + 1 == ws.events.Connects().size(); }));
}

// A connection whose reads come from a queue and whose writes fail or succeed on demand.
class FakeConnection final : public websocket::Connection,
                             public std::enable_shared_from_this<FakeConnection> {
 public:
  explicit FakeConnection(asio::any_io_executor executor) : executor_(executor), wake_(executor) {}

  // Counts at once, on the caller's thread, but changes the state on the executor, where
  // NextReader looks at it. The posted handler holds a reference, so the connection outlives a
  // caller that drops it.
  errors::Error Close() override {
    ++closes;
    asio::post(executor_, [self = shared_from_this()] {
      self->closed_ = true;
      self->wake_.cancel();
    });
    return {};
  }

  // Waits on a timer that never expires by itself; Push and Close wake it by cancelling. The loop
  // then looks again, since a wake-up does not say which of the two happened. Once closed, the
  // read fails even if messages are still queued.
  asio::awaitable<websocket::ReadResult> NextReader() override {
    while (!closed_ && inbox_.empty()) {
      wake_.expires_at(websocket::Time::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(netio::Redirect(ec));
    }
    websocket::ReadResult result;
    if (closed_) {
      result.Err = errors::New("use of closed network connection");
      co_return result;
    }
    // Kept in a member, so the text stays in place after this coroutine has finished, until the
    // next read replaces it.
    current_ = std::move(inbox_.front());
    inbox_.pop_front();
    result.Type = websocket::TextMessage;
    result.Payload = current_;
    co_return result;
  }

  void SetPongHandler(std::function<void(std::string_view)>) override {}
  errors::Error SetReadDeadline(websocket::Time) override {
    ++readDeadlines;
    return {};
  }
  void SetReadLimit(int64_t) override {}
  // Counted even when it fails, so the tests can tell a failed attempt from none.
  errors::Error SetWriteDeadline(websocket::Time) override {
    ++writeDeadlines;
    return failWriteDeadline ? errors::New("set deadline: broken") : errors::Error{};
  }
  asio::awaitable<errors::Error> WriteControl(int64_t, std::string, websocket::Time) override {
    ++pings;
    co_return errors::New("boom");
  }
  // Never at once, so that every ping goes through WriteControl.
  std::optional<errors::Error> TryWriteControl(int64_t, std::string_view) override {
    return std::nullopt;
  }
  asio::awaitable<errors::Error> WriteMessage(int64_t, std::string payload) override {
    ++writes;
    lastWrite = std::move(payload);
    co_return failWrites ? errors::New("broken pipe") : errors::Error{};
  }
  void BeginClose(int, std::string_view) override {}
  asio::any_io_executor GetExecutor() override { return executor_; }

  // May be called from the test thread, because the queue is touched only on the executor. If no
  // read is waiting, the cancel does nothing and the next NextReader finds the message in the
  // queue.
  void Push(std::string message) {
    asio::post(executor_, [self = shared_from_this(), message = std::move(message)]() mutable {
      self->inbox_.push_back(std::move(message));
      self->wake_.cancel();
    });
  }

  // Atomic, as the test thread reads them while the client runs.
  std::atomic<int> closes{0};
  std::atomic<int> readDeadlines{0};
  std::atomic<int> writeDeadlines{0};
  std::atomic<int> pings{0};
  std::atomic<int> writes{0};
  // Plain fields: Start sets the flags before the thread that runs the client exists, and they
  // must not change after that.
  bool failWrites = false;
  bool failWriteDeadline = false;
  std::string lastWrite;

 private:
  asio::any_io_executor executor_;
  asio::steady_timer wake_;
  std::deque<std::string> inbox_;
  std::string current_;
  bool closed_ = false;
};

// Runs one client over a FakeConnection on a thread of its own.
class FakeClientTest : public testing::Test {
 protected:
  // Replaces the caller's identifier generator, so that the client is always "fake". Handlers,
  // listeners and failure flags are set before the context's thread starts, which is why none of
  // that needs a lock.
  void Start(server::Options options, bool failWrites = false, bool failWriteDeadline = false) {
    options.IDGenerator = [](const http::Request&) { return std::string("fake"); };
    srv_ = server::New(std::move(options));
    srv_->RegistProtocol("echo", std::make_shared<EchoHandler>());
    srv_->OnConnection([this](const server::ClientPtr& client) {
      client->OnDisconnect([this](const server::ClientPtr&) { ++disconnects_; });
      client->OnError([this](const websocket::CloseError&) { ++errors_; });
    });
    conn_ = std::make_shared<FakeConnection>(context_.get_executor());
    conn_->failWrites = failWrites;
    conn_->failWriteDeadline = failWriteDeadline;
    asio::co_spawn(context_, srv_->HandleConnection(http::Request{}, conn_),
                   [this](std::exception_ptr) { done_ = true; });
    thread_ = std::thread([this] { context_.run(); });
  }

  // The order matters: the disconnect lets the client's coroutine finish, releasing the guard lets
  // run() return, and only then can the join succeed. A test may have disconnected the client
  // already.
  void TearDown() override {
    if (srv_) (void)srv_->Disconnect("fake");
    EXPECT_TRUE(Eventually([this] { return done_.load(); }));
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Declared first and so destroyed last, since the connection's timer and executor belong to it.
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::thread thread_;
  server::ServerPtr srv_;
  std::shared_ptr<FakeConnection> conn_;
  std::atomic<bool> done_{false};
  std::atomic<int> disconnects_{0};
  std::atomic<int> errors_{0};
};

TEST_F(FakeClientTest, FailedPingsAreLoggedAndDoNotEndTheClient) {
  testsupport::LogCapture log;
  server::Options options = TestOptions();
  options.PingPeriod = 10 * kMs;
  Start(options);
  // A third ping shows that the loop went on after two failures.
  ASSERT_TRUE(Eventually([&] { return conn_->pings.load() >= 3; }));
  EXPECT_TRUE(srv_->IsConnected("fake"));
  EXPECT_EQ(disconnects_.load(), 0);
  std::string text = log.Text();
  size_t first = text.find("ping: boom\n");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("ping: boom\n", first + 1), std::string::npos) << text;
  EXPECT_FALSE(srv_->Disconnect("fake"));
  ASSERT_TRUE(Eventually([this] { return done_.load(); }));
  int pingsAtEnd = conn_->pings.load();
  // Ten ping periods, long enough for a ping loop that outlived its client to show up in the
  // count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(conn_->pings.load(), pingsAtEnd);
  EXPECT_EQ(disconnects_.load(), 1);
}

// One failed write must end the client by itself: one close and one disconnect, and nothing for
// the error listener.
TEST_F(FakeClientTest, FailedWriteDisconnectsOnce) {
  Start(TestOptions(), true);
  conn_->Push(R"({"protocol":"echo","id":1,"body":1})");
  ASSERT_TRUE(Eventually([this] { return done_.load(); }));
  EXPECT_EQ(conn_->writes.load(), 1);
  EXPECT_EQ(disconnects_.load(), 1);
  EXPECT_EQ(conn_->closes.load(), 1);
  EXPECT_EQ(errors_.load(), 0);
  EXPECT_FALSE(srv_->IsConnected("fake"));
}

struct DeadlineCase {
  const char* name;
  int64_t readTimeout;
  int64_t writeTimeout;
  bool failWriteDeadline;
  int readDeadlines;  // for two messages
  int writeDeadlines;
};

class DeadlineTest : public FakeClientTest, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(DeadlineTest, SetOnlyWhenConfigured) {
  testsupport::LogCapture log;
  server::Options options = TestOptions();
  options.ReadTimeout = GetParam().readTimeout;
  options.WriteTimeout = GetParam().writeTimeout;
  Start(options, false, GetParam().failWriteDeadline);
  conn_->Push(R"({"protocol":"echo","id":1,"body":1})");
  conn_->Push(R"({"protocol":"echo","id":2,"body":2})");
  ASSERT_TRUE(Eventually([this] { return conn_->writes.load() == 2; }));
  // The loop sets the read deadline once before each read: two messages, then the third read.
  ASSERT_TRUE(
      Eventually([this] { return conn_->readDeadlines.load() == GetParam().readDeadlines; }));
  // Needs no wait of its own, because the deadline is set before the write it is for and both
  // writes have been counted.
  EXPECT_EQ(conn_->writeDeadlines.load(), GetParam().writeDeadlines);
  std::string text = log.Text();
  // A write deadline that cannot be set is only logged: both writes still went out and the client
  // stays connected.
  EXPECT_EQ(text.find("set deadline: broken") != std::string::npos, GetParam().failWriteDeadline)
      << text;
  EXPECT_TRUE(srv_->IsConnected("fake"));
}

// With a read timeout the count is 3, two messages and the read left waiting; with a write timeout
// it is 2, one for each reply.
INSTANTIATE_TEST_SUITE_P(
    Options, DeadlineTest,
    testing::Values(DeadlineCase{"none", 0, 0, false, 0, 0},
                    DeadlineCase{"read_only", 5000 * kMs, 0, false, 3, 0},
                    DeadlineCase{"write_only", 0, 5000 * kMs, false, 0, 2},
                    DeadlineCase{"failed_write_deadline_logged", 0, 5000 * kMs, true, 0, 2}),
    [](const testing::TestParamInfo<DeadlineCase>& info) { return info.param.name; });

}  // namespace
}  // namespace servertest
