/*
 * Sends a report's name to the test backend as the method of an ordinary exec call, and polls
 * until a tag appears in the comma-separated result.
 */
#include "tests/support/backend_reports.h"

#include <grpcpp/grpcpp.h>

#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// Compares whole entries: "limit-1" is not found in "limit-10,limit-2".
bool Lists(const std::string& tags, const std::string& tag) {
  std::istringstream in(tags);
  for (std::string listed; std::getline(in, listed, ',');) {
    if (listed == tag) return true;
  }
  return false;
}

}  // namespace

BackendReports::BackendReports(int port)
    : stub_(KolvantaApiServer::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                           grpc::InsecureChannelCredentials()))) {}

std::optional<std::string> BackendReports::Ask(const std::string& report) {
  grpc::ClientContext context;
  // Without a deadline, one unanswered call could hold WaitFor past its timeout indefinitely.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  ServerInput in;
  in.set_target("Test");
  in.set_method(report);
  ServerOutput out;
  if (!stub_->exec(&context, in, &out).ok()) return std::nullopt;
  return out.result();
}

bool BackendReports::WaitFor(const std::string& report, const std::string& tag,
                             std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::optional<std::string> tags = Ask(report);
    // A failed Ask counts as not listed yet and is retried.
    if (tags && Lists(*tags, tag)) return true;
    // Tested after asking, so even a zero timeout asks once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
