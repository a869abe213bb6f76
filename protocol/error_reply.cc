/*
 * Builds a reply's error record from a failure, taking the attached JSON unchecked.
 */
#include "protocol/error_reply.h"

#include <utility>

namespace protocol {

Error NewError(ErrorCode code, const errors::Error& err, std::optional<std::string> data) {
  return Error{code, err.Text(), std::move(data)};
}

}  // namespace protocol
