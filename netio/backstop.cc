/*
 * Turns a captured exception into text by rethrowing it and passes it to the log behind the
 * caller's prefix.
 */
#include "netio/backstop.h"

#include "logging/log.h"

namespace netio {

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogFailure(std::string_view prefix, std::exception_ptr failure) {
  // Rethrowing a null pointer is undefined, so it must not reach FailureText.
  if (!failure) return;
  std::string line(prefix);
  line += FailureText(failure);
  logging::PrintLine(line);
}

}  // namespace netio
