/*
 * Points the logger at the write end of a pipe and gathers what arrives in `text_`. The other
 * readers build on Text, and only Take moves the `taken_` mark, so reading lines or counting them
 * does not use up what the next Take returns.
 */
#include "tests/support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "logging/log.h"

namespace testsupport {

// The length of "YYYY/MM/DD HH:MM:SS ", which begins every entry.
constexpr size_t kPrefixLength = 20;

LogCapture::LogCapture() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0) logging::SetOutputFd(fds_[1]);
}

LogCapture::~LogCapture() {
  // The logger leaves the pipe before its descriptors are closed.
  logging::SetOutputFd(STDERR_FILENO);
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

std::string LogCapture::Text() {
  logging::Flush();
  char chunk[4096];
  // The pipe is non-blocking, so an empty one ends the loop; a blocking read would hang while the
  // write end is open.
  for (ssize_t n; (n = read(fds_[0], chunk, sizeof(chunk))) > 0;) {
    text_.append(chunk, static_cast<size_t>(n));
  }
  return text_;
}

std::string LogCapture::Take() {
  std::string all = Text();
  std::string fresh = all.substr(taken_);
  taken_ = all.size();
  return fresh;
}

std::vector<std::string> LogCapture::Lines() {
  std::string all = Text();
  std::vector<std::string> lines;
  // Text after the last newline is left out until its own newline arrives.
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string line = all.substr(pos, nl - pos);
    lines.push_back(line.size() >= kPrefixLength ? line.substr(kPrefixLength) : line);
  }
  return lines;
}

size_t LogCapture::Count(const std::string& line) {
  std::vector<std::string> lines = Lines();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace testsupport
