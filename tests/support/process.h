// Starts a program as a child process for end-to-end tests and follows its output line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"

namespace testsupport {

struct ProcessOptions {
  std::string program;            // path to execute; also argv[0]
  std::vector<std::string> args;  // argv[1...]
  std::vector<std::string> env;   // the child's whole environment, "NAME=value" each
  std::string workingDir;         // empty: the parent's
};

// The parent's environment without the variables whose names begin with one of `dropPrefixes`
// (letter case ignored), followed by `extra` ("NAME=value" each).
std::vector<std::string> Environment(const std::vector<std::string>& dropPrefixes,
                                     const std::vector<std::string>& extra = {});

// The threads of process `pid` whose name is `name`.
int ThreadsNamed(pid_t pid, const std::string& name);

enum class Stream { Stdout, Stderr };

// A running child. Its stdin is /dev/null; stdout and stderr are read as they come, on a thread
// of the Process's own. Destroying a Process stops the child (SIGTERM, then SIGKILL).
class Process {
 public:
  using Millis = std::chrono::milliseconds;

  static errors::Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // The first line of `stream` so far or within `timeout` that contains a match of the regular
  // expression `pattern`; nothing when none comes before the timeout or the end of the stream.
  std::optional<std::string> WaitForLine(Stream stream, const std::string& pattern, Millis timeout);
  // Every line of `stream` received so far; a last line without a newline once the stream ended.
  std::vector<std::string> Lines(Stream stream) const;
  // Every byte of `stream` received so far.
  std::string Output(Stream stream) const;

  // The exit status once the child has ended within `timeout`: its exit code, or 128 plus the
  // number of the signal that ended it. Once it ended, also waits (briefly) for its output.
  std::optional<int> Wait(Millis timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the exit status.
  int Stop(Millis grace = Millis(2000));

 private:
  Process() = default;
  void ReadLoop();
  struct Buffer {
    std::string bytes;
    std::vector<std::string> lines;
    size_t lineStart = 0;
    bool ended = false;
  };
  const Buffer& BufferOf(Stream s) const { return s == Stream::Stdout ? out_ : err_; }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  bool stopReading_ = false;  // under mu_

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Buffer out_;
  Buffer err_;
};

}  // namespace testsupport
