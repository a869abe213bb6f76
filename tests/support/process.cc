/*
 * Runs a child process and collects its output while the test goes on. Start forks the child with
 * its output on two pipes, and a reader thread fills one buffer for each under `mu_`, signalling
 * `changed_` as it does. WaitForLine, Lines and Output look only at those buffers. Wait reaps the
 * child and keeps the result in `status_`, which the mutex does not cover, so Wait, Stop and
 * destruction must not overlap. The destructor stops a child not yet reaped and joins the reader
 * before closing the pipes it reads.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
// libstdc++ 12's <regex> trips -Wmaybe-uninitialized inside its own code under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

extern char** environ;

namespace testsupport {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The pointers lead into `strings`, which must outlive them unchanged; execve needs the closing
// null.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Names must match exactly, and the kernel keeps only 15 characters of one, so a longer `name`
// finds nothing. A process whose threads cannot be listed counts as 0.
int ThreadsNamed(pid_t pid, const std::string& name) {
  int count = 0;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

std::vector<std::string> Environment(const std::vector<std::string>& dropPrefixes,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = Lower(entry.substr(0, entry.find('=')));
    bool drop = false;
    // Both sides are in lower case, so "CONFIGOR_" drops "configor_x" too. Entries in `extra` do
    // not replace inherited ones of the same name; to override a variable, drop it as well.
    for (const std::string& p : dropPrefixes) drop = drop || name.rfind(Lower(p), 0) == 0;
    if (!drop) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

errors::Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  int outPipe[2], errPipe[2], execPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return {nullptr, errors::New(std::strerror(errno))};
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return {nullptr, errors::New(std::strerror(errno))};
  }
  // This pipe tells whether execve worked: success closes its write end and the parent reads end
  // of file, while a failure sends errno through it.
  if (pipe2(execPipe, O_CLOEXEC) != 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    return {nullptr, errors::New(std::strerror(errno))};
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argvStrings = {options.program};
  argvStrings.insert(argvStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = options.env;
  std::vector<char*> argv = CStrings(argvStrings);
  std::vector<char*> envp = CStrings(envStrings);
  const char* dir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();

  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], execPipe[0], execPipe[1]}) {
      close(fd);
    }
    return {nullptr, errors::New(std::strerror(errno))};
  }
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    // Copies made by dup2 lack the close-on-exec flag, so these survive execve while the original
    // pipe ends close.
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (dir == nullptr || chdir(dir) == 0) execve(argv[0], argv.data(), envp.data());
    int code = errno;
    ssize_t ignored = write(execPipe[1], &code, sizeof(code));
    (void)ignored;
    // _exit skips the exit handlers and stream buffers that fork copied from the parent.
    _exit(127);
  }
  // While the parent held these write ends, its reads would not come to an end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  close(execPipe[1]);
  int code = 0;
  ssize_t n;
  do {
    n = read(execPipe[0], &code, sizeof(code));
  } while (n < 0 && errno == EINTR);
  close(execPipe[0]);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->outFd_ = outPipe[0];
  p->errFd_ = errPipe[0];
  // The raw pointer stays valid when `p` is moved, since the object itself does not move, and the
  // destructor joins the thread.
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  if (n == static_cast<ssize_t>(sizeof(code))) {
    // Reaps the child that gave up with 127 before `p` is destroyed.
    p->Wait(Millis(5000));
    return {nullptr, errors::New("cannot start " + options.program + ": " + std::strerror(code))};
  }
  return {std::move(p), errors::Error()};
}

Process::~Process() {
  if (!status_) Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopReading_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Process::ReadLoop() {
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopReading_ || (out_.ended && err_.ended)) return;
      // poll skips a negative descriptor; otherwise an ended pipe would be reported again at once
      // and the loop would spin.
      if (out_.ended) fds[0].fd = -1;
      if (err_.ended) fds[1].fd = -1;
    }
    // The 50 ms bound how long the destructor waits for `stopReading_` to be noticed on a silent
    // pipe.
    int ready = poll(fds, 2, 50);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      Buffer& b = i == 0 ? out_ : err_;
      if (n <= 0) {
        b.ended = true;
        // A last line without a newline still counts once the stream ends.
        if (b.lineStart < b.bytes.size()) b.lines.push_back(b.bytes.substr(b.lineStart));
        b.lineStart = b.bytes.size();
      } else {
        b.bytes.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // After "ab\ncd" the line "ab" is stored and `lineStart` is 3; "cd" waits for its newline
        // or the end.
        while ((nl = b.bytes.find('\n', b.lineStart)) != std::string::npos) {
          b.lines.push_back(b.bytes.substr(b.lineStart, nl - b.lineStart));
          b.lineStart = nl + 1;
        }
      }
      changed_.notify_all();
    }
  }
}

std::optional<std::string> Process::WaitForLine(Stream stream, const std::string& pattern,
                                                Millis timeout) {
  const std::regex re(pattern);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  // The search begins with the first line ever read, so a line printed before the call is found
  // too; `checked` saves matching a line twice.
  size_t checked = 0;
  for (;;) {
    const Buffer& b = BufferOf(stream);
    for (; checked < b.lines.size(); ++checked) {
      if (std::regex_search(b.lines[checked], re)) return b.lines[checked];
    }
    if (b.ended) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The lock was released during the wait, so lines may have come in just as time ran out;
      // they get one last look.
      const Buffer& again = BufferOf(stream);
      for (; checked < again.lines.size(); ++checked) {
        if (std::regex_search(again.lines[checked], re)) return again.lines[checked];
      }
      return std::nullopt;
    }
  }
}

std::vector<std::string> Process::Lines(Stream stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  return BufferOf(stream).lines;
}

std::string Process::Output(Stream stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  return BufferOf(stream).bytes;
}

std::optional<int> Process::Wait(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Once set, the status is returned without another waitpid, as the pid may by then belong to
  // another process.
  while (!status_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      break;
    }
    // With no child left to wait for, -1 stands for the unknown status and ends the loop.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(10));
  }
  // The output may still be in the pipes; a child's own children could hold them open, so the
  // wait is bounded.
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, Millis(2000), [this] { return out_.ended && err_.ended; });
  return status_;
}

// A child already reaped gets no signal. One that outlasts `grace` after SIGTERM is killed, and -1
// means that even then no status came.
int Process::Stop(Millis grace) {
  if (status_) return *status_;
  kill(pid_, SIGTERM);
  if (auto status = Wait(grace)) return *status;
  kill(pid_, SIGKILL);
  auto status = Wait(Millis(10000));
  return status ? *status : -1;
}

}  // namespace testsupport
