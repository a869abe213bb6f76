// The real binary against clients that try to take what others need: request bodies sent slowly
// or announced large, and the admin port held half-sent, crowded or used to run the process out
// of descriptors. Beside every attacker an innocent client calls on the main port, and each of
// its calls must be answered.
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/admin_gateway.h"
#include "tests/support/descriptors.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/raw_tcp.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Envelope;
using testsupport::Process;
using testsupport::RawTcp;
using testsupport::Stream;
using testsupport::WsClient;
using Millis = std::chrono::milliseconds;

// The whole answer to a request that announces a body.
const std::string kBodyRefused =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 28\r\nConnection: close\r\n\r\n413 Request Entity Too Large";

// What the admin port allows at once, without settings.
constexpr int kAdminConnections = 32;

std::string Result(const std::string& id, const std::string& result) {
  return testsupport::Result(id, R"({"result":")" + result + "\"}");
}

// A connection to 127.0.0.1:`port` that has sent `bytes`; a failure is a test failure.
RawTcp Sent(uint16_t port, const std::string& bytes) {
  RawTcp conn;
  errors::Error err = conn.Connect("127.0.0.1", port);
  EXPECT_FALSE(err) << err.Text();
  if (!err && !bytes.empty()) {
    EXPECT_FALSE(conn.Send(bytes));
  }
  return conn;
}

std::string Get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

// The answer read off `conn`, which must then be closed by the gateway: the refusal was sent
// before any of the announced body, so nothing of it was read.
void ExpectRefusedAndClosed(RawTcp& conn, const std::string& answer, const std::string& name) {
  auto [response, err] = conn.ReadResponse(Millis(5000));
  ASSERT_FALSE(err) << name << ": " << err.Text();
  EXPECT_EQ(response.Raw(), answer) << name;
  EXPECT_EQ(conn.ReadUntilClose(Millis(5000)), "") << name;
  EXPECT_TRUE(conn.PeerClosed()) << name;
}

// The gateway with a real backend and its admin port on, and an innocent WebSocket client.
class HostileClients : public ::testing::Test {
 protected:
  void Start(const std::string& limits = "") {
    testsupport::AdminGateway started =
        testsupport::StartAdminGateway(dir_.path(), "", R"(,"limits":{)" + limits + "}");
    backend_ = std::move(started.backend);
    port_ = started.port;
    adminPort_ = started.adminPort;
    gateway_ = std::move(started.gateway);
    ASSERT_TRUE(gateway_);
    innocent_ = testsupport::DialGateway(port_);
    ASSERT_TRUE(innocent_);
    ExpectInnocentServed("start");
  }

  // One call of the innocent client, answered.
  void ExpectInnocentServed(const std::string& when) {
    std::string id = std::to_string(++calls_);
    EXPECT_EQ(testsupport::Ask(*innocent_, Envelope(id, "Test.echo", R"([")" + when + R"("])")),
              Result(id, when))
        << when;
  }

  // A new connection of an innocent client, served from its first call.
  void ExpectNewClientServed(const std::string& when) {
    auto [client, err] = WsClient::Dial(port_);
    ASSERT_FALSE(err) << when << ": " << err.Text();
    EXPECT_EQ(testsupport::Ask(*client, Envelope("1", "Test.echo", R"(["new"])")),
              Result("1", "new"))
        << when;
  }

  // The status of GET `target` on a new admin connection, kept open in `conn`; 0 without one.
  int AdminGet(RawTcp& conn, const std::string& target = "/healthz") {
    conn = Sent(adminPort_, Get(target));
    auto [response, err] = conn.ReadResponse(Millis(5000));
    return err ? 0 : response.status;
  }

  // The lines of the gateway's log that tell of running out of descriptors on `port`.
  size_t ShortageLines(uint16_t port) const {
    std::string line =
        "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: too many open files";
    size_t count = 0;
    for (const std::string& logged : gateway_->Lines(Stream::Stderr)) {
      if (logged.find(line) != std::string::npos) ++count;
    }
    return count;
  }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  uint16_t adminPort_ = 0;
  std::unique_ptr<Process> gateway_;
  std::unique_ptr<WsClient> innocent_;
  int calls_ = 0;
};

// --- request bodies ----------------------------------------------------------------------------

