// The backend client pool with fake creators that count every connection opened and closed.
#include "pool/grpc/pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::LogCapture;

// Counts its closes instead of keeping a flag, so that a second Close on the same connection shows
// up in ClosedAtMostOnce.
struct fakeConnection final : pool::grpc::Connection {
  explicit fakeConnection(int id, bool failClose) : id(id), failClose(failClose) {}
  errors::Error Close() override {
    // Counted before the failure is returned, so a close that fails still makes the connection
    // count as closed.
    closes.fetch_add(1);
    if (failClose) return errors::New("close failed " + std::to_string(id));
    return {};
  }
  const int id;
  const bool failClose;
  // Atomic because borrower threads read it through IsClosed while another thread may be closing
  // connections.
  std::atomic<int> closes{0};
};

// What the client creator makes: remembers the connection it wraps.
struct fakeClient {
  std::shared_ptr<fakeConnection> connection;
};

using Client = std::shared_ptr<fakeClient>;
using ConnectionPtr = std::shared_ptr<fakeConnection>;

// Creators for the pool that count what they made; each can be told to fail.
class Fakes {
 public:
  // The returned creator holds a pointer to this object, so the Fakes must outlive any pool that
  // may still call it.
  pool::grpc::ConnectionCreator<fakeConnection> Connections() {
    return [this]() -> errors::Result<ConnectionPtr> {
      std::lock_guard lock(mu_);
      // The index is the number of connections made so far, and -1 matches none. With
      // FailConnectionAt(1) the first connection is made at size 0 and the second fails at size 1;
      // as a failure adds nothing to the vector, later attempts fail too until the index is
      // changed.
      if (failConnectionAt_ == static_cast<int>(connections_.size()))
        return {nullptr, errors::New("cannot connect")};
      // The id is the connection's place in the vector. The close behaviour is fixed at this
      // moment, so FailClose affects connections made after it and leaves earlier ones as they
      // were.
      auto c = std::make_shared<fakeConnection>(static_cast<int>(connections_.size()), failClose_);
      connections_.push_back(c);
      return {c, {}};
    };
  }

  pool::grpc::ClientCreator<fakeClient, fakeConnection> Clients() {
    return [this](ConnectionPtr c) -> errors::Result<Client> {
      std::lock_guard lock(mu_);
      if (failClient_) return {nullptr, errors::New("cannot wrap")};
      // Hands out the previous client again, which still wraps its old connection. The new
      // connection passed in is wrapped by nobody, so the pool has to close it or Open would show
      // it as leaked.
      if (repeatClient_ && lastClient_) return {lastClient_, {}};
      auto client = std::make_shared<fakeClient>(fakeClient{std::move(c)});
      lastClient_ = client;
      return {client, {}};
    };
  }

  void FailConnectionAt(int index) {
    std::lock_guard lock(mu_);
    failConnectionAt_ = index;
  }
  void FailClient(bool fail) {
    std::lock_guard lock(mu_);
    failClient_ = fail;
  }
  void RepeatClient(bool repeat) {
    std::lock_guard lock(mu_);
    repeatClient_ = repeat;
  }
  void FailClose(bool fail) {
    std::lock_guard lock(mu_);
    failClose_ = fail;
  }

  int Made() {
    std::lock_guard lock(mu_);
    return static_cast<int>(connections_.size());
  }
  // Counts connections with at least one close, not the calls to Close, so a double close cannot
  // push the figure above Made.
  int Closed() {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [](const auto& c) { return c->closes.load() > 0; }));
  }
  // Locks twice, once in each helper, so the difference is exact only while no other thread makes
  // or closes connections. Holding mu_ around this call would deadlock, as the mutex is not
  // recursive.
  int Open() { return Made() - Closed(); }
  // No connection was closed twice.
  bool ClosedAtMostOnce() {
    std::lock_guard lock(mu_);
    return std::all_of(connections_.begin(), connections_.end(),
                       [](const auto& c) { return c->closes.load() <= 1; });
  }

 private:
  std::mutex mu_;
  // Keeps a reference to every connection made, so the close counts can still be read after the
  // pool has dropped its own.
  std::vector<std::shared_ptr<fakeConnection>> connections_;
  Client lastClient_;
  int failConnectionAt_ = -1;
  bool failClient_ = false;
  bool repeatClient_ = false;
  bool failClose_ = false;
};

