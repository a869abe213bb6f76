// The envelope reader and the reply writer on arbitrary bytes: nothing crashes, every reply
// written is one JSON object whose identifier is the request's, compacted, and a reply for a
// text message is UTF-8 and written exactly when the one for a binary message is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "server/envelope.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckReply(const server::Response& response, const server::Request& request) {
  std::string out = "kept";
  std::string text;
  const bool written = server::EncodeResponse(response, out).Ok();
  Check(server::EncodeResponse(response, text, server::ReplyFrame::Text).Ok() == written);
  if (!written) {
    Check(out == "kept");
    return;
  }
  Check(json::ValidUTF8(text));
  Check(json::Document::Parse(text).second.Ok());
  Check(out.rfind("kept", 0) == 0);
  std::string_view reply = std::string_view(out).substr(4);
  auto [doc, err] = json::Document::Parse(reply);
  Check(err.Ok());
  Check(doc.Root().kind() == json::Kind::Object);
  // Reading the reply as an envelope again finds the same identifier, already compact.
  server::Request again = server::ReadRequest(reply);
  Check(again.ID.has_value() == request.ID.has_value());
  if (again.ID) {
    std::string twice;
    server::Response echo{"p", again.ID, std::nullopt, std::string("null")};
    Check(server::EncodeResponse(echo, twice).Ok());
    Check(server::ReadRequest(twice).ID == again.ID);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  server::Request request = server::ReadRequest(payload);
  CheckReply(server::Response{request.Protocol, request.ID, std::nullopt, request.Body}, request);
  protocol::Error error{-32000, request.Protocol, request.Body};
  CheckReply(server::Response{request.Protocol, request.ID, error, std::nullopt}, request);
  return 0;
}
