// WebSocket frames as a client puts them on the wire, for tests that speak frames byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// A frame as a client sends it: masked unless `masked` is false. `length`, when given, is
// written in the length field instead of the payload's size.
std::string EncodeFrame(uint8_t opcode, std::string_view payload, bool fin = true,
                        bool masked = true, uint8_t rsv = 0,
                        std::optional<uint64_t> length = std::nullopt);
// The payload of a close frame.
std::string ClosePayload(uint16_t code, std::string_view reason = {});

// One frame as a peer reads it off the wire, unmasked.
struct WireFrame {
  uint8_t Opcode = 0;
  bool Fin = true;
  uint8_t Rsv = 0;
  bool Masked = false;
  std::string Payload;
};

// Takes the first whole frame off the front of `pending`; none while it is not all there.
std::optional<WireFrame> TakeFrame(std::string& pending);

// Takes a whole HTTP head (through its empty line) off the front of `pending`; none while it is
// not all there.
std::optional<std::string> TakeHead(std::string& pending);

}  // namespace testsupport
