// Starts the test backend (test_backend.cc) as a separate process on a loopback port, and stops
// and restarts it on that same port, so tests can take a backend down and bring it back.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace testsupport {

class TestBackend {
 public:
  // A backend on a free port; null when it cannot be started within a few seconds. `args` go
  // to the process after its port (the TLS flags of test_backend.cc).
  static std::unique_ptr<TestBackend> Start(std::vector<std::string> args = {}) {
    auto backend = std::unique_ptr<TestBackend>(new TestBackend);
    backend->args_ = std::move(args);
    if (!backend->Spawn(0)) return nullptr;
    return backend;
  }

  ~TestBackend() { Stop(); }
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // Kills the process at once, as a crash would; its connections break without a goodbye.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Starts it again on the same port; false when that fails.
  bool Restart() {
    Stop();
    return Spawn(port_);
  }

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TestBackend() = default;

  bool Spawn(int port) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string path = KOLVANTA_TEST_BACKEND;
    std::string portText = std::to_string(port);
    std::vector<char*> argv = {path.data(), const_cast<char*>("--port"), portText.data()};
    for (std::string& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = Environment();
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return false;
    }
    pid_ = pid;
    int selected = ReadPort(fds[0]);
    close(fds[0]);
    if (selected <= 0 || (port != 0 && selected != port)) {
      Stop();
      return false;
    }
    port_ = selected;
    return true;
  }

  // The parent's environment, but for ThreadSanitizer's reports: the backend is no part of what
  // a test looks at, and under ThreadSanitizer gRPC's own synchronisation, which Debian's build
  // does not instrument, shows as races in it.
  static std::vector<std::string> Environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("TSAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
    }
    env.emplace_back("TSAN_OPTIONS=report_bugs=0");
    return env;
  }

  // Reads "listening <port>\n" within 10 seconds; 0 when it does not come.
  static int ReadPort(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return 0;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.rfind("listening ", 0) != 0) return 0;
    return std::atoi(line.c_str() + 10);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<std::string> args_;
};

}  // namespace testsupport
