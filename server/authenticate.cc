#include "server/authenticate.h"

namespace server {

void WriteAuthRefusal(http::Response& response, unsigned version, const AuthRefusal& refusal) {
  response = http::Response{};
  response.version(version);
  response.result(boost::beast::http::status::unauthorized);
  response.set(boost::beast::http::field::www_authenticate, refusal.Challenge);
  response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = refusal.Reason;
  response.body() += '\n';
  response.prepare_payload();
}

}  // namespace server