// Needs a client that wraps a connection; a default-made fakeClient has a null one and would crash
// here.
bool IsClosed(const Client& c) { return c->connection->closes.load() > 0; }

const std::string kCreated = "Client of GRPC is created";

TEST(PoolNew, SettingsAreCheckedInOrder) {
  struct Case {
    const char* name;
    int64_t initCap, maxCap;
    bool withClientCreator, withConnectionCreator;
    std::string error;
  };
  // The rows with more than one fault pin the order. With -1 and no creators the capacity is
  // named, and with valid capacities and no creators the client creator is named before the
  // connection creator.
  const std::vector<Case> cases = {
      {"negative initial", -1, 5, true, true, "invalid capacity settings"},
      {"zero maximum", 0, 0, true, true, "invalid capacity settings"},
      {"initial over maximum", 6, 5, true, true, "invalid capacity settings"},
      {"capacity before creators", -1, 5, false, false, "invalid capacity settings"},
      {"no client creator", 1, 5, false, true, "invalid ClientCreator settings"},
      {"no creators at all", 1, 5, false, false, "invalid ClientCreator settings"},
      {"no connection creator", 1, 5, true, false, "invalid ConnectionCreator settings"},
      {"empty pool", 0, 1, true, true, ""},
      {"relay's settings", 1, 5, true, true, ""},
      {"initial equals maximum", 5, 5, true, true, ""},
  };
  for (const Case& c : cases) {
    Fakes fakes;
    LogCapture log;
    auto [p, err] =
        pool::grpc::New(c.initCap, c.maxCap, c.withClientCreator ? fakes.Clients() : nullptr,
                        c.withConnectionCreator ? fakes.Connections() : nullptr);
    EXPECT_EQ(err.Text(), c.error) << c.name;
    // Refused settings give a null pool, open no connection and log nothing. The continue also
    // keeps the null pool away from the checks below.
    if (!c.error.empty()) {
      EXPECT_EQ(p, nullptr) << c.name;
      EXPECT_EQ(fakes.Made(), 0) << c.name;
      EXPECT_EQ(log.Lines().size(), 0u) << c.name;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(fakes.Made(), c.initCap) << c.name;
    EXPECT_EQ(fakes.Closed(), 0) << c.name;
    EXPECT_EQ(p->Capacity(), c.initCap) << c.name;
    EXPECT_EQ(p->Available(), c.initCap) << c.name;
    EXPECT_EQ(log.Count(kCreated), static_cast<size_t>(c.initCap)) << c.name;
  }
}

// Unlike refused settings, a failure while filling returns a pool along with the error. Connection
// 0 succeeds and connection 1 fails, so one idle client of the three asked for remains, still
// open. A caller must therefore look at the error and not just at the pointer.
TEST(PoolNew, FailureWhileFillingReturnsThePartPoolAndTheError) {
  Fakes fakes;
  fakes.FailConnectionAt(1);
  auto [p, err] = pool::grpc::New(3, 5, fakes.Clients(), fakes.Connections());
  EXPECT_EQ(err.Text(), "cannot connect");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Available(), 1);
  EXPECT_EQ(fakes.Open(), 1);
}

class PoolTest : public ::testing::Test {
 protected:
  // A failed assertion here returns from this helper alone, so the calling test would go on with a
  // null pool_.
  void Make(int64_t initCap, int64_t maxCap = 5) {
    auto [p, err] = pool::grpc::New(initCap, maxCap, fakes_.Clients(), fakes_.Connections());
    ASSERT_FALSE(err) << err.Text();
    pool_ = std::move(p);
  }
  Client MustGet() {
    auto [c, err] = pool_->Get();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_NE(c, nullptr);
    return c;
  }
  // Declared before pool_ and so destroyed after it, because the pool's creators point into this
  // object.
  Fakes fakes_;
  pool::PoolPtr<fakeClient> pool_;
};

