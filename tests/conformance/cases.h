// The RFC 6455 case table: what a raw client sends and what the server must answer, per profile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/conformance/wire.h"

namespace conformance {

enum class Profile {
  // A server that sends every message back whole, with a large read limit.
  Echo,
  // The gateway with its defaults: messages are envelopes, the read limit is 1024 bytes.
  Gateway,
};

// One frame the server must send. With `Contains`, the payload must hold `Payload` somewhere.
struct Expected {
  uint8_t Opcode = kText;
  std::string Payload;
  bool Contains = false;
};

// What the server does last: closes with a close frame of `Code`, or (Code 0) closes the TCP
// connection without one.
struct Ending {
  int Code = 0;
};

struct Step {
  std::string Bytes;
  // Sent in pieces of this many bytes when not 0.
  size_t Chop = 0;
};

struct Case {
  std::string Group;
  std::string Name;
  std::vector<Step> Send;
  std::vector<Expected> Frames;
  Ending End;
};

std::vector<Case> BuildCases(Profile profile);

// Runs one case on a fresh connection; empty when the server behaved as expected, else what
// differed.
std::string RunCase(const Case& c, const std::string& host, uint16_t port, const std::string& path,
                    const std::string& origin);

}  // namespace conformance
