// A small backend to try the gateway with: it serves KolvantaApiServer.exec and execStream and
// dispatches on the call's target and method, the way a real backend would. On exec:
//   Echo.say            the params joined by a space
//   Clock.now           the current time in RFC 3339 (UTC)
//   Clock.sleep <ms>    "slept <ms> ms", after that many milliseconds (0 to 60000): a slow call to
//                       watch a drain or a call timeout with; other calls go on meanwhile
//   Math.add, Math.mul  the sum or product of the params, which must be numbers; otherwise
//                       INVALID_ARGUMENT with a google.rpc.BadRequest detail naming each bad one
// On execStream (the gateway's protocol "stream"):
//   Clock.ticks <n> <ms>    n results "1" to "n", each <ms> milliseconds (0 to 60000) after the
//                           one before went out
//   Echo.repeat <text> <n>  n results <text>, each as soon as the one before has gone out
// n is 0 to 1000000; other params are INVALID_ARGUMENT with a BadRequest, as above. A cancelled
// stream stops at once and says so on standard output. Anything else is UNIMPLEMENTED.
// Usage: demo_backend [--port N] (default 50051).
#include <grpcpp/grpcpp.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "backend/serve_backend.h"
#include "examples/demo_stream.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "server_grpc.grpc.pb.h"

namespace {

using Params = google::protobuf::RepeatedPtrField<std::string>;
using Method = std::function<grpc::Status(const Params&, std::string*)>;
using StreamMethod = std::function<grpc::Status(const Params&, demo::StreamPlan*)>;

grpc::Status Say(const Params& params, std::string* result) {
  for (int i = 0; i < params.size(); ++i) {
    if (i > 0) result->push_back(' ');
    result->append(params[i]);
  }
  return grpc::Status::OK;
}

grpc::Status Now(const Params&, std::string* result) {
  std::time_t now = std::time(nullptr);
  std::tm utc;
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  *result = buf;
  return grpc::Status::OK;
}

// INVALID_ARGUMENT carrying a BadRequest that lists every bad param.
grpc::Status BadParams(const std::string& message, const google::rpc::BadRequest& bad) {
  google::rpc::Status status;
  status.set_code(grpc::StatusCode::INVALID_ARGUMENT);
  status.set_message(message);
  status.add_details()->PackFrom(bad);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message, status.SerializeAsString());
}

// INVALID_ARGUMENT naming the params as a whole.
grpc::Status BadParamList(const std::string& message, const std::string& description) {
  google::rpc::BadRequest bad;
  auto* violation = bad.add_field_violations();
  violation->set_field("params");
  violation->set_description(description);
  return BadParams(message, bad);
}

// `p` as a whole number from 0 to `max`, or -1.
int Count(const std::string& p, int max) {
  int n = -1;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n > max) return -1;
  return n;
}

// Each call has a server thread of its own (the synchronous server adds threads as calls
// overlap), so sleeping here holds up this call only; the cap bounds how long a thread is held.
constexpr int kMaxSleepMs = 60000;

grpc::Status Sleep(const Params& params, std::string* result) {
  const int ms = params.size() == 1 ? Count(params[0], kMaxSleepMs) : -1;
  if (ms < 0) {
    return BadParamList(
        "params must be one number of milliseconds",
        "one param, the milliseconds to sleep: 0 to " + std::to_string(kMaxSleepMs));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  *result = "slept " + std::to_string(ms) + " ms";
  return grpc::Status::OK;
}

Method Fold(double start, double (*op)(double, double)) {
  return [start, op](const Params& params, std::string* result) {
    double acc = start;
    google::rpc::BadRequest bad;
    for (int i = 0; i < params.size(); ++i) {
      const std::string& p = params[i];
      double v = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
        auto* violation = bad.add_field_violations();
        violation->set_field("params[" + std::to_string(i) + "]");
        violation->set_description("\"" + p + "\" is not a number");
        continue;
      }
      acc = op(acc, v);
    }
    if (bad.field_violations_size() > 0) return BadParams("params must be numbers", bad);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, acc);
    result->assign(buf, ec == std::errc() ? end : buf);
    return grpc::Status::OK;
  };
}

// A stream's length is capped too, so that a slip of the keyboard does not start one that
// practically never ends.
constexpr int kMaxResults = 1000000;