TEST_F(PoolTest, SecondBorrowerGetsANewClientAndTheSurplusIsClosedOnReturn) {
  Make(1);
  // Capturing starts after Make, so the single creation line counted below belongs to the second
  // Get and not to the initial fill.
  LogCapture log;
  Client first = MustGet();
  Client second = MustGet();
  EXPECT_NE(first, second);
  EXPECT_EQ(fakes_.Made(), 2);
  EXPECT_EQ(pool_->Available(), 0);

  // The pool has one idle place. The second client takes it, and the first then finds the queue
  // full and is closed, although it was the one made at the start.
  pool_->Put(second);
  EXPECT_FALSE(IsClosed(second));
  pool_->Put(first);
  EXPECT_TRUE(IsClosed(first));
  EXPECT_EQ(fakes_.Open(), 1);
  EXPECT_EQ(pool_->Available(), 1);
  EXPECT_EQ(log.Count(kCreated), 1u);
  // `first` is gone from the table: handing it back again while the queue is full only logs.
  LogCapture again;
  pool_->Put(first);
  EXPECT_EQ(again.Lines(), std::vector<std::string>{"Connection is not exist"});
  EXPECT_TRUE(fakes_.ClosedAtMostOnce());
  EXPECT_EQ(MustGet(), second);  // the client kept is the first handed back
}

// Returns c, a, b into two places: c and a are kept in that order and b is closed. The order of
// the returns decides what comes out next, not the order in which the clients were made.
TEST_F(PoolTest, IdleClientsComeOutOldestFirst) {
  Make(2);
  Client a = MustGet(), b = MustGet(), c = MustGet();
  pool_->Put(c);
  pool_->Put(a);
  pool_->Put(b);
  EXPECT_TRUE(IsClosed(b));
  EXPECT_EQ(MustGet(), c);
  EXPECT_EQ(MustGet(), a);
  EXPECT_EQ(fakes_.Open(), 2);
}

TEST_F(PoolTest, EmptyPoolMakesAndClosesEveryClient) {
  // The idle queue is sized by the initial capacity, 0 here, and not by the maximum of 1. With no
  // place to keep a client, each round makes one and closes it on return.
  Make(0, 1);
  EXPECT_EQ(pool_->Capacity(), 0);
  for (int i = 0; i < 3; ++i) {
    LogCapture log;
    Client c = MustGet();
    EXPECT_EQ(log.Count(kCreated), 1u);
    pool_->Put(c);
    EXPECT_TRUE(IsClosed(c));
  }
  EXPECT_EQ(fakes_.Made(), 3);
  EXPECT_EQ(fakes_.Open(), 0);
}

TEST_F(PoolTest, ForeignClientWhileFullChangesNothing) {
  Make(1);
  LogCapture log;
  // This client was not made by the pool and wraps no connection, so Put has to notice that it is
  // missing from the table before it tries to close anything.
  pool_->Put(std::make_shared<fakeClient>());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Connection is not exist"});
  EXPECT_EQ(pool_->Available(), 1);
  EXPECT_EQ(fakes_.Open(), 1);
}

TEST_F(PoolTest, MakingAClientFails) {
  struct Case {
    const char* name;
    bool failConnection, failClient, repeatClient;
    std::string error;
    int opened;  // connections left open by the failed Get
  };
  const std::vector<Case> cases = {
      {"connection creator fails", true, false, false, "cannot connect", 0},
      {"client creator fails", false, true, false, "cannot wrap", 0},
      {"client already in the table", false, false, true, "Connection alread exist", 0},
  };
  for (const Case& c : cases) {
    Fakes fakes;
    auto [p, err] = pool::grpc::New(1, 5, fakes.Clients(), fakes.Connections());
    ASSERT_FALSE(err);
    // Borrows the only idle client, so that the next Get has to go through the creators and meet
    // the failure set up below.
    Client idle = p->Get().first;
    int madeBefore = fakes.Made();
    // One connection exists by now, so its count, 1, is the index of the next attempt.
    if (c.failConnection) fakes.FailConnectionAt(madeBefore);
    fakes.FailClient(c.failClient);
    fakes.RepeatClient(c.repeatClient);
    LogCapture log;
    auto [client, getErr] = p->Get();
    EXPECT_EQ(getErr.Text(), c.error) << c.name;
    EXPECT_EQ(client, nullptr) << c.name;
    EXPECT_EQ(log.Count(kCreated), 0u) << c.name;
    EXPECT_EQ(fakes.Open(), 1) << c.name;  // only the lent one
    // The table is unchanged: the lent client still comes back into the pool.
    p->Put(idle);
    EXPECT_FALSE(IsClosed(idle)) << c.name;
    EXPECT_EQ(p->Available(), 1) << c.name;
  }
}

