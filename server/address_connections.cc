/*
 * Limits open connections per client address. Admit counts a connection and returns a Slot that
 * holds the shared counter, so the counter outlives its slots; releasing or destroying the Slot
 * calls leave, which takes the connection off again.
 */
#include "server/address_connections.h"

namespace server {

std::shared_ptr<AddressConnections> AddressConnections::New(int64_t limit) {
  auto counts = std::make_shared<AddressConnections>(limit);
  // Weak, since a shared pointer to itself would keep the object alive forever. Admit needs it to
  // give each slot its owner.
  counts->self_ = counts;
  return counts;
}

AddressConnections::SlotPtr AddressConnections::Admit(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    int64_t& open = open_[address];
    // With a limit of 2, the third connection finds 2 open and is refused uncounted.
    if (open >= limit_) return nullptr;
    ++open;
  }
  return std::make_shared<Slot>(self_.lock(), address);
}

void AddressConnections::leave(const std::string& address) {
  std::lock_guard<std::mutex> lock(mtx_);
  auto it = open_.find(address);
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

void WriteAddressRefusal(http::Response& response, unsigned version) {
  response = http::Response{};
  response.version(version);
  response.result(boost::beast::http::status::service_unavailable);
  response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  response.set(boost::beast::http::field::retry_after, "1");
  response.keep_alive(false);
  response.body() = "too many connections from this address";
  // Sets the length from the body, so it has to follow the body's assignment.
  response.prepare_payload();
}

void AddressConnections::Slot::Release() {
  if (owner_) owner_->leave(address_);
  owner_.reset();
}

}  // namespace server
