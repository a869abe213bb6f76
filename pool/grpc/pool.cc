#include "pool/grpc/pool.h"

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace pool::grpc {
namespace {

// The idle clients: first in, first out, at most `capacity`. Taking and offering are short
// critical sections that never wait for a client to come or for room to appear.
class idleQueue {
 public:
  explicit idleQueue(size_t capacity) : capacity_(capacity) {}

  std::optional<Client> TryTake() {
    std::lock_guard lock(mu_);
    if (detached_ || clients_.empty()) return std::nullopt;
    Client c = std::move(clients_.front());
    clients_.pop_front();
    return c;
  }

  // False when the queue is full or detached; the client then stays with the caller.
  bool TryOffer(Client& client) {
    std::lock_guard lock(mu_);
    if (detached_ || clients_.size() >= capacity_) return false;
    clients_.push_back(std::move(client));
    return true;
  }

  // Empties the queue, oldest first, and makes it absent for good; nullopt if it already was.
  std::optional<std::vector<Client>> Detach() {
    std::lock_guard lock(mu_);
    if (detached_) return std::nullopt;
    detached_ = true;
    std::vector<Client> idle(std::make_move_iterator(clients_.begin()), std::make_move_iterator(clients_.end()));
    clients_.clear();
    return idle;
  }

  int64_t Capacity() {
    std::lock_guard lock(mu_);
    return detached_ ? 0 : static_cast<int64_t>(capacity_);
  }
  int64_t Size() {
    std::lock_guard lock(mu_);
    return detached_ ? 0 : static_cast<int64_t>(clients_.size());
  }

 private:
  std::mutex mu_;
  const size_t capacity_;
  std::deque<Client> clients_;
  bool detached_ = false;
};

class grpcPool final : public Pool {
 public:
  grpcPool(int64_t initCap, ClientCreator creator, ConnectionCreator connectionCreator)
      : creator(std::move(creator)),
        connectionCreator(std::move(connectionCreator)),
        clients(static_cast<size_t>(initCap)),
        initCapacity(initCap) {}

  // Makes the first `initCapacity` clients; the error of the first that cannot be made.
  errors::Error Fill() {
    for (int64_t i = 0; i < initCapacity; ++i) {
      auto [client, err] = create();
      if (err) return err;
      if (!clients.TryOffer(client)) destroy(std::move(client));
    }
    return {};
  }

  int64_t Available() override { return clients.Size(); }

  int64_t Capacity() override { return clients.Capacity(); }

  void Destroy() override {
    std::lock_guard lock(mtx);
    auto idle = clients.Detach();
    if (!idle) return;
    for (Client& c : *idle) destroyLocked(c);
  }

  errors::Result<Client> Get() override {
    // After Destroy the queue is absent and yields nothing, so every Get makes a client.
    if (auto idle = clients.TryTake()) return {std::move(*idle), {}};
    return create();
  }

  void Put(Client client) override {
    if (clients.TryOffer(client)) return;
    destroy(std::move(client));
  }

 private:
  struct entry {
    // Held so that a client's identity cannot be reused while its entry exists.
    Client client;
    ConnectionPtr connection;
  };

  errors::Result<Client> create() {
    if (!creator) return {nullptr, errors::New("ClientCreator is nil, can not create client")};
    auto [connection, connErr] = connectionCreate();
    if (connErr) return {nullptr, connErr};
    auto [client, clientErr] = creator(connection);
    if (clientErr) {
      CloseQuietly(connection);
      return {nullptr, clientErr};
    }
    if (errors::Error err = putConnection(client, connection)) {
      CloseQuietly(connection);
      return {nullptr, err};
    }
    logging::Print("Client of GRPC is created");
    return {std::move(client), {}};
  }

  void destroy(Client client) {
    auto [connection, err] = removeConnection(client);
    if (err) {
      logging::Print(err.Text());
      return;
    }
    CloseLogged(connection);
  }

  // destroy for a caller that already holds `mtx`.
  void destroyLocked(const Client& client) {
    auto [connection, err] = removeConnectionLocked(client);
    if (err) {
      logging::Print(err.Text());
      return;
    }
    CloseLogged(connection);
  }

  errors::Result<ConnectionPtr> connectionCreate() {
    if (!connectionCreator) return {nullptr, errors::New("ConnectionCreator is nil, can not create connection")};
    return connectionCreator();
  }

  errors::Error putConnection(const Client& client, const ConnectionPtr& connection) {
    std::lock_guard lock(mtx);
    auto [it, inserted] = connections.try_emplace(client.get(), entry{client, connection});
    if (!inserted) return errors::New("Connection alread exist");
    return {};
  }

  errors::Result<ConnectionPtr> removeConnection(const Client& client) {
    std::lock_guard lock(mtx);
    return removeConnectionLocked(client);
  }

  errors::Result<ConnectionPtr> removeConnectionLocked(const Client& client) {
    auto it = connections.find(client.get());
    if (it == connections.end() || it->second.client != client) {
      return {nullptr, errors::New("Connection is not exist")};
    }
    ConnectionPtr connection = std::move(it->second.connection);
    connections.erase(it);
    return {std::move(connection), {}};
  }

  static void CloseQuietly(const ConnectionPtr& connection) {
    if (connection) (void)connection->Close();
  }

  static void CloseLogged(const ConnectionPtr& connection) {
    if (!connection) return;
    if (errors::Error err = connection->Close()) logging::Print(err.Text());
  }

  ClientCreator creator;
  ConnectionCreator connectionCreator;
  idleQueue clients;
  std::unordered_map<const void*, entry> connections;
  std::mutex mtx;
  int64_t initCapacity;
};

}  // namespace

errors::Result<PoolPtr> New(int64_t initCap, int64_t maxCap, ClientCreator creator,
                            ConnectionCreator connectionCreator) {
  if (initCap < 0 || maxCap < 1 || initCap > maxCap) return {nullptr, errors::New("invalid capacity settings")};
  if (!creator) return {nullptr, errors::New("invalid ClientCreator settings")};
  if (!connectionCreator) return {nullptr, errors::New("invalid ConnectionCreator settings")};
  auto p = std::make_unique<grpcPool>(initCap, std::move(creator), std::move(connectionCreator));
  errors::Error err = p->Fill();
  return {std::move(p), std::move(err)};
}

}  // namespace pool::grpc
