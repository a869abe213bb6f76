/*
 * Tests the logger by pointing its output at a pipe and reading back what arrives. The fixture
 * hands the write end to the logger in SetUp and returns the logger to standard error in TearDown.
 * Where output is read to its end, the order is flush, close the write end, then wait for end of
 * file; with the write end open, the read would wait forever. Covered are the entry format, whole
 * entries under concurrent writers, and the dropping and counting of entries when nobody reads.
 */
#include "logging/log.h"

#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/gateway.h"

namespace {

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    logging::SetOutputFd(fds_[1]);
  }
  void TearDown() override {
    logging::SetOutputFd(STDERR_FILENO);
    close(fds_[0]);
  }
  // Can be called once per test, since it closes the write end; nothing may be logged afterwards
  // until TearDown. Reading starts after the flush, so this suits output that fits in the pipe's
  // buffer.
  std::string Drain() {
    logging::Flush();
    close(fds_[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  int fds_[2];
  std::string out_;
};

TEST_F(CapturedLog, PrefixIsLocalDateAndTime) {
  logging::Print("hello");
  std::string out = Drain();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)")))
      << out;
}

TEST_F(CapturedLog, NewlineRules) {
  struct Case {
    bool printLine;
    std::string message;
    std::string expectedTail;
  };
  const std::vector<Case> cases = {
      {false, "a", "a\n"}, {false, "a\n", "a\n"},  {false, "", "\n"},
      {true, "a", "a\n"},  {true, "a\n", "a\n\n"}, {true, "\n\nx\n", "\n\nx\n\n"},
  };
  for (const Case& c : cases) {
    std::string entry = logging::FormatEntry(c.message, c.printLine);
    // The prefix "YYYY/MM/DD HH:MM:SS " takes 10 + 1 + 8 + 1 = 20 characters. A shorter entry
    // would make substr throw.
    ASSERT_GE(entry.size(), 20u);
    EXPECT_EQ(entry.substr(20), c.expectedTail) << c.message;
  }
}

TEST_F(CapturedLog, EntriesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kEntries = 200;
  std::thread reader;
  std::string out;
  // The reader has to run alongside the writers: 1600 entries of 321 bytes are about 514 KB, far
  // more than a pipe holds, and entries that do not fit are dropped.
  reader = std::thread([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      std::string line(300, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) logging::Print(line);
    });
  }
  for (auto& w : writers) w.join();
  logging::Flush();
  close(fds_[1]);
  reader.join();
  // The back-reference demands 299 repeats of the first letter, so a line mixing two threads'
  // letters, or one cut short, does not match.
  std::regex entry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([a-h])\1{299}\n)");
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size(); ++lines) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_TRUE(std::regex_match(out.substr(pos, nl - pos + 1), entry))
        << out.substr(pos, nl - pos + 1);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEntries));
}

// A standard error that nobody reads must not stop the callers: what does not fit is dropped
// and counted once the reader comes back.
TEST_F(CapturedLog, AnUnreadOutputNeverBlocksCallers) {
  // The counter belongs to the process and may already be above zero, so the test compares the
  // increase.
  const uint64_t droppedBefore = metrics::LogEntriesDropped().Value();
  const std::string entry(1000, 'x');
  auto printing = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20000; ++i) logging::Print(entry);  // 20 MB into a 64 KiB pipe
  });
  ASSERT_EQ(printing.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "Print waited for the reader";
  std::thread reader([this] {
    char buf[65536];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
      out_.append(buf, static_cast<size_t>(n));
    }
  });
  logging::Print("after");
  logging::Flush();
  // The logger leaves the pipe before its write end is closed, so no later entry goes to a closed
  // descriptor.
  logging::SetOutputFd(STDERR_FILENO);
  close(fds_[1]);
  reader.join();
  EXPECT_NE(out_.find(" log entries dropped: standard error is not being read\n"),
            std::string::npos);
  EXPECT_NE(out_.find(" after\n"), std::string::npos);
  // The metric counts every entry the notices report.
  uint64_t reported = 0;
  std::regex notice(R"re( (\d+) log entries dropped: standard error is not being read\n)re");
  // Drops may be reported in several notices, so their counts are added up.
  for (std::sregex_iterator it(out_.begin(), out_.end(), notice), end; it != end; ++it) {
    reported += std::stoull((*it)[1].str());
  }
  EXPECT_GT(reported, 0u);
  EXPECT_EQ(metrics::LogEntriesDropped().Value() - droppedBefore, reported);
}

}  // namespace