grpc::Status Ticks(const Params& params, demo::StreamPlan* plan) {
  const int n = params.size() == 2 ? Count(params[0], kMaxResults) : -1;
  const int ms = params.size() == 2 ? Count(params[1], kMaxSleepMs) : -1;
  if (n < 0 || ms < 0) {
    return BadParamList("params must be a count and a number of milliseconds",
                        "two params: the results, 0 to " + std::to_string(kMaxResults) +
                            ", and the milliseconds between them, 0 to " +
                            std::to_string(kMaxSleepMs));
  }
  plan->count = n;
  plan->interval = std::chrono::milliseconds(ms);
  plan->result = [](int i) { return std::to_string(i); };
  return grpc::Status::OK;
}

grpc::Status Repeat(const Params& params, demo::StreamPlan* plan) {
  const int n = params.size() == 2 ? Count(params[1], kMaxResults) : -1;
  if (n < 0) {
    return BadParamList(
        "params must be a text and a count",
        "two params: the text, and how many times to send it, 0 to " + std::to_string(kMaxResults));
  }
  plan->count = n;
  plan->result = [text = params[0]](int) { return text; };
  return grpc::Status::OK;
}

const std::map<std::string, std::map<std::string, Method>>& Targets() {
  static const auto* targets = new std::map<std::string, std::map<std::string, Method>>{
      {"Echo", {{"say", Say}}},
      {"Clock", {{"now", Now}, {"sleep", Sleep}}},
      {"Math",
       {{"add", Fold(0, [](double a, double b) { return a + b; })},
        {"mul", Fold(1, [](double a, double b) { return a * b; })}}},
  };
  return *targets;
}

const std::map<std::string, std::map<std::string, StreamMethod>>& StreamTargets() {
  static const auto* targets = new std::map<std::string, std::map<std::string, StreamMethod>>{
      {"Clock", {{"ticks", Ticks}}},
      {"Echo", {{"repeat", Repeat}}},
  };
  return *targets;
}

template <class Map>
std::string Names(const Map& m) {
  std::string out;
  for (const auto& [name, unused] : m) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The method `in` names in `targets`, or null and the UNIMPLEMENTED status that says what
// there is; `kind` is "" for exec's methods and "stream " for execStream's.
template <class M>
std::pair<const M*, grpc::Status> Find(
    const std::map<std::string, std::map<std::string, M>>& targets, const ServerInput& in,
    const std::string& kind) {
  auto target = targets.find(in.target());
  if (target == targets.end()) {
    return {nullptr, grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                  "unknown target \"" + in.target() + "\"; known " + kind +
                                      "targets: " + Names(targets))};
  }
  auto method = target->second.find(in.method());
  if (method == target->second.end()) {
    return {nullptr, grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                  "unknown " + kind + "method \"" + in.method() +
                                      "\" of target \"" + in.target() + "\"; known " + kind +
                                      "methods: " + Names(target->second))};
  }
  return {&method->second, grpc::Status::OK};
}

// exec on the synchronous server, execStream on the callback API, whose reactor learns of a
// cancellation the moment it comes.
class demoService final
    : public KolvantaApiServer::WithCallbackMethod_execStream<KolvantaApiServer::Service> {
  grpc::Status exec(grpc::ServerContext*, const ServerInput* in, ServerOutput* out) override {
    auto [method, status] = Find(Targets(), *in, "");
    if (!method) return status;
    return (*method)(in->params(), out->mutable_result());
  }

  grpc::ServerWriteReactor<ServerOutput>* execStream(grpc::CallbackServerContext*,
                                                     const ServerInput* in) override {
    auto [method, status] = Find(StreamTargets(), *in, "stream ");
    if (!method) return demo::FailStream(status);
    demo::StreamPlan plan;
    plan.name = in->target() + "." + in->method();
    status = (*method)(in->params(), &plan);
    if (!status.ok()) return demo::FailStream(status);
    return demo::WriteStream(std::move(plan));
  }
};

}  // namespace

int main(int argc, char** argv) {
  int port = 50051;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  demoService service;
  return backend::ServeBackend(
      "localhost", port, [&](grpc::ServerBuilder& builder) { builder.RegisterService(&service); },
      "demo_backend", "demo backend listening on port %d\n");
}
