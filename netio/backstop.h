// The backstop at the end of every coroutine that serves one connection: what escaped it is
// logged, and only that connection ends.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace netio {

// The text of `failure`, which must hold an exception: what() of a std::exception, otherwise
// "unknown exception".
std::string FailureText(std::exception_ptr failure);

// Logs `prefix` followed by the text of `failure`; nothing when `failure` is null.
void LogFailure(std::string_view prefix, std::exception_ptr failure);

}  // namespace netio
