// The outcome of a backend call as the relay sees it: a gRPC status code, its message and the
// backend's packed details, with the text form and the JSON form the relay writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace backend {

// One packed message of a status's details: google.protobuf.Any's type URL and bytes.
struct StatusDetail {
  std::string typeURL;
  std::string value;

  bool operator==(const StatusDetail&) const = default;
};

struct Status {
  int32_t code = 0;
  std::string message;
  std::vector<StatusDetail> details;

  bool Ok() const { return code == 0; }
  // "rpc error: code = <name> desc = <message>".
  std::string Text() const;
  // {"code":..,"message":..,"details":[{"type_url":..,"value":<base64>}]} without whitespace;
  // every member that is 0 or empty is left out.
  std::string JSON() const;

  bool operator==(const Status&) const = default;
};

// The two parts of the forms above, public for tests.
// "OK" … "Unauthenticated" for 0 to 16, "Code(<n>)" for any other number.
std::string CodeName(int32_t code);
// Standard base64 (RFC 4648) with "=" padding.
std::string Base64(const std::string& bytes);

}  // namespace backend
