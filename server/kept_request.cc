/*
 * Packs a request into one string of length-prefixed parts and reads it back by walking them in
 * the order they were written. No index or field count is stored, so the constructor, VisitField
 * and Request must agree on that order: method, target, body, then name and value pairs. The
 * packed string does not change after construction, which lets concurrent readers share it.
 */
#include "server/kept_request.h"

#include <cstdint>
#include <cstring>

namespace server {
namespace {

namespace bhttp = boost::beast::http;

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Beast bounds a field's name and value at 64 KiB each and the start line's parts below 4 GiB.
void Append(std::string& packed, std::string_view text) {
  const auto size = static_cast<uint32_t>(text.size());
  packed.append(reinterpret_cast<const char*>(&size), sizeof size);
  packed.append(text);
}

// Reads one part written by Append at `at` and moves past it.
std::string_view Next(std::string_view packed, size_t& at) {
  // Parts lie end to end, so a length may sit at an unaligned offset; memcpy reads it there
  // without undefined behaviour.
  uint32_t size = 0;
  std::memcpy(&size, packed.data() + at, sizeof size);
  at += sizeof size;
  std::string_view text = packed.substr(at, size);
  at += size;
  return text;
}

}  // namespace

KeptRequest::KeptRequest(const http::Request& request) : version_(request.version()) {
  // The sum mirrors the Append calls below so that one allocation is enough. GET, "/ws" and no
  // body need 12 + 3 + 3 = 18 bytes; a field "Host" with a one-byte value adds 8 + 4 + 1 = 13.
  size_t size = 3 * sizeof(uint32_t) + request.method_string().size() + request.target().size() +
                request.body().size();
  for (const auto& field : request) {
    size += 2 * sizeof(uint32_t) + field.name_string().size() + field.value().size();
  }
  packed_.reserve(size);
  Append(packed_, View(request.method_string()));
  Append(packed_, View(request.target()));
  Append(packed_, request.body());
  for (const auto& field : request) {
    Append(packed_, View(field.name_string()));
    Append(packed_, View(field.value()));
  }
}

void KeptRequest::VisitField(std::string_view name,
                             const std::function<void(std::string_view)>& visit) const {
  const std::string_view packed = packed_;
  size_t at = 0;
  for (int part = 0; part < 3; ++part) (void)Next(packed, at);
  while (at < packed.size()) {
    const std::string_view fieldName = Next(packed, at);
    const std::string_view value = Next(packed, at);
    if (boost::beast::iequals(fieldName, name)) visit(value);
  }
}

const http::Request& KeptRequest::Request() const {
  // Concurrent first callers wait here for one of them to build the request; if building throws,
  // the next call tries again.
  std::call_once(made_, [this] {
    auto request = std::make_unique<http::Request>();
    const std::string_view packed = packed_;
    size_t at = 0;
    const std::string_view method = Next(packed, at);
    const bhttp::verb verb = bhttp::string_to_verb(method);
    // Beast throws when given verb::unknown, so a method it does not know is set by its text.
    if (verb != bhttp::verb::unknown) {
      request->method(verb);
    } else {
      request->method_string(method);
    }
    request->target(Next(packed, at));
    request->version(version_);
    request->body() = std::string(Next(packed, at));
    while (at < packed.size()) {
      // The name is read in a statement of its own because the order in which arguments are
      // evaluated is unspecified. Unlike set, insert keeps earlier fields of the same name.
      const std::string_view name = Next(packed, at);
      request->insert(name, Next(packed, at));
    }
    request_ = std::move(request);
  });
  return *request_;
}

}  // namespace server
