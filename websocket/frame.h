// WebSocket framing (RFC 6455) as a server reads and writes it: client frames are masked, server
// frames are not, and no extension is ever negotiated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace websocket::frame {

inline constexpr uint8_t kContinuation = 0;
inline constexpr size_t kMaxServerHeader = 10;
inline constexpr size_t kMaxControlPayload = 125;

struct Header {
  bool Fin = false;
  uint8_t Opcode = 0;
  uint64_t Length = 0;
  uint8_t Mask[4] = {0, 0, 0, 0};
  // Bytes of the header itself.
  size_t Size = 0;
};

enum class ParseStatus { Incomplete, Ok, Invalid };

struct ParseResult {
  ParseStatus Status = ParseStatus::Incomplete;
  Header Head;
  // Why the header is a framing violation.
  const char* Reason = nullptr;
};

// Reads the header of a client frame at the start of `bytes`. Beyond the header's own form it
// checks what holds for any frame on its own: mask present, reserved bits clear, known opcode,
// control frames final and short, lengths in their shortest form.
ParseResult ParseClientHeader(std::string_view bytes);

bool IsControl(uint8_t opcode);

// XORs `size` bytes in place with the mask, starting at `offset` bytes into the masked payload.
void Unmask(char* data, size_t size, const uint8_t mask[4], uint64_t offset = 0);

// Writes the header of an unmasked final frame into `out`; returns its length.
size_t EncodeServerHeader(uint8_t opcode, uint64_t length, char out[kMaxServerHeader]);

// A status code a peer may put in its close frame.
bool ValidPeerCloseCode(int code);

}  // namespace websocket::frame
