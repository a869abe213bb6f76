// Replies that the thread of a backend call's completion queue writes to the socket itself,
// racing what the connection's own thread does meanwhile: the client leaving, pings both ways, a
// drain. Against the real binary, which the ThreadSanitizer build instruments: a report on its
// stderr fails the case (and with halt_on_error ends the gateway).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/envelopes.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"
#include "tests/support/test_backend.h"
#include "tests/support/ws_client.h"

namespace {

using testsupport::Envelope;
using testsupport::Process;
using testsupport::RawConn;
using testsupport::Result;
using testsupport::Stream;
using testsupport::WsClient;
using testsupport::WsRead;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

std::string EchoOf(int id) { return Envelope(id, "Test.echo", "[\"" + std::to_string(id) + "\"]"); }

std::string ReplyTo(int id) {
  return Result(std::to_string(id), R"({"result":")" + std::to_string(id) + R"("})");
}

class QueueReplies : public ::testing::Test {
 protected:
  // `grpc` adds members to the "gRpc" section, `sections` top-level members (each after a comma).
  void Start(const std::string& grpc, const std::string& sections = "") {
    backend_ = testsupport::TestBackend::Start();
    ASSERT_NE(backend_, nullptr);
    port_ = testsupport::FreePort();
    gateway_ = testsupport::StartGateway(
        dir_.path(), testsupport::GatewayConfig(
                         port_, testsupport::LoopbackBackend(backend_->Port()) + grpc, sections));
    ASSERT_TRUE(gateway_);
    // It listens once it answers; the clients of a case dial only once each.
    std::unique_ptr<WsClient> first = testsupport::DialGateway(port_);
    ASSERT_TRUE(first);
    ASSERT_EQ(testsupport::Ask(*first, EchoOf(0)), ReplyTo(0));
  }

  // The gateway still answers a new client, and has reported no race.
  void StillServesAndNoRace() {
    std::unique_ptr<WsClient> client = testsupport::DialGateway(port_);
    ASSERT_TRUE(client);
    EXPECT_EQ(testsupport::Ask(*client, EchoOf(7)), ReplyTo(7));
    NoRaceReported();
  }

  void NoRaceReported() {
    const std::string err = gateway_->Output(Stream::Stderr);
    EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
  }

  testenv::TempDir dir_;
  std::unique_ptr<testsupport::TestBackend> backend_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> gateway_;
};

enum class Leave { CloseFrame, Reset, EndOfStream };

struct LeaveCase {
  const char* name;
  Leave leave;
};

// Clients that send a call and leave at once, so that the reply the queue's thread writes meets
// the connection being closed; with CancelOnDisconnect the call's cancellation races its answer
// too.
class LeavingClients : public QueueReplies, public ::testing::WithParamInterface<bool> {};

TEST_P(LeavingClients, RaceTheRepliesAndHurtNoOne) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam() ? R"(,"CancelOnDisconnect":true)" : ""));
  const std::vector<LeaveCase> cases = {
      {"close frame", Leave::CloseFrame},
      {"reset", Leave::Reset},
      {"end of stream", Leave::EndOfStream},
  };
  constexpr int kThreads = 4, kRounds = 30;
  for (const LeaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> upgraded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          auto [conn, err] = RawConn::Dial(port_);
          if (err) continue;
          if (conn->Upgrade().find(" 101 ") == std::string::npos) continue;
          ++upgraded;
          (void)conn->Write(testsupport::EncodeFrame(1, EchoOf(t * kRounds + round)));
          switch (c.leave) {
            case Leave::CloseFrame:
              (void)conn->Write(testsupport::EncodeFrame(8, testsupport::ClosePayload(1000)));
              break;
            case Leave::Reset:
              conn->Reset();
              break;
            case Leave::EndOfStream:
              conn->ShutdownWrite();
              break;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(upgraded.load(), kThreads * kRounds);
    ASSERT_NO_FATAL_FAILURE(StillServesAndNoRace());
  }
}

