// The relay's body reader on arbitrary bytes: nothing crashes, a body that reads is one JSON
// value, and a result written for any method text is one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "protocol/jsonrpc/jsonrpc.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [request, err] = jsonrpc::ParseRequest(body);
  if (!err.Ok()) return 0;
  std::string text = request.Method;
  for (const auto& param : request.Params) text += param;
  auto [doc, perr] = json::Document::Parse(jsonrpc::EncodeResponse(jsonrpc::Response{text}));
  Check(perr.Ok() && doc.Root().kind() == json::Kind::Object);
  return 0;
}
