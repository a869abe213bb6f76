// One message's envelope work on the reading path: the request read, and the reply written as a
// text or a binary message, for identifiers of plain ASCII, of valid UTF-8 beyond it, and of
// bytes that are not UTF-8 (which a text reply has to replace).
#include <benchmark/benchmark.h>

#include <string>

#include "server/envelope.h"

namespace {

const std::string kBody = R"({"method":"Test.echo","params":["a","b","c"]})";
const std::string kResult = R"({"result":"a,b,c"})";

const std::string kIDs[] = {
    R"("client-request-000123")",
    "\"\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-000123\"",
    "\"bad-\xff\xfe-\xe2\x82-000123\"",
};

std::string Message(const std::string& id) {
  return R"({"protocol":"jsonrpc","id":)" + id + R"(,"body":)" + kBody + "}";
}

void BM_ReadRequest(benchmark::State& state) {
  const std::string message = Message(kIDs[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(server::ReadRequest(message));
}
BENCHMARK(BM_ReadRequest)->DenseRange(0, 2);

// Arguments: the identifier (0 ASCII, 1 valid UTF-8, 2 invalid), the message (0 binary, 1 text).
void BM_EncodeResponse(benchmark::State& state) {
  const server::Response response{"jsonrpc", kIDs[state.range(0)], std::nullopt, kResult};
  const auto frame = state.range(1) == 1 ? server::ReplyFrame::Text : server::ReplyFrame::Binary;
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(server::EncodeResponse(response, out, frame));
  }
}
BENCHMARK(BM_EncodeResponse)->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
