/*
 * Sets up protobuf, Abseil and gRPC once per process and passes gRPC's log lines to the line
 * logger. VerboseGRPCLog decides both gRPC's own verbosity and the filter in the callback, so the
 * two agree.
 */
#include <grpc/support/log.h>

#include <absl/synchronization/mutex.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backend/client.h"
#include "logging/log.h"

namespace backend {
namespace {

bool VerboseGRPCLog() {
  const char* v = std::getenv("KOLVANTA_GRPC_LOG");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

const char* SeverityLetter(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return "D";
    case GPR_LOG_SEVERITY_INFO:
      return "I";
    default:
      return "E";
  }
}

void LogThroughLineLogger(gpr_log_func_args* args) {
  static const bool verbose = VerboseGRPCLog();
  if (!verbose && args->severity < GPR_LOG_SEVERITY_ERROR) return;
  const char* file = args->file ? std::strrchr(args->file, '/') : nullptr;
  // Keeps what follows the last slash: "src/core/a.cc" gives "a.cc", and a path without a slash
  // stays whole. A null file becomes "", since %s needs a valid pointer.
  file = file ? file + 1 : (args->file ? args->file : "");
  logging::Printf("grpc %s %s:%d] %s", SeverityLetter(args->severity), file, args->line,
                  args->message);
}

}  // namespace

void InitRuntime() {
  static std::once_flag once;
  // A caller that races the first one waits here until the setup has finished.
  std::call_once(once, [] {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // Debian's Abseil checks every mutex acquisition for lock-order cycles, which costs gRPC's
    // call path about a third of its throughput.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    gpr_set_log_verbosity(VerboseGRPCLog() ? GPR_LOG_SEVERITY_DEBUG : GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(LogThroughLineLogger);
  });
}

}  // namespace backend
