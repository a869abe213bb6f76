// The envelopes of the WebSocket messages: what a peer sends and what the server answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "protocol/error_reply.h"

namespace server {

// An incoming envelope. ID and Body hold the raw JSON text exactly as it stood in the message.
struct Request {
  // Empty when "protocol" is missing, null or not a string.
  std::string Protocol;
  // Absent when the key is missing or its value is null.
  std::optional<std::string> ID;
  std::optional<std::string> Body;
};

// A reply envelope: a result reply carries Body, an error reply carries Error.
struct Response {
  std::string Protocol;
  std::optional<std::string> ID;
  std::optional<protocol::Error> Error;
  // Raw JSON text of the handler's result; absent or empty is written as null.
  std::optional<std::string> Body;
};

// Reads the first JSON value of `payload` as an envelope; whatever follows it is ignored.
// Never fails: a payload that holds no object gives an envelope with nothing set.
Request ReadRequest(std::string_view payload);

// The kind of WebSocket message a reply goes out in. A text message must be UTF-8 throughout
// (peers close the connection on one that is not), so there the invalid bytes that the raw ID,
// body or data carry inside their strings become \ufffd; a binary message keeps them as sent.
enum class ReplyFrame : uint8_t { Binary, Text };

// Appends the reply's compact JSON form to `out`. Fails, leaving `out` as it was, when the ID,
// the body or the attached data is not exactly one JSON value.
errors::Error EncodeResponse(const Response& response, std::string& out,
                             ReplyFrame frame = ReplyFrame::Binary);

}  // namespace server
