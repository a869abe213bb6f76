// The error record a protocol handler answers with, carried in an error reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/error.h"

namespace protocol {

// Each handler chooses its own codes; the server gives none a meaning.
using ErrorCode = int64_t;

// A plain record, not itself a failure value.
struct Error {
  ErrorCode Code = 0;
  // The text of the failure the error was made from.
  std::string Message;
  // The raw JSON text of the attached value; absent when none is attached. Text that is not
  // exactly one JSON value cannot be encoded, and the reply carrying it is not sent.
  std::optional<std::string> Data;
};

// `err` must hold a failure; its text becomes Message unchanged.
Error NewError(ErrorCode code, const errors::Error& err, std::optional<std::string> data);

}  // namespace protocol
