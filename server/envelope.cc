/*
 * Translates between JSON text and the envelope structs. Reading is lenient: a payload that cannot
 * be used yields unset fields instead of an error, and the caller has to look at those. Writing is
 * strict: raw fragments are compacted into the caller's buffer one after another, and the first
 * bad one cuts the buffer back to its former length.
 */
#include "server/envelope.h"

#include <string>

#include "json/json.h"

namespace server {
namespace {

enum class Field { None, Protocol, ID, Body };

constexpr std::string_view kProtocolKey = "protocol";
constexpr std::string_view kIDKey = "id";
constexpr std::string_view kBodyKey = "body";

// Exact spelling first, then ASCII letters without regard to case. The three names differ
// in more than case, so the fallback can never pick a second field for one key.
Field MatchField(std::string_view key) {
  if (key == kProtocolKey) return Field::Protocol;
  if (key == kIDKey) return Field::ID;
  if (key == kBodyKey) return Field::Body;
  if (json::EqualFoldASCII(key, kProtocolKey)) return Field::Protocol;
  if (json::EqualFoldASCII(key, kIDKey)) return Field::ID;
  if (json::EqualFoldASCII(key, kBodyKey)) return Field::Body;
  return Field::None;
}

// When a key is visited twice, perhaps in different case, the later value wins, and a later null
// clears the earlier one. The text is copied because the parsed document is gone once ReadRequest
// returns.
void SetRaw(std::optional<std::string>& field, const json::Value& value) {
  if (value.IsNull()) {
    field.reset();
  } else {
    field.emplace(value.Raw());
  }
}

// A failure may leave part of the value in `out`; EncodeResponse does the clean-up, so the helpers
// need not.
errors::Error AppendRawOrNull(std::string& out, const std::optional<std::string>& raw,
                              std::string_view what, json::InvalidUTF8 invalid) {
  if (!raw || raw->empty()) {
    out += "null";
    return {};
  }
  if (errors::Error err = json::AppendCompact(out, *raw, invalid)) {
    return errors::New("reply " + std::string(what) + " is not one JSON value: " + err.Text());
  }
  return {};
}

errors::Error AppendError(std::string& out, const protocol::Error& error,
                          json::InvalidUTF8 invalid) {
  out += "{\"code\":";
  out += std::to_string(error.Code);
  out += ",\"message\":";
  json::AppendString(out, error.Message);
  // Absent data leaves the key out altogether, whereas an absent ID or body is written as null.
  if (error.Data) {
    out += ",\"data\":";
    if (errors::Error err = json::AppendCompact(out, *error.Data, invalid)) {
      return errors::New("reply error data is not one JSON value: " + err.Text());
    }
  }
  out += '}';
  return {};
}

}  // namespace

Request ReadRequest(std::string_view payload) {
  Request request;
  auto [doc, err] = json::Document::ParseFirst(payload);
  if (err) return request;
  json::Value root = doc.Root();
  if (root.kind() != json::Kind::Object) return request;
  root.ForEachMember([&](std::string_view key, const json::Value& value) {
    switch (MatchField(key)) {
      case Field::Protocol:
        // A value of another kind is skipped rather than stored, so it does not clear a name set
        // by an earlier duplicate key.
        if (value.kind() == json::Kind::String) {
          auto [name, nameErr] = value.String();
          if (!nameErr) request.Protocol = std::move(name);
        }
        break;
      case Field::ID:
        SetRaw(request.ID, value);
        break;
      case Field::Body:
        SetRaw(request.Body, value);
        break;
      case Field::None:
        break;
    }
  });
  return request;
}

errors::Error EncodeResponse(const Response& response, std::string& out, ReplyFrame frame) {
  const json::InvalidUTF8 invalid =
      frame == ReplyFrame::Text ? json::InvalidUTF8::Replace : json::InvalidUTF8::Copy;
  const size_t start = out.size();
  // Keys, quotes and braces take 29 bytes, or 37 with a null ID and body, so 40 covers them.
  // Escapes and error details may still make the string grow.
  out.reserve(start + 40 + response.Protocol.size() + (response.ID ? response.ID->size() : 0) +
              (response.Body ? response.Body->size() : 0));
  out += "{\"protocol\":";
  json::AppendString(out, response.Protocol);
  out += ",\"id\":";
  errors::Error err = AppendRawOrNull(out, response.ID, "id", invalid);
  if (!err && response.Error) {
    out += ",\"error\":";
    err = AppendError(out, *response.Error, invalid);
  }
  if (!err) {
    out += ",\"body\":";
    // An error takes precedence: a Body set beside it is neither written nor checked.
    if (response.Error) {
      out += "null";
    } else {
      err = AppendRawOrNull(out, response.Body, "body", invalid);
    }
  }
  if (err) {
    out.resize(start);
    return err;
  }
  out += '}';
  return {};
}

}  // namespace server
