// The relay handler against a real test backend process over loopback.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/client.h"
#include "pool/grpc/pool.h"
#include "protocol/jsonrpc/jsonrpc.h"
#include "tests/support/test_backend.h"

namespace {

struct Answer {
  std::string result;
  std::optional<protocol::Error> error;
};

Answer Call(protocol::Handler& handler, const std::string& body) {
  // Turns the callback into a blocking call. The promise is shared because the handler may still
  // answer after the wait has timed out and this function has returned. Setting it twice would
  // throw, so the handler must answer at most once.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  handler.Handle(body, [promise](std::string result, std::optional<protocol::Error> error) {
    promise->set_value({std::move(result), std::move(error)});
  });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for " << body;
    // An empty Answer has no error, so after a timeout a caller that expects success fails on its
    // result check instead.
    return {};
  }
  return future.get();
}

class RelayHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = testsupport::TestBackend::Start();
    ASSERT_NE(backend_, nullptr);
    std::string address = backend_->Address();
    auto [pool, err] =
        pool::grpc::New(1, 5, backend::NewClient, [address] { return backend::Dial(address); });
    ASSERT_FALSE(err) << err.Text();
    // Taken before the move below hands the pool to the handler. The pointer does not own the pool
    // and is good for as long as handler_ lives.
    pool_ = pool.get();
    handler_ = jsonrpc::NewHandlerWithPool(std::move(pool));
  }

  // Declared first and so destroyed last, which keeps the backend running while the handler and
  // its pool are torn down.
  std::unique_ptr<testsupport::TestBackend> backend_;
  pool::Pool<backend::KolvantaApiServerClient>* pool_ = nullptr;
  protocol::HandlerPtr handler_;
};

TEST_F(RelayHandler, RelaysCallsAndResults) {
  struct Case {
    std::string body;
    std::string result;
  };
  const std::vector<Case> cases = {
      {R"({"method":"Test.echo","params":["a","b"]})", R"({"result":"a,b"})"},
      {R"({"method":"Test.echo.ignored.pieces","params":["x"]})", R"({"result":"x"})"},
      {R"({"method":"Test.empty"})", "{}"},
      {R"({"method":"Test.echo","params":["<tag>&"]})", R"({"result":"\u003ctag\u003e\u0026"})"},
      // The request's own bytes: target "Test", method "raw", params "x" and "" in order.
      {R"({"method":"Test.raw","params":["x",""]})", R"({"result":"0a04546573741203726177)"
                                                     R"(1a01781a00"})"},
      {R"({"method":"Test.raw"})", R"({"result":"0a045465737412037261)"
                                   R"(77"})"},
      {R"({"method":"Test.meta"})",
       R"({"result":"authority=)" + backend_->Address() +
           R"(;deadline=none;metadata=user-agent"})"},  // gRPC's own header only
  };
  for (const Case& c : cases) {
    Answer answer = Call(*handler_, c.body);
    // The streamed part is evaluated only when the check fails, so the error is not dereferenced
    // while it is absent.
    EXPECT_FALSE(answer.error) << c.body << ": " << answer.error->Message;
    EXPECT_EQ(answer.result, c.result) << c.body;
  }
  // The calls ran one after another, and the pool's single client is back in its place after the
  // last.
  EXPECT_EQ(pool_->Available(), 1);
}

TEST_F(RelayHandler, AnswersErrorsWithTheirCodes) {
  struct Case {
    std::string body;
    protocol::ErrorCode code;
    std::string message;
    std::optional<std::string> data;
  };
  // A status from the backend gives -32000, with its code and message repeated as JSON in the
  // data; details appear there when the status carries some, with the bytes 1 and 2 written in
  // base64 as "AQI=". A method that cannot be split into target and method gives -32700 and no
  // data.
  const std::vector<Case> cases = {
      {R"({"method":"Test.status","params":["5","no such thing"]})", -32000,
       "rpc error: code = NotFound desc = no such thing",
       R"({"code":5,"message":"no such thing"})"},
      {R"({"method":"Test.status","params":["3","bad","type.googleapis.com/x","\u0001\u0002"]})",
       -32000, "rpc error: code = InvalidArgument desc = bad",
       R"({"code":3,"message":"bad","details":[{"type_url":"type.googleapis.com/x","value":"AQI="}]})"},
      {R"({"method":"Test.status","params":["14","backend says unavailable"]})", -32000,
       "rpc error: code = Unavailable desc = backend says unavailable",
       R"({"code":14,"message":"backend says unavailable"})"},
      {R"({"method":"NoDot"})", -32700, "method \"NoDot\" is not of the form Target.method",
       std::nullopt},
      {R"({})", -32700, "method \"\" is not of the form Target.method", std::nullopt},
      {R"(null)", -32700, "method \"\" is not of the form Target.method", std::nullopt},
  };
  for (const Case& c : cases) {
    Answer answer = Call(*handler_, c.body);
    ASSERT_TRUE(answer.error) << c.body;
    EXPECT_EQ(answer.error->Code, c.code) << c.body;
    EXPECT_EQ(answer.error->Message, c.message) << c.body;
    EXPECT_EQ(answer.error->Data, c.data) << c.body;
  }
  // Bodies of the wrong shape: a number among the params, a bare string, an array and an object
  // that is cut off. Just the code and the absence of data are fixed here, not the wording.
  for (const char* body : {R"({"method":"A.b","params":[1]})", R"("A.b")", R"([1])", "{"}) {
    Answer answer = Call(*handler_, body);
    ASSERT_TRUE(answer.error) << body;
    EXPECT_EQ(answer.error->Code, -32700) << body;
    EXPECT_FALSE(answer.error->Data) << body;
  }
  EXPECT_EQ(pool_->Available(), 1) << "a failed call must hand its client back";
}

