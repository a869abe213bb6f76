/*
 * Turns a JSON body into a Request and a Response back into JSON. ParseRequest walks the root
 * object's members, hands parameters to ReadParams and reports a value of the wrong kind through
 * KindError, with its offset in the body. Unknown keys are ignored, and a missing method is no
 * failure here: BackendInput refuses the empty name afterwards.
 */
#include <string>

#include "json/json.h"
#include "protocol/jsonrpc/jsonrpc.h"

namespace jsonrpc {
namespace {

errors::Error KindError(json::Value value, std::string_view into) {
  return errors::New("json: cannot unmarshal " + std::string(json::KindName(value.kind())) +
                     " into " + std::string(into) + " at offset " + std::to_string(value.Offset()));
}

// Exact spelling first, otherwise ASCII letters without regard to case.
bool Matches(std::string_view key, std::string_view field) {
  return key == field || json::EqualFoldASCII(key, field);
}

errors::Error ReadParams(json::Value value, std::vector<std::string>& params) {
  // A repeated "params" key replaces the earlier list instead of adding to it, and a null one
  // empties it.
  params.clear();
  if (value.IsNull()) return {};
  if (value.kind() != json::Kind::Array)
    return KindError(value, "field \"params\" of type []string");
  params.reserve(value.Size());
  for (json::Value element : value.Elements()) {
    if (element.IsNull()) {
      // A null element becomes an empty string, so the parameters after it keep their positions.
      params.emplace_back();
      continue;
    }
    if (element.kind() != json::Kind::String) return KindError(element, "string in \"params\"");
    auto [text, err] = element.String();
    if (err) return err;
    params.push_back(std::move(text));
  }
  return {};
}

}  // namespace

errors::Result<Request> ParseRequest(std::string_view body) {
  Request request;
  auto [doc, err] = json::Document::Parse(body);
  if (err) return {std::move(request), err};
  json::Value root = doc.Root();
  if (root.IsNull()) return {std::move(request), {}};
  if (root.kind() != json::Kind::Object)
    return {std::move(request), KindError(root, "request body")};

  errors::Error failure;
  root.ForEachMember([&](std::string_view key, json::Value value) {
    // The walk goes on after a failure, so this keeps the first one from being overwritten by a
    // later member.
    if (failure) return;
    if (Matches(key, "method")) {
      // Unlike null params, a null method changes nothing: a name read from an earlier "method"
      // key stays.
      if (value.IsNull()) return;
      if (value.kind() != json::Kind::String) {
        failure = KindError(value, "field \"method\" of type string");
        return;
      }
      auto [text, textErr] = value.String();
      if (textErr) failure = textErr;
      request.Method = std::move(text);
    } else if (Matches(key, "params")) {
      failure = ReadParams(value, request.Params);
    }
  });
  return {std::move(request), failure};
}

std::string EncodeResponse(const Response& response) {
  if (response.Result.empty()) return "{}";
  std::string out;
  // The key, braces and quotes take 13 bytes; escapes in the result may still make the string
  // grow.
  out.reserve(response.Result.size() + 16);
  out += "{\"result\":";
  json::AppendString(out, response.Result);
  out += '}';
  return out;
}

}  // namespace jsonrpc
