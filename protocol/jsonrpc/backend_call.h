// What makes a jsonrpc body a backend call, for every protocol that calls the backend the way
// jsonrpc does: the input, the metadata of the client, the error reply of a failed call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/channel_security.h"
#include "backend/client.h"
#include "backend/connection.h"
#include "backend/status.h"
#include "pool/grpc/connection.h"
#include "protocol/error_reply.h"
#include "protocol/handler.h"
#include "protocol/jsonrpc/call_settings.h"
#include "server_grpc.pb.h"

namespace jsonrpc {

// Fills `input` from a body {"method": "Target.method", "params": [strings]}; the error reply
// instead when the body does not parse or names no target (-32700), or when the method is not
// one `settings` allow (-32601).
std::optional<protocol::Error> BackendInput(std::string_view body, const CallSettings& settings,
                                            ServerInput& input);

// The metadata every call of a client carries: what the jsonrpc handler's Attach made for it
// (`state`, null when it made nothing); null when there is none.
const backend::Metadata* ClientMetadata(const protocol::ClientState* state);

// The reply to a call the backend failed: -32000, the status's text and its JSON as data.
protocol::Error Failure(const backend::Status& status);

// The backend connections of the "gRpc" section's `addresses` (BackendAddresses): Ip:Port alone
// without Addresses, else connections that take every address in turn; at most `connections`
// HTTP/2 connections per address, secured as `security` says. Logs the failure and ends the
// process with status 1 when they cannot be made.
pool::grpc::ConnectionCreator<backend::Connection> BackendDialer(
    std::vector<std::string> addresses, int connections, const backend::ChannelSecurity& security);

}  // namespace jsonrpc