TEST_F(RelayHandler, BackendDownThenUpAgain) {
  // Proves that the connection works first, so the failures below come from stopping the backend.
  ASSERT_FALSE(Call(*handler_, R"({"method":"Test.echo","params":["up"]})").error);
  backend_->Stop();

  Answer down;
  // The first call after the backend died may still see the broken connection; wait for the
  // connection to be known as down, as any caller would see it.
  for (int i = 0; i < 50; ++i) {
    down = Call(*handler_, R"({"method":"Test.echo","params":["down"]})");
    // Other errors may come first, so the loop waits for this one text. It allows 50 tries with
    // 100 ms between them, about 5 seconds plus the time of the calls.
    if (down.error && down.error->Message.find("connection is unavailable") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(down.error);
  EXPECT_EQ(down.error->Code, -32000);
  EXPECT_EQ(down.error->Message,
            "rpc error: code = Unavailable desc = grpc: the connection is unavailable");
  EXPECT_EQ(down.error->Data, R"({"code":14,"message":"grpc: the connection is unavailable"})");
  EXPECT_EQ(pool_->Available(), 1);

  // The handler and its pool are kept across the restart, so the relay has to recover without
  // being built again.
  ASSERT_TRUE(backend_->Restart());
  Answer up;
  // Up to 100 tries with 200 ms between them leave about 20 seconds for the reconnect.
  for (int i = 0; i < 100; ++i) {  // gRPC's reconnect backoff decides when the channel is back
    up = Call(*handler_, R"({"method":"Test.echo","params":["again"]})");
    if (!up.error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(up.error) << up.error->Message;
  EXPECT_EQ(up.result, R"({"result":"again"})");
}

TEST_F(RelayHandler, ConcurrentCallsBorrowExtraClientsAndKeepOneIdle) {
  constexpr int kCalls = 8;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kCalls; ++i) {
    // The async policy gives each call its own thread. The default policy could defer the calls
    // until get, and they would then run one by one without overlapping.
    answers.push_back(std::async(std::launch::async, [this, i] {
      return Call(*handler_,
                  R"({"method":"Test.sleep","params":["200"],"id":)" + std::to_string(i) + "}");
    }));
  }
  for (auto& a : answers) {
    Answer answer = a.get();
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(answer.result, R"({"result":"slept"})");
  }
  // The pool keeps one idle client however many overlapped, so the extra ones were closed when
  // they came back.
  EXPECT_EQ(pool_->Available(), 1);
}

TEST(RelayHandlerPool, PoolFailureIsAnInternalError) {
  std::atomic<int> dialed{0};
  // An initial capacity of 0 means New dials nothing and succeeds; the failure first appears when
  // a call borrows a client.
  auto [pool, err] = pool::grpc::New(
      0, 1, backend::NewClient, [&dialed]() -> errors::Result<backend::ConnectionPtr> {
        ++dialed;
        return {nullptr, errors::New("no backend connection for you")};
      });
  ASSERT_FALSE(err);
  protocol::HandlerPtr handler = jsonrpc::NewHandlerWithPool(std::move(pool));

  Answer answer = Call(*handler, R"({"method":"A.b"})");
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->Code, -32603);
  EXPECT_EQ(answer.error->Message, "no backend connection for you");
  EXPECT_FALSE(answer.error->Data);
  // One call dials once: the failure is answered at once and not retried.
  EXPECT_EQ(dialed.load(), 1);

  answer = Call(*handler, R"({"method":"NoDot"})");
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->Code, -32700);
  EXPECT_EQ(dialed.load(), 1) << "a method without a target must not borrow a client";
}

}  // namespace
