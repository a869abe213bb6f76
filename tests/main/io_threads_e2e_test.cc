// The real binary's I/O threads, counted by their name in /proc: as many as the CPUs of the
// affinity mask it was started under, or as threads.IoThreads says from the file or a variable;
// and as many threads finishing backend calls.
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netio/io_pool.h"
#include "netio/usable_cpus.h"
#include "tests/commons/config/test_env.h"
#include "tests/support/envelopes.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"

namespace {

// The first `count` CPUs of the calling thread's mask.
cpu_set_t FirstCpus(const cpu_set_t& allowed, int count) {
  cpu_set_t out;
  CPU_ZERO(&out);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&out) < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &out);
  }
  return out;
}

// Sets the calling thread's CPU mask, which a child forked from it inherits, for its lifetime.
class ScopedAffinity {
 public:
  explicit ScopedAffinity(const cpu_set_t& mask) {
    CPU_ZERO(&saved_);
    ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0 &&
          sched_setaffinity(0, sizeof(mask), &mask) == 0;
  }
  ~ScopedAffinity() {
    if (ok_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  bool Ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(IoThreads, FollowTheAffinityMaskUnlessTheSettingPinsThem) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const int cpus = CPU_COUNT(&allowed);
  // A cgroup quota below the mask caps the derived count; these rows show the mask at work.
  const unsigned quota = netio::CgroupCpuLimit();
  if (cpus < 3 || (quota != 0 && quota < 3)) GTEST_SKIP() << "needs 3 usable CPUs";

  struct Case {
    std::string name;
    int maskCpus;          // the gateway starts under the first this many CPUs; 0: all
    std::string sections;  // top-level members of config.json
    std::vector<std::string> env;
    int threads;
  };
  const std::vector<Case> cases = {
      {"unset, under one CPU", 1, "", {}, 1},
      {"unset, under three CPUs", 3, "", {}, 3},
      {"zero, under three CPUs", 3, R"(,"threads":{"IoThreads":0})", {}, 3},
      {"set above the mask", 2, R"(,"threads":{"IoThreads":5})", {}, 5},
      {"set below the mask", 3, R"(,"threads":{"IoThreads":2})", {}, 2},
      {"from the variable", 1, "", {"CONFIGURATOR_THREADS_IOTHREADS=4"}, 4},
      {"the variable over the file",
       0,
       R"(,"threads":{"IoThreads":2})",
       {"Configurator_Threads_IoThreads=6"},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    const uint16_t port = testsupport::FreePort();
    const std::string config = testsupport::GatewayConfig(
        port, testsupport::LoopbackBackend(testsupport::FreePort()), c.sections);
    std::unique_ptr<testsupport::Process> gateway;
    {
      ScopedAffinity mask(c.maskCpus > 0 ? FirstCpus(allowed, c.maskCpus) : allowed);
      ASSERT_TRUE(mask.Ok());
      gateway = testsupport::StartGateway(dir.path(), config, c.env);
    }
    ASSERT_TRUE(gateway);
    // The pool's threads are started and named before the listener serves, so a handshake that
    // succeeds comes after all of them.
    ASSERT_TRUE(testsupport::DialGateway(port));
    EXPECT_EQ(testsupport::ThreadsNamed(gateway->Pid(), netio::kIoThreadName), c.threads);
  }
}

// The threads that finish backend calls start with the first call, one for each I/O thread,
// named so that an operator can tell them from the I/O threads.
TEST(IoThreads, AsManyCallThreadsStartWithTheFirstCall) {
  testenv::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  // No backend listens there: the call ends as unavailable, on a call thread all the same.
  auto gateway = testsupport::StartGateway(
      dir.path(),
      testsupport::GatewayConfig(port, testsupport::LoopbackBackend(testsupport::FreePort()),
                                 R"(,"threads":{"IoThreads":3})"));
  ASSERT_TRUE(gateway);
  auto client = testsupport::DialGateway(port);
  ASSERT_TRUE(client);
  EXPECT_EQ(testsupport::ThreadsNamed(gateway->Pid(), "kolvanta-call"), 0);
  ASSERT_FALSE(client->Send(testsupport::Envelope(1, "Echo.say", R"(["x"])")));
  ASSERT_TRUE(client->Read().Message);
  EXPECT_EQ(testsupport::ThreadsNamed(gateway->Pid(), "kolvanta-call"), 3);
  EXPECT_EQ(testsupport::ThreadsNamed(gateway->Pid(), netio::kIoThreadName), 3);
}

}  // namespace
