// The write side shared with other threads (ShareWrites, WriteShared) over a real loopback
// connection, read frame by frame by the peer: writers on threads of their own race the
// executor's own messages, pings and a close; whatever wins, every frame arrives whole, each
// writer's messages in its order, and nothing a writer skipped for a decision of the executor
// comes after what the executor wrote on that decision. Also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netio/asio.h"
#include "tests/support/run_on.h"
#include "tests/support/ws_frames.h"
#include "websocket/websocket_connection.h"

namespace websocket {
namespace {

namespace asio = netio::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

class SharedWrites : public testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer_.connect(acceptor.local_endpoint());
    tcp::socket ours(io_);
    acceptor.accept(ours);
    conn_ = NewConnection(std::move(ours));
    runner_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    OnExecutor([this] { (void)conn_->Close(); });
    work_.reset();
    runner_.join();
  }

  // Runs `fn` on the executor and waits for it.
  template <class Fn>
  void OnExecutor(Fn fn) {
    testsupport::RunOn(io_, std::move(fn));
  }

  // The executor's own data write, waited for; what a writer falls back to when the write side
  // is not shared at the moment, as a stream's result does. Not written once `skip` is seen
  // there, as the executor knows its own decisions.
  void WriteOnExecutor(std::string payload, const std::atomic<bool>* skip = nullptr) {
    std::promise<void> written;
    asio::co_spawn(
        io_,
        [this, payload = std::move(payload), skip]() -> asio::awaitable<void> {
          if (skip == nullptr || !skip->load()) {
            (void)co_await conn_->WriteMessage(TextMessage, payload);
          }
        },
        [&](std::exception_ptr) { written.set_value(); });
    written.get_future().wait();
  }

  void FinishOnExecutor() {
    std::promise<void> finished;
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { (void)co_await conn_->FinishLentWrite(); },
        [&](std::exception_ptr) { finished.set_value(); });
    finished.get_future().wait();
  }

  // A writer of its own thread: its messages "<name>:<i>:", each padded to `size`, written from
  // the thread when the write side is shared, else on the executor; the rest of one the socket
  // took in part is awaited there. Stops once the write side is refused with `skip` set.
  std::thread Writer(std::string name, int count, size_t size, const std::atomic<bool>& skip) {
    return std::thread([this, name = std::move(name), count, size, &skip] {
      for (int i = 0; i < count; ++i) {
        std::string payload = name + ":" + std::to_string(i) + ":";
        payload.resize(std::max(payload.size(), size), 'x');
        switch (conn_->WriteShared(TextMessage, payload, skip)) {
          case LentWrite::Whole:
            break;
          case LentWrite::Rest:
            FinishOnExecutor();
            break;
          case LentWrite::NotLent:
            if (skip.load()) return;
            WriteOnExecutor(std::move(payload), &skip);
            break;
        }
      }
    });
  }

  // The peer reads every frame on a thread of its own, after `delay`, until `enough` says so or
  // nothing has come for two seconds.
  std::thread Reader(milliseconds delay,
                     std::function<bool(const testsupport::WireFrame&)> enough) {
    return std::thread([this, delay, enough = std::move(enough)] {
      std::this_thread::sleep_for(delay);
      std::string pending;
      char chunk[65536];
      for (;;) {
        while (std::optional<testsupport::WireFrame> frame = testsupport::TakeFrame(pending)) {
          frames_.push_back(std::move(*frame));
          if (enough(frames_.back())) return;
        }
        pollfd readable{peer_.native_handle(), POLLIN, 0};
        if (::poll(&readable, 1, 2000) <= 0) return;
        const ssize_t n = ::recv(peer_.native_handle(), chunk, sizeof chunk, 0);
        if (n <= 0) return;
        pending.append(chunk, static_cast<size_t>(n));
      }
    });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::socket peer_{io_};
  ConnectionPtr conn_;
  std::thread runner_;
  // The reader's, until it is joined.
  std::vector<testsupport::WireFrame> frames_;
};

// The numbers of each writer's messages, in the order they came, up to the text `until`; fails
// on a data frame that is no writer's.
std::map<std::string, std::vector<int>> ByWriter(const std::vector<testsupport::WireFrame>& frames,
                                                 const std::string& until = {}) {
  std::map<std::string, std::vector<int>> seen;
  for (const testsupport::WireFrame& frame : frames) {
    if (frame.Opcode == PingMessage) continue;
    if (!until.empty() && frame.Payload == until) break;
    EXPECT_EQ(frame.Opcode, TextMessage);
    const size_t colon = frame.Payload.find(':');
    const size_t second = frame.Payload.find(':', colon + 1);
    if (colon == std::string::npos || second == std::string::npos) {
      ADD_FAILURE() << "not a writer's message: " << frame.Payload.substr(0, 40);
      continue;
    }
    seen[frame.Payload.substr(0, colon)].push_back(
        std::stoi(frame.Payload.substr(colon + 1, second - colon - 1)));
  }
  return seen;
}

