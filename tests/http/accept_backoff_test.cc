// Running out of file descriptors: accepting pauses with a growing delay, logs once per shortage,
// goes on serving the connections it has, and resumes once descriptors are free again. The
// server runs in a child process whose descriptor limit is lowered, so the limit touches nothing
// else of the test.
#include "tests/http/accept_backoff_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/listener.h"
#include "logging/log.h"
#include "tests/support/descriptors.h"
#include "tests/support/raw_tcp.h"

namespace httptest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::LimitLeaving;
using testsupport::RawTcp;

constexpr const char* kChildVariable = "KOLVANTA_HTTP_BACKOFF_CHILD";
// Descriptors the child may still open once serving: a few connections, then accept fails.
constexpr int kSpareDescriptors = 4;
constexpr int kMaxClients = 64;

bool WriteAll(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads what `fd` offers until `done` holds for the text so far or the wait ends; what is there
// already is always read.
template <class Done>
std::string ReadUntil(int fd, std::string& text, std::chrono::milliseconds wait, Done done) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    pollfd waiter{fd, POLLIN, 0};
    bool more = Clock::now() < deadline;
    if (poll(&waiter, 1, more ? 20 : 0) == 1) {
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (done(text) || !more) break;
  }
  return text;
}

// The delays of the log's accept-failure lines, in order; other lines are skipped.
std::vector<std::string> RetryDelays(const std::string& log) {
  static const std::string kStart = "http: Accept error: accept tcp 127.0.0.1:";
  static const std::string kCause = ": accept4: too many open files; retrying in ";
  std::vector<std::string> delays;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t start = line.find(kStart);
    if (start == std::string::npos) continue;
    size_t port = start + kStart.size();
    size_t cause = line.find(kCause, port);
    if (cause == std::string::npos || cause == port ||
        line.find_first_not_of("0123456789", port) != cause) {
      continue;
    }
    delays.push_back(line.substr(cause + kCause.size()));
  }
  return delays;
}

size_t CountLines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class ChildServer {
 public:
  ChildServer() {
    if (pipe2(portPipe_, O_CLOEXEC) != 0 || pipe2(logPipe_, O_CLOEXEC) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
      return;
    }
    std::string fds = std::to_string(portPipe_[1]) + "," + std::to_string(logPipe_[1]) + "," +
                      std::to_string(stopPipe_[0]);
    pid_ = fork();
    if (pid_ == 0) {
      for (int fd : {portPipe_[1], logPipe_[1], stopPipe_[0]}) fcntl(fd, F_SETFD, 0);
      setenv(kChildVariable, fds.c_str(), 1);
      execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(portPipe_[1]);
    close(logPipe_[1]);
    close(stopPipe_[0]);
    std::string text;
    ReadUntil(portPipe_[0], text, 10s, [](const std::string& t) { return t.ends_with("\n"); });
    port_ = static_cast<uint16_t>(std::atoi(text.c_str()));
  }

  ~ChildServer() {
    if (pid_ <= 0) return;
    close(stopPipe_[1]);
    int status = 0;
    auto deadline = Clock::now() + 10s;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    close(portPipe_[0]);
    close(logPipe_[0]);
  }

  uint16_t Port() const { return port_; }
  // CPU time the child has used so far, user and system, in clock ticks; -1 when unknown.
  long CpuTicks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long user = -1, system = -1;
    // utime and stime are fields 14 and 15; the state (field 3) comes first here.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index == 14) user = std::atol(field.c_str());
      if (index == 15) system = std::atol(field.c_str());
    }
    return user < 0 || system < 0 ? -1 : user + system;
  }
  // Log text of the child, waiting until `done` holds for all of it read so far.
  template <class Done>
  std::string Log(std::chrono::milliseconds wait, Done done) {
    return ReadUntil(logPipe_[0], log_, wait, done);
  }

 private:
  int portPipe_[2] = {-1, -1};
  int logPipe_[2] = {-1, -1};
  int stopPipe_[2] = {-1, -1};
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_;
};

