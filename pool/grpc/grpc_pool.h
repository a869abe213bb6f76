// The backend client pool behind pool::grpc::New: the idle queue, and a table that remembers the
// backend connection behind every client the pool made so it can close it with the client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "errors/error.h"
#include "logging/log.h"
#include "pool/grpc/connection.h"
#include "pool/grpc/idle_queue.h"
#include "pool/pool.h"

namespace pool::grpc {

// Logs "Client of GRPC is created" and counts the client.
void ClientCreated();

template <class Client, BackendConnection C>
class grpcPool final : public Pool<Client> {
 public:
  using ClientPtr = std::shared_ptr<Client>;
  using ConnectionPtr = std::shared_ptr<C>;

  grpcPool(int64_t initCap, ClientCreator<Client, C> creator,
           ConnectionCreator<C> connectionCreator)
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
    for (ClientPtr& c : *idle) destroyLocked(c);
  }

  errors::Result<ClientPtr> Get() override {
    // After Destroy the queue is absent and yields nothing, so every Get makes a client.
    if (auto idle = clients.TryTake()) return {std::move(*idle), {}};
    return create();
  }

  void Put(ClientPtr client) override {
    if (clients.TryOffer(client)) return;
    destroy(std::move(client));
  }

 private:
  struct entry {
    // Held so that a client's identity cannot be reused while its entry exists.
    ClientPtr client;
    ConnectionPtr connection;
  };

  errors::Result<ClientPtr> create() {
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
    ClientCreated();
    return {std::move(client), {}};
  }

  void destroy(ClientPtr client) {
    auto [connection, err] = removeConnection(client);
    if (err) {
      logging::Print(err.Text());
      return;
    }
    CloseLogged(connection);
  }

  // destroy for a caller that already holds `mtx`.
  void destroyLocked(const ClientPtr& client) {
    auto [connection, err] = removeConnectionLocked(client);
    if (err) {
      logging::Print(err.Text());
      return;
    }
    CloseLogged(connection);
  }

  errors::Result<ConnectionPtr> connectionCreate() {
    if (!connectionCreator) {
      return {nullptr, errors::New("ConnectionCreator is nil, can not create connection")};
    }
    return connectionCreator();
  }

  errors::Error putConnection(const ClientPtr& client, const ConnectionPtr& connection) {
    std::lock_guard lock(mtx);
    auto [it, inserted] = connections.try_emplace(client.get(), entry{client, connection});
    if (!inserted) return errors::New("Connection alread exist");
    return {};
  }

  errors::Result<ConnectionPtr> removeConnection(const ClientPtr& client) {
    std::lock_guard lock(mtx);
    return removeConnectionLocked(client);
  }

  errors::Result<ConnectionPtr> removeConnectionLocked(const ClientPtr& client) {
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

  ClientCreator<Client, C> creator;
  ConnectionCreator<C> connectionCreator;
  idleQueue<Client> clients;
  std::unordered_map<const Client*, entry> connections;
  std::mutex mtx;
  int64_t initCapacity;
};

}  // namespace pool::grpc