INSTANTIATE_TEST_SUITE_P(Cancel, LeavingClients, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnDisconnect" : "Never"; });

// Pings of the gateway's (every 0.9 s) and of the client's, whose pong the connection's thread
// writes, meet replies written on the queue's thread: every reply comes whole and in order.
TEST_F(QueueReplies, PingsBothWaysRaceRepliesAndTearNoFrame) {
  ASSERT_NO_FATAL_FAILURE(Start("", R"(,"websocket":{"PingTimeout":1})"));
  constexpr int kClients = 4, kMaxCalls = 20000;
  std::vector<std::string> failures(kClients);
  std::vector<int> pings(kClients), pongs(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      auto [client, err] = WsClient::Dial(port_);
      if (err) {
        failures[t] = "dial: " + err.Text();
        return;
      }
      // Until the gateway has pinged twice, within bounds of count and time.
      const auto end = Clock::now() + std::chrono::seconds(20);
      for (int id = 1; id <= kMaxCalls && client->PingsReceived() < 2 && Clock::now() < end; ++id) {
        if (errors::Error sent = client->Send(EchoOf(id))) {
          failures[t] = "send: " + sent.Text();
          return;
        }
        if (id % 2 == 0) (void)client->Ping("p");
        WsRead read = client->Read(Millis(10000));
        if (!read.Message || read.Message->Payload != ReplyTo(id)) {
          failures[t] = "reply " + std::to_string(id) + ": " +
                        (read.Message ? read.Message->Payload : read.Error);
          return;
        }
      }
      pings[t] = client->PingsReceived();
      pongs[t] = client->PongsReceived();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kClients; ++t) {
    EXPECT_EQ(failures[t], "") << "client " << t;
    EXPECT_GE(pings[t], 2) << "client " << t;
    EXPECT_GE(pongs[t], 1) << "client " << t;
  }
  ASSERT_NO_FATAL_FAILURE(StillServesAndNoRace());
}

// A drain begun while clients call in a closed loop: a reply on its way from the queue's thread
// meets the going away. Each client has its replies in order and then 1001, and the process
// exits 0.
TEST_F(QueueReplies, ADrainRacingRepliesEndsEveryClientWithGoingAway) {
  ASSERT_NO_FATAL_FAILURE(Start("", R"(,"shutdown":{"DrainTimeout":10})"));
  constexpr int kClients = 6, kMaxCalls = 20000;
  std::atomic<int> warmedUp{0};
  std::vector<std::string> failures(kClients);
  std::vector<int> closeCodes(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      auto [client, err] = WsClient::Dial(port_);
      if (err) {
        failures[t] = "dial: " + err.Text();
        ++warmedUp;
        return;
      }
      const auto end = Clock::now() + std::chrono::seconds(30);
      for (int id = 1; id <= kMaxCalls && Clock::now() < end; ++id) {
        if (id == 20) ++warmedUp;
        // Once the drain has begun a message may go unanswered; the read then ends with 1001.
        (void)client->Send(EchoOf(id));
        WsRead read = client->Read(Millis(10000));
        if (read.CloseCode != 0) {
          closeCodes[t] = read.CloseCode;
          return;
        }
        if (!read.Message || read.Message->Payload != ReplyTo(id)) {
          failures[t] = "reply " + std::to_string(id) + ": " +
                        (read.Message ? read.Message->Payload : read.Error);
          return;
        }
      }
      failures[t] = "never closed";
    });
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return warmedUp.load() == kClients; }, Millis(20000)));
  ASSERT_EQ(kill(gateway_->Pid(), SIGTERM), 0);
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kClients; ++t) {
    EXPECT_EQ(failures[t], "") << "client " << t;
    EXPECT_EQ(closeCodes[t], 1001) << "client " << t;
  }
  EXPECT_EQ(gateway_->Wait(Millis(15000)), 0) << gateway_->Output(Stream::Stderr);
  NoRaceReported();
}

}  // namespace
