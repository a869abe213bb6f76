/*
 * Converts between WebSocket frames and their wire bytes, and cuts HTTP heads off a receive
 * buffer. The encoder writes the bits and length it is told to, so it can also build frames that
 * break the protocol. The two Take functions share one contract: they remove a complete item from
 * the front of `pending`, or return none and leave it untouched until more bytes arrive.
 */
#include "tests/support/ws_frames.h"

#include <random>

namespace testsupport {

std::string EncodeFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked,
                        uint8_t rsv, std::optional<uint64_t> lengthField) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0f));
  const uint8_t maskBit = masked ? 0x80 : 0;
  uint64_t length = lengthField.value_or(payload.size());
  // The shortest form that fits the length is used: 125 is one byte, 126 becomes 126 00 7E, and
  // 65536 needs 127 and eight bytes. A given `lengthField` changes only this number, not the
  // payload sent.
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
  // The key repeats every four bytes, so payload byte 5 is combined with key byte 1.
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

std::optional<WireFrame> TakeFrame(std::string& pending) {
  if (pending.size() < 2) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(pending.data());
  size_t header = 2;
  uint64_t length = b[1] & 0x7f;
  if (length == 126) {
    header = 4;
    if (pending.size() < header) return std::nullopt;
    length = (uint64_t{b[2]} << 8) | b[3];
  } else if (length == 127) {
    header = 10;
    if (pending.size() < header) return std::nullopt;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
  }
  bool masked = (b[1] & 0x80) != 0;
  if (masked) header += 4;
  // The sizes are compared by subtraction because header + length could overflow with a 64-bit
  // length; the first test keeps the subtraction from going below zero.
  if (pending.size() < header || pending.size() - header < length) return std::nullopt;
  WireFrame frame;
  frame.Opcode = b[0] & 0x0f;
  frame.Fin = (b[0] & 0x80) != 0;
  frame.Rsv = (b[0] >> 4) & 7;
  frame.Masked = masked;
  frame.Payload = pending.substr(header, length);
  if (masked) {
    for (size_t i = 0; i < frame.Payload.size(); ++i)
      frame.Payload[i] ^= pending[header - 4 + i % 4];
  }
  // Erased last, since `b` and the mask key are still read from this buffer.
  pending.erase(0, header + length);
  return frame;
}

std::optional<std::string> TakeHead(std::string& pending) {
  size_t end = pending.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  // The head keeps its closing blank line, four bytes past `end`; what follows may already be the
  // first frame.
  std::string head = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  return head;
}

}  // namespace testsupport
