// A gRPC backend for tests, answering "exec" calls on target "Test" by method name:
//   echo       result = params joined by ","
//   raw        result = the request's bytes as lower-case hex
//   empty      an answer without fields
//   status     fails with code params[0], message params[1] and, with params[2] and params[3],
//              one detail of that type URL and value
//   big        result = params[0] bytes of 'x'
//   sleep      answers "slept" after params[0] milliseconds
//   meet       answers "met" once params[0] calls of meet wait at the same time, or "alone" when
//              params[1] milliseconds pass first: shows whether calls overlap without timing them
//   garbage    an answer whose bytes are not a ServerOutput
//   nomessage  OK without any answer message
//   meta       result = "authority=<:authority>;deadline=<none|set>;metadata=<keys>"
//   metadata   result = one "key=value" line per metadata value other than user-agent, keys in
//              order, each key's values in the order sent
//   deadline   result = the whole seconds left before the call's deadline, or "none"
//   largest    result = the largest header list any call so far carried beside user-agent, in
//              bytes as HTTP/2 counts them (name + value + 32 for each metadata value)
//   hold       answers "held" after params[0] milliseconds unless cancelled first; a cancelled
//              call is recorded under its tag params[1]
//   cancelled  result = the tags of the held calls that were cancelled, in order, joined by ","
//   holding    result = the tags of the held calls that have reached the backend, in order,
//              joined by ",": lets a test wait until its calls are under way
//   answered   result = the tags of the held calls answered "held" at their time, in order,
//              joined by ",": lets a test wait until a call has ended uncancelled
//   peer       result = the caller's address as gRPC names it ("ipv4:127.0.0.1:<port>"), after
//              params[0] milliseconds when given, so that concurrent calls overlap
//   authority  result = the call's :authority, the address the caller dialled, after params[0]
//              milliseconds when given
// and "execStream" calls on target "Test":
//   results    params[0] results "1", "2", … in order, each padded with 'x' to params[1] bytes
//              when given, params[2] milliseconds apart when given; then by params[3]: "ok" (or
//              none) ends OK, "hold" keeps the stream open until it is cancelled (recorded, with
//              its start, under the tag params[4] as a held call is: "holding", "cancelled"), a
//              number fails with that code and "failed mid-stream"
//   metadata   one result as exec's metadata gives it, then OK
// It prints "listening <port>" on standard output once it accepts calls. With --cert and --key
// it serves TLS with that certificate; with --client-ca as well, it requires a client
// certificate signed by that CA.
#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/serve_backend.h"
#include "google/rpc/status.pb.h"
#include "server_grpc.pb.h"

namespace {

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

std::string Join(const google::protobuf::RepeatedPtrField<std::string>& params) {
  std::string out;
  for (int i = 0; i < params.size(); ++i) {
    if (i > 0) out += ",";
    out += params[i];
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Result(const std::string& text) {
  ServerOutput out;
  out.set_result(text);
  return out.SerializeAsString();
}

// Tags of held calls, process-wide, in the order recorded.
struct tagLog {
  absl::Mutex mu;
  std::vector<std::string> tags;

  void Add(const std::string& tag) {
    absl::MutexLock lock(&mu);
    tags.push_back(tag);
  }

  std::string Joined() {
    absl::MutexLock lock(&mu);
    std::string list;
    for (const std::string& tag : tags) list += (list.empty() ? "" : ",") + tag;
    return list;
  }
};

// Held calls that were cancelled.
tagLog& Cancellations() {
  static auto* recorded = new tagLog;
  return *recorded;
}

// Held calls that have started.
tagLog& Holds() {
  static auto* recorded = new tagLog;
  return *recorded;
}

// Held calls that were answered at their time.
tagLog& Answers() {
  static auto* recorded = new tagLog;
  return *recorded;
}

// The largest header list seen on a call, for "largest".
std::atomic<uint64_t>& LargestHeaderList() {
  static std::atomic<uint64_t> largest{0};
  return largest;
}

std::string ReadFileOrDie(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "test_backend: cannot read %s\n", path);
    std::exit(1);
  }
  std::string contents;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, n);
  std::fclose(file);
  return contents;
}

class execReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit execReactor(grpc::GenericCallbackServerContext* context) : context_(context) {
    if (context_->method() != "/KolvantaApiServer/exec") {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + context_->method()));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    std::string raw = FromBuffer(request_);
    ServerInput in;
    if (!in.ParseFromString(raw)) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unreadable request"));
      return;
    }
    Dispatch(in, raw);
  }

  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

  // Runs when the client cancels, the deadline passes or the connection breaks.
  void OnCancel() override {
    if (!hold_ || !hold_->TakeFinish()) return;
    Cancellations().Add(hold_->tag);
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, "held call cancelled"));
  }

 private:
  std::string Param(const ServerInput& in, int i) {
    return i < in.params_size() ? in.params(i) : "";
  }

  void Answer(const std::string& bytes) {
    response_ = ToBuffer(bytes);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // A held call: the first of its cancellation and its timer to come answers it. The reactor
  // lives until it has answered, but the timer thread may wake after that, so it keeps the state.
  struct holdState {
    absl::Mutex mu;
    bool finished = false;
    std::string tag;

    // True for the one caller that gets to answer.
    bool TakeFinish() {
      absl::MutexLock lock(&mu);
      if (finished) return false;
      finished = true;
      return true;
    }
  };

  // Answers `text` as the result, after `ms` milliseconds when above 0, so that calls overlap.
  void AnswerAfter(int ms, std::string text) {
    if (ms <= 0) {
      Answer(Result(text));
      return;
    }
    std::thread([this, ms, text = std::move(text)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      Answer(Result(text));
    }).detach();
  }

  void Hold(int ms, std::string tag) {
    hold_ = std::make_shared<holdState>();
    hold_->tag = std::move(tag);
    Holds().Add(hold_->tag);
    std::thread([this, state = hold_, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (!state->TakeFinish()) return;
      Answers().Add(state->tag);
      Answer(Result("held"));
    }).detach();
  }

  std::string MetadataLines() {
    std::string lines;
    for (const auto& [k, v] : context_->client_metadata()) {
      if (k == "user-agent") continue;
      if (!lines.empty()) lines += "\n";
      lines.append(k.data(), k.size()).append("=").append(v.data(), v.size());
    }
    return lines;
  }

  std::string SecondsLeft() {
    if (context_->deadline() == std::chrono::system_clock::time_point::max()) return "none";
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        context_->deadline() - std::chrono::system_clock::now());
    return std::to_string((left.count() + 500) / 1000);
  }

  // Every call's header list counts towards the largest, whatever it asks for.
  void CountHeaderList() {
    uint64_t size = 0;
    for (const auto& [k, v] : context_->client_metadata()) {
      if (k != "user-agent") size += k.size() + v.size() + 32;
    }
    uint64_t seen = LargestHeaderList().load();
    while (size > seen && !LargestHeaderList().compare_exchange_weak(seen, size)) {
      // A failed exchange has loaded what another call stored meanwhile into `seen`.
    }
  }

  void Dispatch(const ServerInput& in, const std::string& raw) {
    CountHeaderList();
    const std::string& m = in.method();
    if (in.target() != "Test") {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown target " + in.target()));
    } else if (m == "echo") {
      Answer(Result(Join(in.params())));
    } else if (m == "raw") {
      Answer(Result(Hex(raw)));
    } else if (m == "empty") {
      Answer("");
    } else if (m == "status") {
      google::rpc::Status details;
      details.set_code(std::atoi(Param(in, 0).c_str()));
      details.set_message(Param(in, 1));
      if (in.params_size() >= 4) {
        auto* any = details.add_details();
        any->set_type_url(Param(in, 2));
        any->set_value(Param(in, 3));
      }
      std::string bin = in.params_size() >= 4 ? details.SerializeAsString() : "";
      Finish(grpc::Status(static_cast<grpc::StatusCode>(details.code()), details.message(), bin));
    } else if (m == "big") {
      Answer(Result(std::string(std::strtoul(Param(in, 0).c_str(), nullptr, 10), 'x')));
    } else if (m == "sleep") {
      int ms = std::atoi(Param(in, 0).c_str());
      std::thread([this, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        Answer(Result("slept"));
      }).detach();
    } else if (m == "meet") {
      Meet(std::strtoul(Param(in, 0).c_str(), nullptr, 10), std::atoi(Param(in, 1).c_str()));
    } else if (m == "peer") {
      AnswerAfter(std::atoi(Param(in, 0).c_str()), context_->peer());
    } else if (m == "authority") {
      AnswerAfter(std::atoi(Param(in, 0).c_str()), context_->host());
    } else if (m == "garbage") {
      Answer("\xff\xff\xff\xff\xff");
    } else if (m == "nomessage") {
      Finish(grpc::Status::OK);
    } else if (m == "meta") {
      std::vector<std::string> keys;
      for (const auto& [k, v] : context_->client_metadata()) keys.emplace_back(k.data(), k.size());
      std::sort(keys.begin(), keys.end());
      std::string list;
      for (const auto& k : keys) list += (list.empty() ? "" : ",") + k;
      bool noDeadline = context_->deadline() == std::chrono::system_clock::time_point::max();
      Answer(Result("authority=" + context_->host() + ";deadline=" + (noDeadline ? "none" : "set") +
                    ";metadata=" + list));
    } else if (m == "metadata") {
      Answer(Result(MetadataLines()));
    } else if (m == "deadline") {
      Answer(Result(SecondsLeft()));
    } else if (m == "largest") {
      Answer(Result(std::to_string(LargestHeaderList().load())));
    } else if (m == "hold") {
      Hold(std::atoi(Param(in, 0).c_str()), Param(in, 1));
    } else if (m == "cancelled") {
      Answer(Result(Cancellations().Joined()));
    } else if (m == "holding") {
      Answer(Result(Holds().Joined()));
    } else if (m == "answered") {
      Answer(Result(Answers().Joined()));
    } else {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + m));
    }
  }

  // Calls of meet waiting for their group, by a number of their own: a reactor's address may be
  // reused once it is done.
  struct Waiting {
    uint64_t number;
    execReactor* reactor;
  };
  static std::mutex meetMu_;
  static std::vector<Waiting> meeting_;
  static uint64_t meetNumber_;

  void Meet(size_t group, int patienceMs) {
    std::vector<Waiting> met;
    uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(meetMu_);
      number = ++meetNumber_;
      meeting_.push_back(Waiting{number, this});
      if (meeting_.size() >= group) met.swap(meeting_);
    }
    for (const Waiting& w : met) w.reactor->Answer(Result("met"));
    if (!met.empty()) return;
    std::thread([this, number, patienceMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(patienceMs));
      bool alone = false;
      {
        std::lock_guard<std::mutex> lock(meetMu_);
        auto it = std::find_if(meeting_.begin(), meeting_.end(),
                               [number](const Waiting& w) { return w.number == number; });
        if (it != meeting_.end()) {
          alone = true;
          meeting_.erase(it);
        }
      }
      if (alone) Answer(Result("alone"));
    }).detach();
  }

  grpc::GenericCallbackServerContext* context_;
  std::shared_ptr<holdState> hold_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

