// Built into every program that uses the backend client, under ThreadSanitizer only. Debian's
// gRPC, its helpers and protobuf are not instrumented: their own synchronisation is invisible to
// it, so it takes their work, and the memory gRPC hands between its threads, for races. What
// their code does through the interceptors (malloc, memcpy…) is not looked at, and a report is
// dropped only when a frame of one of its stacks is theirs (their function, inlined into ours or
// not); our own hand-offs through gRPC are told to ThreadSanitizer where they happen
// (QueueTag::Handing), so a race between two pieces of our code is still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libupb.so\n"
         "called_from_lib:libprotobuf.so\n"
         "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:^grpc::\n"
         "race:^grpc_core::\n"
         "race:^absl::\n";
}
