// The JSON-RPC envelopes a WebSocket client sends the gateway and the replies it expects back.
#pragma once

#include <string>

namespace testsupport {

// A call of `method` with `params` (a JSON array, written as is) under the id `id` (JSON, as is).
inline std::string Envelope(const std::string& id, const std::string& method,
                            const std::string& params = "[]") {
  return R"({"protocol":"jsonrpc","id":)" + id + R"(,"body":{"method":")" + method +
         R"(","params":)" + params + "}}";
}

inline std::string Envelope(int id, const std::string& method, const std::string& params = "[]") {
  return Envelope(std::to_string(id), method, params);
}

// The reply under the id `id` whose body is `body` (JSON, as is).
inline std::string Result(const std::string& id, const std::string& body) {
  return R"({"protocol":"jsonrpc","id":)" + id + R"(,"body":)" + body + "}";
}

}  // namespace testsupport
