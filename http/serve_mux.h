// The route table of the HTTP server: exact paths to handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "http/exchange.h"

namespace http {

// Path to handler, matched exactly; the query string is not part of the match. Written during
// start-up, read by every connection afterwards without a lock.
class ServeMux {
 public:
  // Routes `path` to `handler`, replacing any handler routed there before.
  void Handle(std::string path, Handler handler);
  // The handler for the path part of `target`, or null.
  const Handler* Find(std::string_view target) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// The process-wide route table.
ServeMux& DefaultServeMux();

// Fills `response` with the standard 404 answer.
void NotFound(Response& response);

// Largest request head (request line and header fields) read; a larger one is answered 431.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// Largest request body read; a larger one is answered 413.
inline constexpr uint64_t kMaxBodyBytes = uint64_t{4} << 20;

}  // namespace http
