// The gateway's own metric families. A module counts with one line, e.g.
//
//   metrics::Disconnects(code).Add();
//   metrics::BackendCallsInFlight().Sub();
//
// Every call below returns a value that lives for the whole process; label values outside a
// family's fixed set count under "other", so no peer can add a series.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/counter.h"

namespace metrics {

// Why a WebSocket handshake was refused: the "reason" label.
enum class HandshakeRefusal {
  kMethod,      // "method": not GET
  kConnection,  // "connection": no "upgrade" token in Connection
  kUpgrade,     // "upgrade": no "websocket" token in Upgrade
  kVersion,     // "version": not version 13
  kOrigin,      // "origin": Origin not allowed
  kKey,         // "key": Sec-WebSocket-Key missing or blank
  kEarlyData,   // "early_data": frames sent before the handshake was answered
  kHost,        // "host": Host not on websocket.AllowedHosts
  kAuth,        // "auth": no token, or one that did not pass
  kAddress,     // "address": the client address has limits.ConnectionsPerAddress open
  kOther,       // "other"
};

// The protocols with series of their own: the "protocol" label.
inline constexpr std::array<std::string_view, 1> kProtocols = {"jsonrpc"};

// kolvanta_websocket_connections: clients registered now.
Gauge& WebsocketConnections();
// kolvanta_websocket_connections_total: clients registered since start.
Counter& WebsocketConnectionsTotal();
// kolvanta_websocket_handshake_failures_total{reason}.
Counter& HandshakeFailures(HandshakeRefusal reason);
// kolvanta_websocket_disconnects_total{code}: the close code, 1006 for a stream that ended
// without one; codes 1000-1015 have series of their own.
Counter& Disconnects(int closeCode);
// kolvanta_messages_total{protocol}: messages handed to a handler.
Counter& Messages(std::string_view protocol);
// kolvanta_rate_limited_total: messages refused because their client sent over its rate.
Counter& RateLimited();
// kolvanta_replies_total{protocol,outcome,code}: replies written; no error code for a result.
// The relay's codes (-32700, -32603, -32000) have series of their own.
Counter& Replies(std::string_view protocol, std::optional<int64_t> errorCode);
// kolvanta_backend_calls_total{code}: finished backend calls by gRPC status code (0-16 by name).
Counter& BackendCalls(int32_t grpcCode);
// kolvanta_backend_calls_in_flight.
Gauge& BackendCallsInFlight();
// kolvanta_backend_call_duration_seconds: buckets from 0.0005 s to 10 s.
Histogram& BackendCallDuration();
// kolvanta_streams_open: streams of protocol "stream" open now.
Gauge& StreamsOpen();
// kolvanta_streams_total{code}: streams ended, by the gRPC status code of their end (0-16 by
// name): OK for {"done":true}, the failure's code for a failed end.
Counter& Streams(int32_t grpcCode);
// kolvanta_stream_messages_total: backend results of streams written to their clients.
Counter& StreamMessages();
// kolvanta_pool_clients_created_total.
Counter& PoolClientsCreated();
// kolvanta_log_entries_dropped_total.
Counter& LogEntriesDropped();

// Every family above and the process figures, in the text exposition format 0.0.4.
std::string Render();

// The Content-Type of what Render returns.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
