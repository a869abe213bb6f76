// The upgraded request as a client keeps it for its lifetime. Beast's request holds each field in
// an allocation of its own, several hundred bytes for a browser's handshake; an idle connection
// needs only a few of its fields, and only when a message comes. So the request is packed into one
// string, its fields read from there, and the request made again only for whoever asks for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/exchange.h"

namespace server {

class KeptRequest {
 public:
  explicit KeptRequest(const http::Request& request);
  KeptRequest(const KeptRequest&) = delete;
  KeptRequest& operator=(const KeptRequest&) = delete;

  // Calls `visit` with the value of every field named `name` (in any case), in their order.
  void VisitField(std::string_view name, const std::function<void(std::string_view)>& visit) const;

  // Equal to the request given: method, target, version, every field in order, body. Made on the
  // first call, from any thread; the same object on every later one.
  const http::Request& Request() const;

 private:
  // The method, the target and the body, then each field's name and value: each as its length
  // and its bytes.
  std::string packed_;
  unsigned version_;
  mutable std::once_flag made_;
  mutable std::unique_ptr<http::Request> request_;
};

}  // namespace server
