#include "tests/support/ws_frames.h"

#include <random>

namespace testsupport {

std::string EncodeFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked,
                        uint8_t rsv, std::optional<uint64_t> lengthField) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0f));
  const uint8_t maskBit = masked ? 0x80 : 0;
  uint64_t length = lengthField.value_or(payload.size());
  if (length < 126) {
    out += static_cast<char>(maskBit | length);
  } else if (length <= 0xffff) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  if (!masked) {
    out += payload;
    return out;
  }
  static thread_local std::mt19937 random(std::random_device{}());
  char key[4];
  for (char& k : key) k = static_cast<char>(random());
  out.append(key, 4);
  size_t start = out.size();
  out += payload;
  for (size_t i = 0; i < payload.size(); ++i) out[start + i] ^= key[i % 4];
  return out;
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  out += reason;
  return out;
}

}  // namespace testsupport
