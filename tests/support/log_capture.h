// Catches the process's line logger in a pipe while alive, so that a test can read what was
// logged. One capture at a time: a later one takes the log over until it ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began.
  std::string Text();
  // What was logged since the previous Take (or since the capture began).
  std::string Take();
  // The entries logged since the capture began, each without its date and time.
  std::vector<std::string> Lines();
  // How many of Lines() are exactly `line`.
  size_t Count(const std::string& line);

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
  size_t taken_ = 0;
};

}  // namespace testsupport
