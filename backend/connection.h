// Backend connections: light handles onto a small set of multiplexed channels per backend
// address, which the pool opens one of for every client it makes. No gRPC header is needed to
// use them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/channel_security.h"
#include "errors/error.h"
#include "pool/grpc/connection.h"

namespace backend {

struct AddressRing;
struct ConnectionSet;
struct SharedChannel;

// On one address or on several; made by Dial or a NewDialer creator only.
class Connection final : public pool::grpc::Connection {
 public:
  explicit Connection(std::shared_ptr<ConnectionSet> set);
  explicit Connection(std::shared_ptr<AddressRing> ring);

  // Lets go of the channels; fails when already closed.
  errors::Error Close() override;

  // The channel for the next call, counted in flight until its call ends; null once closed.
  std::shared_ptr<SharedChannel> Channel();

  // The first channel of the set (of the first address on several), not counted as a call;
  // null once closed.
  std::shared_ptr<SharedChannel> FirstChannel();

 private:
  std::mutex mu_;
  // Exactly one of them until closed.
  std::shared_ptr<ConnectionSet> set_;
  std::shared_ptr<AddressRing> ring_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Opens a backend connection to `address` ("host:port"), secured as `security` says. Returns at
// once: connecting, and reconnecting after failures with gRPC's standard backoff, happen in the
// background. Connections to one address with the same security share a set of up to
// `connections` multiplexed channels (below 1 counts as 1), each its own TCP connection and each
// secured as `security` says: a call goes to the channel with the fewest calls in flight, the
// first of equals, and a further channel is opened only when every open one has a call in
// flight; a channel beyond the first is closed again after a second without calls. The set is
// closed when the last connection is closed.
// Fails only for an empty address.
errors::Result<ConnectionPtr> Dial(const std::string& address, int connections = 1,
                                   const ChannelSecurity& security = {});

// The ConnectionCreator for several backend addresses ("host:port" each, as Dial takes them; one
// address gives Dial's connections). Each address has its own set of channels as Dial describes,
// all secured as `security` says, opened here and kept while the creator or a connection it made
// lives. Every call, wherever it comes from, takes the next address in turn, skipping an address
// whose first channel is not connected (connecting is started again for it, and its idle extra
// channels are closed) while another one is; so a backend that is down gets calls only until its
// connection is known to have failed, and again once it reconnects. When no address is connected
// the call goes to the one whose turn it is, where it waits for a connection attempt under way
// or fails at once with Unavailable.
// A pool client still stays on the connection it was made on, but that connection spans every
// address: sequential calls go round the addresses, which is the point, instead of staying on one
// channel; on each address they use only its first channel, so sequential work opens no extra
// channel anywhere.
// Fails for an empty list or an empty address.
errors::Result<pool::grpc::ConnectionCreator<Connection>> NewDialer(
    std::vector<std::string> addresses, int connections = 1, const ChannelSecurity& security = {});

// Waits until it is no longer `ready` whether calls on a connection made by Dial go out at
// once (the first channel of its set is ready), or until `wait` has passed, asking an idle channel
// to connect; returns whether it is ready then. Blocks: for a thread of the caller's own, never an
// I/O thread. False for a closed or null connection.
bool WatchConnection(const ConnectionPtr& connection, bool ready, std::chrono::milliseconds wait);

// Whether calls on a connection made by Dial go out at once now (the first channel of its set is
// ready). Never blocks and never starts connecting; false for a closed or null connection.
bool ConnectionReady(const ConnectionPtr& connection);

}  // namespace backend
