// A small backend to try the gateway with: it serves KolvantaApiServer.exec and dispatches on
// the call's target and method, the way a real backend would.
//   Echo.say            the params joined by a space
//   Clock.now           the current time in RFC 3339 (UTC)
//   Clock.sleep <ms>    "slept <ms> ms", after that many milliseconds (0 to 60000): a slow call to
//                       watch a drain or a call timeout with; other calls go on meanwhile
//   Math.add, Math.mul  the sum or product of the params, which must be numbers; otherwise
//                       INVALID_ARGUMENT with a google.rpc.BadRequest detail naming each bad one
// Anything else is UNIMPLEMENTED. Usage: demo_backend [--port N] (default 50051).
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

#include "backend/serve_backend.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "server_grpc.grpc.pb.h"

namespace {

using Params = google::protobuf::RepeatedPtrField<std::string>;
using Method = std::function<grpc::Status(const Params&, std::string*)>;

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

// Each call has a server thread of its own (the synchronous server adds threads as calls
// overlap), so sleeping here holds up this call only; the cap bounds how long a thread is held.
constexpr int kMaxSleepMs = 60000;

grpc::Status Sleep(const Params& params, std::string* result) {
  int ms = -1;
  if (params.size() == 1) {
    const std::string& p = params[0];
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), ms);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) ms = -1;
  }
  if (ms < 0 || ms > kMaxSleepMs) {
    google::rpc::BadRequest bad;
    auto* violation = bad.add_field_violations();
    violation->set_field("params");
    violation->set_description("one param, the milliseconds to sleep: 0 to " +
                               std::to_string(kMaxSleepMs));
    return BadParams("params must be one number of milliseconds", bad);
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

template <class Map>
std::string Names(const Map& m) {
  std::string out;
  for (const auto& [name, unused] : m) out += (out.empty() ? "" : ", ") + name;
  return out;
}

class demoService final : public KolvantaApiServer::Service {
  grpc::Status exec(grpc::ServerContext*, const ServerInput* in, ServerOutput* out) override {
    const auto& targets = Targets();
    auto target = targets.find(in->target());
    if (target == targets.end()) {
      return grpc::Status(
          grpc::StatusCode::UNIMPLEMENTED,
          "unknown target \"" + in->target() + "\"; known targets: " + Names(targets));
    }
    auto method = target->second.find(in->method());
    if (method == target->second.end()) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "unknown method \"" + in->method() + "\" of target \"" + in->target() +
                              "\"; known methods: " + Names(target->second));
    }
    return method->second(in->params(), out->mutable_result());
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
