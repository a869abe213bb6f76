/*
 * Reads client frame headers and writes server ones, keeping no state between calls: a caller
 * whose bytes were too few parses again from the frame's start once more have arrived. A complete
 * header yields the mask that unmasking needs, and its Size tells where the payload begins.
 */
#include "websocket/frame.h"

#include <cstring>

namespace websocket::frame {
namespace {

constexpr uint8_t kText = 1;
constexpr uint8_t kBinary = 2;
constexpr uint8_t kClose = 8;
constexpr uint8_t kPing = 9;
constexpr uint8_t kPong = 10;

ParseResult Invalid(const char* reason) {
  ParseResult r;
  r.Status = ParseStatus::Invalid;
  r.Reason = reason;
  return r;
}

}  // namespace

bool IsControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

// The result starts out Incomplete, so returning it early asks for more bytes; Head may then be
// half filled and counts only with Ok. A violation is reported as soon as the bytes at hand prove
// it, even before the mask has arrived.
ParseResult ParseClientHeader(std::string_view bytes) {
  ParseResult result;
  if (bytes.size() < 2) return result;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Header& h = result.Head;
  h.Fin = (p[0] & 0x80) != 0;
  h.Opcode = p[0] & 0x0F;
  if ((p[0] & 0x70) != 0) return Invalid("reserved bits set");
  switch (h.Opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong:
      break;
    default:
      return Invalid("reserved opcode");
  }
  if ((p[1] & 0x80) == 0) return Invalid("unmasked client frame");
  const uint8_t short_length = p[1] & 0x7F;
  size_t size = 2;
  if (short_length == 126) {
    size += 2;
    if (bytes.size() < size) return result;
    // Most significant byte first: 0x01 0x00 gives 256.
    h.Length = (uint64_t{p[2]} << 8) | p[3];
    if (h.Length < 126) return Invalid("length not in its shortest form");
  } else if (short_length == 127) {
    size += 8;
    if (bytes.size() < size) return result;
    h.Length = 0;
    for (int i = 0; i < 8; ++i) h.Length = (h.Length << 8) | p[2 + i];
    if ((h.Length >> 63) != 0) return Invalid("length out of range");
    if (h.Length <= 0xFFFF) return Invalid("length not in its shortest form");
  } else {
    h.Length = short_length;
  }
  if (IsControl(h.Opcode)) {
    if (!h.Fin) return Invalid("fragmented control frame");
    if (h.Length > kMaxControlPayload) return Invalid("control frame too long");
  }
  if (bytes.size() < size + 4) return result;
  std::memcpy(h.Mask, p + size, 4);
  h.Size = size + 4;
  result.Status = ParseStatus::Ok;
  return result;
}

void Unmask(char* data, size_t size, const uint8_t mask[4], uint64_t offset) {
  uint8_t key[8];
  // Rotates the mask to the offset: offset 5 gives mask bytes 1, 2, 3, 0, 1, 2, 3, 0. As 8 is a
  // multiple of 4, the same key fits every word.
  for (int i = 0; i < 8; ++i) key[i] = mask[(offset + i) % 4];
  uint64_t wide;
  std::memcpy(&wide, key, 8);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  // The word loop stops at a multiple of 8, so the key carries on from its first byte.
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 8]);
}

size_t EncodeServerHeader(uint8_t opcode, uint64_t length, char out[kMaxServerHeader]) {
  out[0] = static_cast<char>(0x80 | opcode);
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(length >> (56 - 8 * i));
  return 10;
}

// Refuses 1004 to 1006 among others: 1005 and 1006 only report a close locally and are not sent in
// a frame.
bool ValidPeerCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace websocket::frame
