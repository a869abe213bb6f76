#include "examples/demo_stream.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace demo {

namespace {

// gRPC calls OnWriteDone, OnCancel and OnDone on threads of its own. The results are written from
// a thread of the stream's own, which waits between them for the interval, for the write to go
// out, or for a cancellation, whichever comes first: a thread per call, as the synchronous
// server holds one for Clock.sleep, is plenty for a demo.
class streamWriter final : public grpc::ServerWriteReactor<ServerOutput> {
 public:
  // The headers go out at once, before the first result: a caller sees that the stream is
  // open even when its first result is a long interval away.
  explicit streamWriter(StreamPlan plan) : plan_(std::move(plan)) {
    StartSendInitialMetadata();
    std::thread([this] { Run(); }).detach();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    writeFailed_ = !ok;
    changed_.notify_all();
  }

  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    changed_.notify_all();
  }

  void OnDone() override { delete this; }

 private:
  void Run() {
    int written = 0;
    bool cut = false;
    while (written < plan_.count && !cut) {
      std::unique_lock lock(mu_);
      if (changed_.wait_for(lock, plan_.interval, [this] { return cancelled_; })) {
        cut = true;
        break;
      }
      out_.set_result(plan_.result(written + 1));
      writing_ = true;
      lock.unlock();
      StartWrite(&out_);
      lock.lock();
      // After a cancellation the write still completes (not ok); out_ must outlive it.
      changed_.wait(lock, [this] { return !writing_; });
      if (writeFailed_) {
        cut = true;
      } else {
        ++written;
      }
    }
    // Nothing of this object may be touched once Finish is called: OnDone may delete it at once.
    if (cut) {
      std::printf("%s cancelled after %d of %d results\n", plan_.name.c_str(), written,
                  plan_.count);
      std::fflush(stdout);
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
    } else {
      Finish(grpc::Status::OK);
    }
  }

  const StreamPlan plan_;
  ServerOutput out_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool writing_ = false;      // under mu_
  bool writeFailed_ = false;  // under mu_
  bool cancelled_ = false;    // under mu_
};

class failedStream final : public grpc::ServerWriteReactor<ServerOutput> {
 public:
  explicit failedStream(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerWriteReactor<ServerOutput>* WriteStream(StreamPlan plan) {
  return new streamWriter(std::move(plan));
}

grpc::ServerWriteReactor<ServerOutput>* FailStream(grpc::Status status) {
  return new failedStream(std::move(status));
}

}  // namespace demo
