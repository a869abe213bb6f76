/*
 * Routes requests through an ordered map keyed by exact path, which Handle fills and Find
 * searches; NotFound builds a plain-text fallback answer.
 */
#include "http/serve_mux.h"

namespace http {

void ServeMux::Handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

const Handler* ServeMux::Find(std::string_view target) const {
  // Without a '?', find gives npos and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

ServeMux& DefaultServeMux() {
  static ServeMux mux;
  return mux;
}

void NotFound(Response& response) {
  response.result(beast::http::status::not_found);
  response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "404 page not found\n";
}

}  // namespace http
