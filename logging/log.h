// The process-wide line logger: every entry is "YYYY/MM/DD HH:MM:SS " in local time, then the
// message, written to standard error with one write(2) so entries from many threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// Writes one entry; a newline is appended when the message does not end in one.
void Print(std::string_view message);

// Writes one entry and always appends a newline.
void PrintLine(std::string_view message);

// Formats with printf rules, then behaves like Print.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends every later entry to `fd` instead of standard error; for tests.
void SetOutputFd(int fd);

// The entry that Print would write for `message`, prefix included.
std::string FormatEntry(std::string_view message, bool forceNewline);

}  // namespace logging