std::mutex execReactor::meetMu_;
std::vector<execReactor::Waiting> execReactor::meeting_;
uint64_t execReactor::meetNumber_ = 0;

// One execStream call. Each result is written once the one before it has gone (so gRPC's flow
// control holds a stream whose reader does not keep up); a pause between results is slept on a
// thread of its own, and the reactor is freed only once both gRPC and that thread are done with it.
class streamReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit streamReactor(grpc::GenericCallbackServerContext* context) : context_(context) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    ServerInput in;
    if (!ok || !in.ParseFromString(FromBuffer(request_))) {
      return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
    }
    if (in.target() != "Test") {
      return finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown target " + in.target()));
    }
    auto param = [&](int i) { return i < in.params_size() ? in.params(i) : std::string(); };
    if (in.method() == "metadata") {
      std::string lines;
      for (const auto& [k, v] : context_->client_metadata()) {
        if (k == "user-agent") continue;
        if (!lines.empty()) lines += "\n";
        lines.append(k.data(), k.size()).append("=").append(v.data(), v.size());
      }
      fixed_ = std::move(lines);
      count_ = 1;
    } else if (in.method() == "results") {
      count_ = std::strtoul(param(0).c_str(), nullptr, 10);
      size_ = std::strtoul(param(1).c_str(), nullptr, 10);
      pauseMs_ = std::atoi(param(2).c_str());
      const std::string end = param(3);
      hold_ = end == "hold";
      if (!hold_ && !end.empty() && end != "ok") failCode_ = std::atoi(end.c_str());
      tag_ = param(4);
      if (hold_) Holds().Add(tag_);
    } else {
      return finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + in.method()));
    }
    next();
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock<std::mutex> lock(mu_);
    writing_ = false;
    if (!ok || cancelled_) {
      lock.unlock();
      return finish(grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled"));
    }
    if (pauseMs_ <= 0) {
      lock.unlock();
      return next();
    }
    sleeping_ = true;
    std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
      std::unique_lock<std::mutex> woke(mu_);
      if (done_) {
        woke.unlock();
        delete this;
        return;
      }
      advance(woke);
    }).detach();
  }

  // Runs when the client cancels, the deadline passes or the connection breaks.
  void OnCancel() override {
    bool now = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      now = !writing_;
    }
    if (hold_) Cancellations().Add(tag_);
    // A write under way ends first, and its end finishes the call.
    if (now) finish(grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled"));
  }

  void OnDone() override {
    std::unique_lock<std::mutex> lock(mu_);
    done_ = true;
    if (sleeping_) return;
    lock.unlock();
    delete this;
  }

 private:
  std::string item(uint64_t i) const {
    if (fixed_) return *fixed_;
    std::string text = std::to_string(i);
    if (text.size() < size_) text.resize(size_, 'x');
    return text;
  }

  void next() {
    std::unique_lock<std::mutex> lock(mu_);
    advance(lock);
  }

  // Under mu_: writes the next result, or ends the call once every result has gone. A write
  // under way keeps the reactor (its end finishes the call), so nothing of it is touched once
  // the lock is let go.
  void advance(std::unique_lock<std::mutex>& lock) {
    sleeping_ = false;
    if (finished_ || cancelled_) return;
    if (sent_ < count_) {
      writing_ = true;
      response_ = ToBuffer(Result(item(++sent_)));
      lock.unlock();
      StartWrite(&response_);
      return;
    }
    if (hold_) return;
    lock.unlock();
    finish(failCode_ != 0
               ? grpc::Status(static_cast<grpc::StatusCode>(failCode_), "failed mid-stream")
               : grpc::Status::OK);
  }

  void finish(const grpc::Status& status) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;
      finished_ = true;
    }
    Finish(status);
  }

  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::optional<std::string> fixed_;
  uint64_t count_ = 0;
  uint64_t size_ = 0;
  int pauseMs_ = 0;
  bool hold_ = false;
  int failCode_ = 0;
  std::string tag_;
  std::mutex mu_;
  uint64_t sent_ = 0;
  bool writing_ = false;
  bool sleeping_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  bool done_ = false;
};

class testService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    if (context->method() == "/KolvantaApiServer/execStream") return new streamReactor(context);
    return new execReactor(context);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A test that dies without stopping its backend must not leave it running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  // Abseil's lock-order bookkeeping is slow and, uninstrumented, trips ThreadSanitizer.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  int port = 0;
  const char* cert = nullptr;
  const char* key = nullptr;
  const char* clientCA = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cert") == 0) cert = argv[i + 1];
    if (std::strcmp(argv[i], "--key") == 0) key = argv[i + 1];
    if (std::strcmp(argv[i], "--client-ca") == 0) clientCA = argv[i + 1];
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (cert != nullptr && key != nullptr) {
    grpc::SslServerCredentialsOptions tls(
        clientCA != nullptr ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                            : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    tls.pem_key_cert_pairs.push_back({ReadFileOrDie(key), ReadFileOrDie(cert)});
    if (clientCA != nullptr) tls.pem_root_certs = ReadFileOrDie(clientCA);
    credentials = grpc::SslServerCredentials(tls);
  }
  testService service;
  return backend::ServeBackend(
      "127.0.0.1", port,
      [&](grpc::ServerBuilder& builder) { builder.RegisterCallbackGenericService(&service); },
      "test_backend", "listening %d\n", credentials);
}
