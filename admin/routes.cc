/*
 * Builds the admin port's route table, in which each handler fills the exchange's response in
 * place and returns. A handler first asks MethodAllowed, which writes the 405 itself when it says
 * no, so the handler has nothing left to do. Only /readyz waits on something, the shared
 * Readiness; the other two answer without suspending.
 */
#include <string>

#include "admin/admin.h"
#include "http/exchange.h"
#include "metrics/gateway.h"

namespace admin {
namespace {

namespace asio = netio::asio;
namespace bhttp = boost::beast::http;

void Text(http::Response& response, bhttp::status status, std::string body,
          std::string_view contentType = "text/plain; charset=utf-8") {
  response.result(status);
  response.set(bhttp::field::content_type, contentType);
  response.body() = std::move(body);
}

// GET and HEAD only, as the listener's clients (scrapers, probes) send.
bool MethodAllowed(http::Exchange& exchange) {
  bhttp::verb method = exchange.request().method();
  if (method == bhttp::verb::get || method == bhttp::verb::head) return true;
  Text(exchange.response(), bhttp::status::method_not_allowed, "method not allowed\n");
  exchange.response().set(bhttp::field::allow, "GET, HEAD");
  return false;
}

}  // namespace

std::unique_ptr<http::ServeMux> NewServeMux(ReadinessPtr readiness) {
  auto mux = std::make_unique<http::ServeMux>();
  mux->Handle("/metrics", [](http::Exchange& exchange) -> asio::awaitable<void> {
    if (MethodAllowed(exchange)) {
      Text(exchange.response(), bhttp::status::ok, metrics::Render(), metrics::kContentType);
    }
    // Without a co_return the lambda would be no coroutine, and would run off its end without an
    // awaitable.
    co_return;
  });
  mux->Handle("/healthz", [](http::Exchange& exchange) -> asio::awaitable<void> {
    if (MethodAllowed(exchange)) Text(exchange.response(), bhttp::status::ok, "ok\n");
    co_return;
  });
  // The captured pointer lives in the lambda, not in the coroutine's frame, so the lambda must
  // outlive a request that waits in Check.
  mux->Handle("/readyz", [readiness](http::Exchange& exchange) -> asio::awaitable<void> {
    if (!MethodAllowed(exchange)) co_return;
    std::string reason = co_await readiness->Check();
    if (reason.empty()) {
      Text(exchange.response(), bhttp::status::ok, "ready\n");
    } else {
      Text(exchange.response(), bhttp::status::service_unavailable, reason + "\n");
    }
  });
  return mux;
}

}  // namespace admin
