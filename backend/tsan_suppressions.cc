// Built into every program that uses the backend client, under ThreadSanitizer only. Debian's
// gRPC, Abseil and protobuf are not instrumented: their own synchronisation is invisible to it,
// so it reports their work, and the memory gRPC hands between its threads, as races. A report is
// dropped only when a frame of one of its stacks is theirs; our code's hand-offs through gRPC
// are told to ThreadSanitizer where they happen (QueueTag::Handing).
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:grpc::internal::\n"
         "race:grpc_core::\n"
         "race:absl::\n";
}