// Opens connections until the child has logged at least `failures` accept failures.
std::vector<RawTcp> Exhaust(ChildServer& child, size_t failures) {
  std::vector<RawTcp> clients;
  for (int i = 0; i < kMaxClients; ++i) {
    RawTcp client;
    if (client.Connect("127.0.0.1", child.Port())) break;
    clients.push_back(std::move(client));
  }
  child.Log(5s, [&](const std::string& log) { return RetryDelays(log).size() >= failures; });
  return clients;
}

bool Serves(uint16_t port) {
  RawTcp client;
  if (client.Connect("127.0.0.1", port)) return false;
  if (client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
  auto [response, error] = client.ReadResponse(10s);
  return !error && response.body == "up";
}

bool Always(const std::string&) { return true; }

// One more answer on a connection that was served before.
bool ServesAgain(RawTcp& client) {
  if (client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
  auto [response, error] = client.ReadResponse(10s);
  return !error && response.body == "up";
}

TEST(HttpAcceptBackoff, RunningOutOfDescriptorsPausesLogsOnceAndRecovers) {
  ChildServer child;
  ASSERT_NE(child.Port(), 0);
  ASSERT_TRUE(Serves(child.Port()));
  RawTcp open;
  ASSERT_FALSE(open.Connect("127.0.0.1", child.Port()));
  ASSERT_TRUE(ServesAgain(open));

  auto clients = Exhaust(child, 1);
  long ticksBefore = child.CpuTicks();
  // The input of the case: a shortage of 1.5 s, over which pauses growing from 5 ms make 9
  // failed accepts, and the loop logged one line each before.
  std::this_thread::sleep_for(1500ms);
  long ticksHeld = child.CpuTicks() - ticksBefore;
  std::string held = child.Log(0ms, Always);
  EXPECT_EQ(CountLines(held), 1u) << held;
  EXPECT_EQ(RetryDelays(held), std::vector<std::string>{"5ms"}) << held;
  // Pausing costs no CPU; a loop that retried at once would spend about all of the 1.5 s.
  EXPECT_LT(ticksHeld, 30) << "CPU ticks while out of descriptors";
  // The connection already open is served meanwhile.
  EXPECT_TRUE(ServesAgain(open));

  // Free descriptors: accepting resumes and serves (the peers closed meanwhile are accepted and
  // dropped first).
  clients.clear();
  ASSERT_TRUE(Serves(child.Port()));

  // A sleep as input: longer than the 2 s without failures that end a shortage, so the next one
  // is logged again, with the pauses started over.
  std::this_thread::sleep_for(2500ms);
  clients = Exhaust(child, 2);
  std::string all = child.Log(0ms, Always);
  EXPECT_EQ(RetryDelays(all), (std::vector<std::string>{"5ms", "5ms"})) << all;
  EXPECT_EQ(CountLines(all), 2u) << all;
  clients.clear();
  EXPECT_TRUE(Serves(child.Port()));
}

}  // namespace

int RunAcceptBackoffChild() {
  const char* fds = std::getenv(kChildVariable);
  if (fds == nullptr) return -1;
  int portFd = -1, logFd = -1, stopFd = -1;
  if (sscanf(fds, "%d,%d,%d", &portFd, &logFd, &stopFd) != 3) return 2;
  logging::SetOutputFd(logFd);

  http::ServeMux mux;
  mux.Handle("/", [](http::Exchange& e) -> netio::asio::awaitable<void> {
    e.response().body() = "up";
    co_return;
  });
  netio::IoPool pool(1);
  pool.Start();
  auto [listener, error] = http::Listen("127.0.0.1:0");
  if (error) return 3;
  errors::Error served;
  std::thread stopper([&, fd = stopFd] {
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    listener->Close();
  });
  std::thread serving([&] { served = listener->Serve(mux, pool); });
  // One request before the limit is lowered: the undefined-behaviour sanitizer needs spare
  // descriptors the first time it checks a type, and is warmed up by this.
  if (!Serves(listener->Port())) return 5;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = LimitLeaving(kSpareDescriptors);
  setrlimit(RLIMIT_NOFILE, &limit);
  WriteAll(portFd, std::to_string(listener->Port()) + "\n");
  serving.join();
  stopper.join();
  pool.Stop();
  return served.Text() == "http: Server closed" ? 0 : 4;
}

}  // namespace httptest