TEST_F(HostileClients, AnnouncedBodiesAreRefusedAtOnceOnBothPorts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string name;
    bool admin;
    std::string head;    // sent whole; no byte of a body follows
    std::string answer;  // the whole answer when refused, else the start of its status line
  };
  const std::string fourMiB = "Content-Length: 4194304\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::vector<Case> cases = {
      {"4 MiB announced", false, "POST /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fourMiB + "\r\n",
       kBodyRefused},
      {"one byte announced on a GET", false, Get("/nothing", "Content-Length: 1\r\n"),
       kBodyRefused},
      {"chunked", false, "POST /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + chunked + "\r\n",
       kBodyRefused},
      {"chunked after another coding", false,
       Get("/nothing", "Transfer-Encoding: gzip, chunked\r\n"), kBodyRefused},
      {"waiting for 100 Continue", false,
       Get("/nothing", "Content-Length: 10\r\nExpect: 100-continue\r\n"), kBodyRefused},
      {"an HTTP/1.0 request", false,
       "POST /ws HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n", kBodyRefused},
      {"an upgrade with a length", false,
       testsupport::UpgradeRequest("/ws", {{"Content-Length", "5"}}), kBodyRefused},
      {"an upgrade, chunked", false,
       testsupport::UpgradeRequest("/ws", {{"Transfer-Encoding", "chunked"}}), kBodyRefused},
      {"admin: 4 MiB announced", true,
       "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fourMiB + "\r\n", kBodyRefused},
      {"admin: chunked", true, Get("/readyz", chunked), kBodyRefused},
      // A length of zero announces nothing.
      {"no body by length", false, Get("/nothing", "Content-Length: 0\r\n"), "HTTP/1.1 404"},
      {"an upgrade with length zero", false,
       testsupport::UpgradeRequest("/ws", {{"Content-Length", "0"}}), "HTTP/1.1 101"},
      {"admin: no body by length", true, Get("/healthz", "Content-Length: 0\r\n"), "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    RawTcp conn = Sent(c.admin ? adminPort_ : port_, c.head);
    if (c.answer == kBodyRefused) {
      ExpectRefusedAndClosed(conn, kBodyRefused, c.name);
    } else {
      auto [response, err] = conn.ReadResponse(Millis(5000));
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_TRUE(response.head.starts_with(c.answer + " ")) << c.name << "\n" << response.head;
    }
    ExpectInnocentServed(c.name);
  }
  ExpectNewClientServed("after the bodies");
}

// Each slow sender is answered and let go as soon as its head is in, so none of them holds one of
// the connections the limit allows, even when they are more than the limit.
TEST_F(HostileClients, SlowBodiesHoldNoConnection) {
  constexpr int kLimit = 60;
  constexpr int kWave = 50;
  ASSERT_NO_FATAL_FAILURE(Start(R"("MaxConnections":)" + std::to_string(kLimit)));
  std::vector<RawTcp> senders;
  for (int wave = 0; wave < 2; ++wave) {
    for (int i = 0; i < kWave; ++i) {
      // The head, then the first of 1000 bytes; the rest never comes.
      senders.push_back(Sent(port_,
                             "POST /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Length: 1000\r\n\r\nx"));
    }
    ExpectInnocentServed("wave " + std::to_string(wave));
    for (size_t i = senders.size() - kWave; i < senders.size(); ++i) {
      ExpectRefusedAndClosed(senders[i], kBodyRefused, "slow sender " + std::to_string(i));
    }
  }
  ASSERT_EQ(senders.size(), 2u * kWave);
  ASSERT_GT(senders.size(), static_cast<size_t>(kLimit));
  ExpectInnocentServed("senders still connected on their side");
  ExpectNewClientServed("senders still connected on their side");
}

// --- the admin port ----------------------------------------------------------------------------

// Without a setting, the admin port gives a request 5 s from the start of its connection or the
// previous answer; these wait that long, the innocent client calling meanwhile.
TEST_F(HostileClients, HalfSentAdminRequestsAreClosedAfterTheAdminRequestLimit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> kinds = {
      {"silent", ""},
      {"half a head", "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a request line only", "GET /metrics HTTP/1.1\r\n"},
  };
  constexpr int kEach = 8;
  std::vector<std::pair<std::string, RawTcp>> held;
  for (const Case& kind : kinds) {
    for (int i = 0; i < kEach; ++i) held.emplace_back(kind.name, Sent(adminPort_, kind.sent));
  }
  RawTcp keptAlive;
  ASSERT_EQ(AdminGet(keptAlive), 200);
  // 25 of the 32 connections are held: the admin port still answers.
  RawTcp probe;
  EXPECT_EQ(AdminGet(probe), 200);
  probe.Close();
  ExpectInnocentServed("admin requests half-sent");

  held.emplace_back("kept alive after an answer", std::move(keptAlive));
  for (auto& [name, conn] : held) {
    EXPECT_EQ(conn.ReadUntilClose(Millis(15000)), "") << name;
    EXPECT_TRUE(conn.PeerClosed()) << name << " stays open";
  }
  ExpectInnocentServed("admin requests closed");
  RawTcp after;
  EXPECT_EQ(AdminGet(after), 200);
}

