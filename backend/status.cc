/*
 * Writes a status as one line of text or as compact JSON. The text names the code, while the JSON
 * keeps its number and leaves string escaping to json::AppendString. Detail bytes go through
 * Base64, whose alphabet needs no escaping.
 */
#include "backend/status.h"

#include "backend/code_names.h"
#include "json/json.h"

namespace backend {

std::string CodeName(int32_t code) {
  if (code >= 0 && code < static_cast<int32_t>(kCodeNames.size()))
    return std::string(kCodeNames[code]);
  return "Code(" + std::to_string(code) + ")";
}

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Where char is signed, a byte from 0x80 up would sign-extend without the cast and spoil the
    // higher bits.
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  // One byte left gives two characters and "==", two give three and "=". "M" (0x4D) is shifted to
  // 0x4D0000, indices 19 and 16, hence "TQ==".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Status::Text() const {
  return "rpc error: code = " + CodeName(code) + " desc = " + message;
}

std::string Status::JSON() const {
  std::string out = "{";
  auto separate = [&] {
    // Size 1 is the opening brace alone, so the first member written gets no comma.
    if (out.size() > 1) out.push_back(',');
  };
  if (code != 0) {
    out += "\"code\":" + std::to_string(code);
  }
  if (!message.empty()) {
    separate();
    out += "\"message\":";
    json::AppendString(out, message);
  }
  if (!details.empty()) {
    separate();
    out += "\"details\":[";
    for (size_t i = 0; i < details.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('{');
      if (!details[i].typeURL.empty()) {
        out += "\"type_url\":";
        json::AppendString(out, details[i].typeURL);
      }
      if (!details[i].value.empty()) {
        if (!details[i].typeURL.empty()) out.push_back(',');
        out += "\"value\":\"" + Base64(details[i].value) + "\"";
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace backend
