// The text and JSON forms of a failed backend call, and how gRPC's statuses become ours.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/grpc_status.h"
#include "backend/status.h"
#include "google/rpc/status.pb.h"

namespace {

using backend::Status;
using backend::StatusDetail;

// Codes 0 to 16 have fixed names. The three numbers tried outside that range, 17, 99 and -1, come
// back as "Code(n)", so an unknown code keeps its number in the text.
TEST(StatusText, CodeNames) {
  const std::vector<std::pair<int, const char*>> names = {
      {0, "OK"},
      {1, "Canceled"},
      {2, "Unknown"},
      {3, "InvalidArgument"},
      {4, "DeadlineExceeded"},
      {5, "NotFound"},
      {6, "AlreadyExists"},
      {7, "PermissionDenied"},
      {8, "ResourceExhausted"},
      {9, "FailedPrecondition"},
      {10, "Aborted"},
      {11, "OutOfRange"},
      {12, "Unimplemented"},
      {13, "Internal"},
      {14, "Unavailable"},
      {15, "DataLoss"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {99, "Code(99)"},
      {-1, "Code(-1)"},
  };
  // EXPECT_EQ lets the loop run on after a mismatch, so the streamed code tells which row failed.
  for (const auto& [code, name] : names) EXPECT_EQ(backend::CodeName(code), name) << code;
}

// Text() joins a fixed prefix, the name that CodeName gives and the message. The strings are
// compared whole, so a change in spacing or wording fails here.
TEST(StatusText, Format) {
  EXPECT_EQ((Status{14, "grpc: the connection is unavailable", {}}).Text(),
            "rpc error: code = Unavailable desc = grpc: the connection is unavailable");
  EXPECT_EQ((Status{99, "odd", {}}).Text(), "rpc error: code = Code(99) desc = odd");
  // An empty message still leaves "desc = " with its trailing space; trimming the result would
  // break this form.
  EXPECT_EQ((Status{5, "", {}}).Text(), "rpc error: code = NotFound desc = ");
  // Percent signs and quotes come out unchanged, so the message has to be appended as data and not
  // used as a format string.
  EXPECT_EQ((Status{3, "100% %s \"q\"", {}}).Text(),
            "rpc error: code = InvalidArgument desc = 100% %s \"q\"");
}

// JSON() leaves out a member whose value is zero or empty, in the status and in each detail, and
// writes the rest in the order code, message, details. A detail with both parts empty still
// appears as {}, so the list keeps its length.
TEST(StatusJSON, Members) {
  struct Case {
    const char* name;
    Status status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"unavailable",
       {14, "grpc: the connection is unavailable", {}},
       R"({"code":14,"message":"grpc: the connection is unavailable"})"},
      {"all empty", {0, "", {}}, "{}"},
      {"message only", {0, "m", {}}, R"({"message":"m"})"},
      {"code only", {2, "", {}}, R"({"code":2})"},
      {"details only", {0, "", {{"t", "v"}}}, R"({"details":[{"type_url":"t","value":"dg=="}]})"},
      {"detail without value",
       {3, "bad", {{"type.googleapis.com/x", ""}}},
       R"({"code":3,"message":"bad","details":[{"type_url":"type.googleapis.com/x"}]})"},
      {"detail without type", {3, "", {{"", "ab"}}}, R"({"code":3,"details":[{"value":"YWI="}]})"},
      {"empty detail", {3, "", {{"", ""}}}, R"({"code":3,"details":[{}]})"},
      {"two details in order",
       {9, "x", {{"a", "abc"}, {"b", "\xff"}}},
       R"({"code":9,"message":"x","details":[{"type_url":"a","value":"YWJj"},{"type_url":"b","value":"/w=="}]})"},
      {"escapes",
       {13, "q\"b\\n\n\x01<&>", {}},
       R"({"code":13,"message":"q\"b\\n\n\u0001\u003c\u0026\u003e"})"},
      {"line separators",
       {13,
        "a\xe2\x80\xa8"
        "b\xe2\x80\xa9",
        {}},
       R"({"code":13,"message":"a\u2028b\u2029"})"},
      {"utf-8 kept, bad bytes replaced",
       {13, "\xc3\xa9\xff", {}},
       R"({"code":13,"message":"é\ufffd"})"},
      {"negative code", {-3, "", {}}, R"({"code":-3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.JSON(), c.json) << c.name;
}

TEST(Base64, StandardWithPadding) {
  // The bytes fb ff bf split into the six-bit groups 62, 63, 62, 63, which shows that the alphabet
  // ends in + and / and not in the URL-friendly pair. The two-zero input needs an explicit length,
  // since a plain C string would end at its first zero byte and test the empty input again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(backend::Base64(in), out) << out;
}

// Builds the serialized google.rpc.Status that a gRPC status carries as its binary error details.
// FromGRPC has to parse these bytes to recover the list, which keeps the order given here.
std::string DetailsBin(int code, const std::string& message, std::vector<StatusDetail> details) {
  google::rpc::Status proto;
  proto.set_code(code);
  proto.set_message(message);
  for (const auto& d : details) {
    auto* any = proto.add_details();
    any->set_type_url(d.typeURL);
    any->set_value(d.value);
  }
  return proto.SerializeAsString();
}

// FromGRPC copies code and message except in two recognized cases: a refused connection and an
// oversized answer. The rows around each case change one condition at a time to show that the
// rewrite then does not happen.
TEST(FromGRPC, Translation) {
  using grpc::StatusCode;
  const std::string refused =
      "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Failed to "
      "connect to remote host: "
      "Connection refused";
  struct Case {
    const char* name;
    grpc::Status in;
    // Passed as the second argument of FromGRPC. It separates a failure to connect from a backend
    // that answers with the same words.
    bool ready;
    Status out;
  };
  // The refusal text is replaced when the code is UNAVAILABLE, the words match and ready is false;
  // changing any one of these leaves the message alone. The size message gains "grpc: " and a
  // small first letter, but a trailing " x" stops the match, so the pattern must cover the whole
  // text. The bytes ff ff ff are a protobuf number that never ends, so parsing fails; code and
  // message survive and the details come out empty.
  const std::vector<Case> cases = {
      {"refused while not ready",
       {StatusCode::UNAVAILABLE, refused},
       false,
       {14, "grpc: the connection is unavailable", {}}},
      {"same words from a ready connection are the backend's",
       {StatusCode::UNAVAILABLE, refused},
       true,
       {14, refused, {}}},
      {"backend's own unavailable",
       {StatusCode::UNAVAILABLE, "maintenance"},
       false,
       {14, "maintenance", {}}},
      {"refusal words under another code",
       {StatusCode::INTERNAL, refused},
       false,
       {13, refused, {}}},
      {"answer over the limit",
       {StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (4194305 vs. 4194304)"},
       true,
       {8, "grpc: received message larger than max (4194305 vs. 4194304)", {}}},
      {"other resource exhaustion",
       {StatusCode::RESOURCE_EXHAUSTED, "quota"},
       true,
       {8, "quota", {}}},
      {"size words with trailing text",
       {StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (5 vs. 4) x"},
       true,
       {8, "Received message larger than max (5 vs. 4) x", {}}},
      {"code 99 passes through", {static_cast<StatusCode>(99), "odd"}, true, {99, "odd", {}}},
      {"details unpacked",
       {StatusCode::INVALID_ARGUMENT, "bad", DetailsBin(3, "bad", {{"t/a", "v"}, {"t/b", ""}})},
       true,
       {3, "bad", {{"t/a", "v"}, {"t/b", ""}}}},
      {"unreadable details dropped",
       {StatusCode::INVALID_ARGUMENT, "bad", "\xff\xff\xff"},
       true,
       {3, "bad", {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(backend::FromGRPC(c.in, c.ready), c.out) << c.name;
}

}  // namespace
