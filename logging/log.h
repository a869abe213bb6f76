// The process-wide line logger: every entry is "YYYY/MM/DD HH:MM:SS " in local time, then the
// message. Entries are handed to a writer thread of the logger's own, which puts them on standard
// error whole, so entries from many threads never interleave and no caller ever waits for a slow
// standard error.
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

// Waits until every entry logged so far has been written. For exits and tests; std::exit runs
// it by itself.
void Flush();

// Sends every later entry to `fd` instead of standard error (the earlier ones are written to the
// old one first); for tests.
void SetOutputFd(int fd);

// The entry that Print would write for `message`, prefix included; for tests.
std::string FormatEntry(std::string_view message, bool forceNewline);

}  // namespace logging