TEST_F(SharedWrites, WritersOnOtherThreadsRaceTheExecutorAndEveryMessageArrivesWholeInOrder) {
  struct Case {
    const char* name;
    size_t size;
    int count;
    // The peer's start: late, the socket fills and the writes it takes in part are finished by
    // the executor (the delay is the case's input).
    milliseconds readAfter;
  };
  const std::vector<Case> cases = {{"small messages read at once", 40, 300, milliseconds(0)},
                                   {"64 KiB messages read late", 65536, 20, milliseconds(300)}};
  constexpr int kWriters = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnExecutor([this] { conn_->ShareWrites(true); });
    const int total = kWriters * c.count + c.count / 2;
    int data = 0;
    frames_.clear();
    std::thread reader = Reader(c.readAfter, [&](const testsupport::WireFrame& frame) {
      return frame.Opcode == TextMessage && ++data == total;
    });
    const std::atomic<bool> never{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.push_back(Writer("w" + std::to_string(w), c.count, c.size, never));
    }
    // The executor writes messages of its own, and pings, while the writers go.
    for (int i = 0; i < c.count / 2; ++i) {
      WriteOnExecutor("e:" + std::to_string(i) + ":");
      OnExecutor([this] { (void)conn_->TryWriteControl(PingMessage, {}); });
    }
    for (std::thread& writer : writers) writer.join();
    reader.join();
    const auto seen = ByWriter(frames_);
    std::vector<std::pair<std::string, int>> expected = {{"e", c.count / 2}};
    for (int w = 0; w < kWriters; ++w) expected.emplace_back("w" + std::to_string(w), c.count);
    for (const auto& [name, count] : expected) {
      SCOPED_TRACE(name);
      const auto it = seen.find(name);
      ASSERT_NE(it, seen.end());
      ASSERT_EQ(it->second.size(), static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) EXPECT_EQ(it->second[i], i);
    }
  }
}

// The executor decides (`skip`), then writes its end on that decision, while a writer keeps
// writing: nothing of the writer may follow the end, however the two cross.
TEST_F(SharedWrites, NothingSkippedComesAfterWhatTheExecutorWroteOnTheDecision) {
  OnExecutor([this] { conn_->ShareWrites(true); });
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string end = "end " + std::to_string(round);
    frames_.clear();
    std::thread reader = Reader(milliseconds(0), [](const testsupport::WireFrame& frame) {
      return frame.Payload == "round over";
    });
    std::atomic<bool> skip{false};
    std::thread writer = Writer("r" + std::to_string(round), 1000000, 20, skip);
    // Lets the writer get going; how far it gets is the round's luck.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    OnExecutor([&] { skip.store(true); });
    WriteOnExecutor(end);
    writer.join();
    // Whatever the writer wrote is in by now: one more message marks the end of the round.
    WriteOnExecutor("round over");
    reader.join();
    bool ended = false;
    int after = 0;
    for (const testsupport::WireFrame& frame : frames_) {
      if (frame.Payload == end) ended = true;
      if (ended && frame.Payload.rfind("r", 0) == 0 && frame.Payload != "round over") ++after;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(after, 0) << "messages of the writer after the end";
  }
}

// Sharing stops with ShareWrites(false), and while it is on nothing is lent to a reply.
TEST_F(SharedWrites, WritesAreSharedOnlyWhileOn) {
  const std::atomic<bool> never{false};
  EXPECT_EQ(conn_->WriteShared(TextMessage, "before", never), LentWrite::NotLent);
  OnExecutor([this] { conn_->ShareWrites(true); });
  EXPECT_EQ(conn_->WriteShared(TextMessage, "while on", never), LentWrite::Whole);
  struct holder final : LoanHolder {
    void LoanSettled(LentWrite) override {}
  };
  bool lent = true;
  OnExecutor([&] { lent = conn_->Lend(std::make_shared<holder>()); });
  EXPECT_FALSE(lent);
  EXPECT_EQ(conn_->WriteLent(TextMessage, "a reply"), LentWrite::NotLent);
  OnExecutor([this] { conn_->ShareWrites(false); });
  EXPECT_EQ(conn_->WriteShared(TextMessage, "after", never), LentWrite::NotLent);
  frames_.clear();
  std::thread reader = Reader(milliseconds(0), [](const testsupport::WireFrame& frame) {
    return frame.Payload == "while on";
  });
  reader.join();
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].Payload, "while on");
}

}  // namespace
}  // namespace websocket