TEST_F(PoolTest, CloseFailureIsLoggedAndTheClientIsGoneAnyway) {
  Make(1);
  // Set after Make, so the first connection closes normally and the one made for the surplus
  // client fails.
  fakes_.FailClose(true);
  Client extra = MustGet();
  Client surplus = MustGet();
  // Fills the single idle place, which forces the next Put to close the surplus client.
  pool_->Put(extra);
  LogCapture log;
  pool_->Put(surplus);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match nowhere but at the start, which makes this a
  // prefix test.
  EXPECT_EQ(lines[0].rfind("close failed ", 0), 0u) << lines[0];
  LogCapture again;
  // A second return finds no table entry, which shows that the failed close did not keep the
  // client registered.
  pool_->Put(surplus);
  EXPECT_EQ(again.Lines(), std::vector<std::string>{"Connection is not exist"});
}

// With two clients and one lent, Destroy closes the idle one and leaves the lent one open until
// its return. Destroying again does nothing. The pool still serves Get afterwards, but with
// capacity 0 it closes each client that comes back.
TEST_F(PoolTest, DestroyClosesIdleClientsAndLentOnesOnReturn) {
  Make(2);
  Client lent = MustGet();
  pool_->Destroy();
  EXPECT_EQ(pool_->Capacity(), 0);
  EXPECT_EQ(pool_->Available(), 0);
  EXPECT_EQ(fakes_.Open(), 1);
  EXPECT_FALSE(IsClosed(lent));

  LogCapture log;
  pool_->Destroy();
  EXPECT_EQ(log.Lines().size(), 0u);
  EXPECT_EQ(fakes_.Open(), 1);

  pool_->Put(lent);
  EXPECT_TRUE(IsClosed(lent));
  LogCapture fresh;
  Client c = MustGet();
  EXPECT_EQ(fresh.Count(kCreated), 1u);
  EXPECT_EQ(pool_->Available(), 0);
  pool_->Put(c);
  EXPECT_TRUE(IsClosed(c));
  EXPECT_EQ(fakes_.Open(), 0);
  EXPECT_TRUE(fakes_.ClosedAtMostOnce());
}

TEST_F(PoolTest, ConcurrentBorrowersNeverWaitAndNothingLeaks) {
  Make(2);
  // Every extra client logs a line; keep them out of the test output.
  int devNull = open("/dev/null", O_WRONLY);
  // Log output is shared by the whole process, so it is pointed back at stderr before devNull is
  // closed; otherwise later lines would go to a closed descriptor.
  logging::SetOutputFd(devNull);
  constexpr int kThreads = 8, kRounds = 300;
  std::atomic<int> failures{0};
  std::atomic<int> maxLent{0}, lent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Client> held;
      for (int i = 0; i < kRounds; ++i) {
        // Hold one, two or three clients at a time, then hand them all back.
        for (int k = 0; k <= (i + t) % 3; ++k) {
          auto [c, err] = pool_->Get();
          // A client that arrives already closed would mean the pool lent out one it had given up.
          if (err || !c || IsClosed(c)) ++failures;
          held.push_back(std::move(c));
          int now = ++lent;
          int seen = maxLent.load();
          // Raises the maximum without a lock. When the exchange fails, seen is reloaded with the
          // stored value, and the loop ends once that value is at least now.
          while (now > seen && !maxLent.compare_exchange_weak(seen, now)) {
          }
        }
        for (auto& c : held) {
          // Lowered before the return and raised after the borrow, so lent never exceeds the
          // number of clients really out.
          --lent;
          pool_->Put(std::move(c));
        }
        // The elements were moved from; left in place, they would be handed back as null in the
        // next round.
        held.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  logging::SetOutputFd(STDERR_FILENO);
  close(devNull);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool_->Available(), 2);
  EXPECT_EQ(fakes_.Open(), 2);  // the table holds exactly the idle clients
  EXPECT_TRUE(fakes_.ClosedAtMostOnce());
  // More clients were out at once than the pool keeps idle. One thread alone reaches three, for
  // example with t = 0 and i = 2, where k runs from 0 to 2.
  EXPECT_GT(maxLent.load(), 2);
  pool_->Destroy();
  EXPECT_EQ(fakes_.Open(), 0);
}

}  // namespace