TEST_F(HostileClients, AdminConnectionsOverItsLimitAreRefusedWhileTheMainPortServes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Each answered and kept alive, so each is known to hold its place.
  std::vector<RawTcp> held(kAdminConnections);
  for (int i = 0; i < kAdminConnections; ++i) ASSERT_EQ(AdminGet(held[i]), 200) << i;

  const std::string refused =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nContent-Length: 20\r\nConnection: close\r\n\r\ntoo many connections";
  for (int i = 0; i < 20; ++i) {
    RawTcp extra = Sent(adminPort_, Get("/healthz"));
    ExpectRefusedAndClosed(extra, refused, "admin connection " + std::to_string(i));
  }
  ExpectInnocentServed("admin port full");
  ExpectNewClientServed("admin port full");

  // A place given up is taken again (a closing connection may hold it for a moment).
  held.front().Close();
  int status = 0;
  RawTcp next;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(Millis(50));
    status = AdminGet(next);
  }
  EXPECT_EQ(status, 200);
}

// The gateway may open only a few more descriptors than it holds when the case begins; the
// admin connections of an attacker take them. Connections already open go on being served, the
// main port serves its waiting client once the admin port has closed the attacker's connections,
// and each port logs its shortage once.
TEST_F(HostileClients, DescriptorsRunOutThroughTheAdminPortAndComeBack) {
#ifdef KOLVANTA_SANITIZED
  // The sanitizers' runtime probes memory through a pipe of its own, and reports valid objects
  // as invalid once no descriptor is left for it.
  GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors";
#endif
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kSpare = 12;
  // More than the spare descriptors, fewer than the admin port's limit: the limit alone does not
  // keep the descriptors.
  constexpr int kAttackers = 16;
  rlimit limit{};
  ASSERT_EQ(prlimit(gateway_->Pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = testsupport::LimitLeaving(kSpare, gateway_->Pid());
  ASSERT_EQ(prlimit(gateway_->Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<RawTcp> attackers;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(Sent(adminPort_, "GET /readyz HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(gateway_->WaitForLine(
      Stream::Stderr,
      "accept tcp 127.0.0.1:" + std::to_string(adminPort_) + ": accept4: too many open files",
      Millis(10000)))
      << gateway_->Output(Stream::Stderr);
  ExpectInnocentServed("out of descriptors");

  // A new client waits in the main port's queue until the attackers are closed.
  RawTcp waiting = Sent(port_, Get("/nothing"));
  ASSERT_TRUE(gateway_->WaitForLine(
      Stream::Stderr,
      "accept tcp 127.0.0.1:" + std::to_string(port_) + ": accept4: too many open files",
      Millis(10000)))
      << gateway_->Output(Stream::Stderr);
  ExpectInnocentServed("a client waiting");
  auto [response, err] = waiting.ReadResponse(Millis(20000));
  ASSERT_FALSE(err) << err.Text() << "\n" << gateway_->Output(Stream::Stderr);
  EXPECT_EQ(response.status, 404);
  for (RawTcp& attacker : attackers) {
    EXPECT_EQ(attacker.ReadUntilClose(Millis(15000)), "");
    EXPECT_TRUE(attacker.PeerClosed());
  }
  ExpectInnocentServed("descriptors back");
  ExpectNewClientServed("descriptors back");
  RawTcp admin;
  EXPECT_EQ(AdminGet(admin), 200);

  EXPECT_EQ(ShortageLines(adminPort_), 1u) << gateway_->Output(Stream::Stderr);
  EXPECT_EQ(ShortageLines(port_), 1u) << gateway_->Output(Stream::Stderr);
  EXPECT_FALSE(gateway_->Wait(Millis(0))) << "the gateway ended:\n"
                                          << gateway_->Output(Stream::Stderr);
}

}  // namespace
