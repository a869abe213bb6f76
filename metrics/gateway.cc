/*
 * Holds the process's metric families in one object built on first use and hands out references to
 * single values inside it. An accessor that takes an argument, such as a close code, a gRPC status
 * or a protocol name, turns it into a position in the family's series list and passes that to At,
 * which does not check bounds. The series lists built at construction and the index arithmetic in
 * the accessors therefore have to agree in order and length. Input with no series of its own lands
 * on a last one labelled "other". Render prints the whole set as text.
 */
#include "metrics/gateway.h"

#include <array>
#include <vector>

#include "backend/code_names.h"
#include "metrics/process.h"
#include "metrics/registry.h"

namespace metrics {
namespace {

// Indexed by the numeric value of HandshakeRefusal, so the order must match the enumerators: kKey
// is 5 and kRefusals[5] is "key". A reason added to the enum needs its label at the same position
// here.
constexpr std::array<std::string_view, 11> kRefusals = {
    "method",     "connection", "upgrade", "version", "origin", "key",
    "early_data", "host",       "auth",    "address", "other"};

constexpr int kFirstCloseCode = 1000;
constexpr int kLastCloseCode = 1015;
// 1015 - 1000 + 1 = 16 codes at indexes 0 to 15, which makes 16 the index of "other".
constexpr size_t kCloseCodes = kLastCloseCode - kFirstCloseCode + 1;  // then "other"

constexpr std::array<int64_t, 3> kReplyCodes = {-32700, -32603, -32000};
// Width of one protocol's block in the replies family: 1 + 3 + 1 = 5. Replies multiplies by it, so
// it must equal the number of series pushed per protocol below.
constexpr size_t kReplySeries = 1 + kReplyCodes.size() + 1;  // result, each code, other

// Keeps the order of the values and appends "other", whose index is thus the number of values. The
// accessors rely on that for their fallback.
std::vector<std::vector<std::string>> OneLabel(const auto& values) {
  std::vector<std::vector<std::string>> series;
  for (const auto& v : values) series.push_back({std::string(v)});
  series.push_back({"other"});
  return series;
}

struct families {
  // Must stay the first member: members are initialised in declaration order, and each reference
  // below is bound by a call on this one. The same order is the order of the rendered output.
  Registry registry;
  Gauge& connections =
      registry.AddGauge("kolvanta_websocket_connections", "WebSocket clients registered now.");
  Counter& connectionsTotal = registry.AddCounter("kolvanta_websocket_connections_total",
                                                  "WebSocket clients registered since start.");
  CounterVec& handshakeFailures =
      registry.AddCounterVec("kolvanta_websocket_handshake_failures_total",
                             "WebSocket handshakes refused, by reason.", {"reason"}, [] {
                               // Built without OneLabel because kRefusals already ends with
                               // "other"; a second one would be a duplicate series.
                               std::vector<std::vector<std::string>> series;
                               for (std::string_view r : kRefusals)
                                 series.push_back({std::string(r)});
                               return series;
                             }());
  CounterVec& disconnects = registry.AddCounterVec(
      "kolvanta_websocket_disconnects_total",
      "WebSocket clients disconnected, by close code (1006: the stream ended without one).",
      {"code"}, [] {
        std::vector<std::string> codes;
        for (int c = kFirstCloseCode; c <= kLastCloseCode; ++c) codes.push_back(std::to_string(c));
        return OneLabel(codes);
      }());
  CounterVec& messages =
      registry.AddCounterVec("kolvanta_messages_total", "Messages handed to a protocol handler.",
                             {"protocol"}, OneLabel(kProtocols));
  Counter& rateLimited =
      registry.AddCounter("kolvanta_rate_limited_total",
                          "Messages refused because their client sent more than its rate allows.");
  CounterVec& replies = registry.AddCounterVec(
      "kolvanta_replies_total", "Replies written, by protocol, outcome and error code.",
      {"protocol", "outcome", "code"}, [] {
        // Laid out protocol by protocol, each block holding the result, the listed codes and then
        // "other". With one named protocol plus "other" that makes 2 * 5 = 10 series.
        std::vector<std::vector<std::string>> series;
        std::vector<std::string_view> protocols(kProtocols.begin(), kProtocols.end());
        protocols.push_back("other");
        for (std::string_view p : protocols) {
          // A result has no error code, but the tuple still needs a third value, since rendering
          // pairs label names and values by index.
          series.push_back({std::string(p), "result", ""});
          for (int64_t c : kReplyCodes)
            series.push_back({std::string(p), "error", std::to_string(c)});
          series.push_back({std::string(p), "error", "other"});
        }
        return series;
      }());
  CounterVec& backendCalls = registry.AddCounterVec("kolvanta_backend_calls_total",
                                                    "Finished backend calls, by gRPC status code.",
                                                    {"code"}, OneLabel(backend::kCodeNames));
  Gauge& inFlight =
      registry.AddGauge("kolvanta_backend_calls_in_flight", "Backend calls under way.");
  Histogram& duration = registry.AddHistogram(
      "kolvanta_backend_call_duration_seconds", "Backend call latency in seconds.",
      {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  Gauge& streamsOpen = registry.AddGauge("kolvanta_streams_open", "Streams open now.");
  CounterVec& streams = registry.AddCounterVec("kolvanta_streams_total",
                                               "Streams ended, by the gRPC status code of the end.",
                                               {"code"}, OneLabel(backend::kCodeNames));
  Counter& streamMessages = registry.AddCounter("kolvanta_stream_messages_total",
                                                "Backend results of streams written to clients.");
  Counter& poolClients = registry.AddCounter("kolvanta_pool_clients_created_total",
                                             "Backend clients made by the pool.");
  Counter& logDropped =
      registry.AddCounter("kolvanta_log_entries_dropped_total",
                          "Log entries dropped because standard error was not being read.");

  // The body runs after all the members above are initialised, so the process figures come last in
  // the output.
  families() { AddProcessFamilies(registry); }
};

// The static is initialised once even if several threads arrive together, so counting needs no
// set-up call beforehand.
families& Families() {
  static auto* instance = new families;  // never destroyed: counting may go on during exit
  return *instance;
}

// Position in kProtocols, or its size when the name is not found, which is where "other" sits in
// both the messages and the replies families: "jsonrpc" gives 0, anything else 1.
size_t ProtocolIndex(std::string_view protocol) {
  size_t i = 0;
  for (std::string_view p : kProtocols) {
    if (p == protocol) return i;
    ++i;
  }
  return i;
}

}  // namespace

Gauge& WebsocketConnections() { return Families().connections; }

Counter& WebsocketConnectionsTotal() { return Families().connectionsTotal; }

Counter& HandshakeFailures(HandshakeRefusal reason) {
  // The value is used as the index as it is, so it has to be one of the declared enumerators.
  return Families().handshakeFailures.At(static_cast<size_t>(reason));
}

Counter& Disconnects(int closeCode) {
  // 1006 gives index 6 and 1015 gives 15; 999 or 3000 falls outside the range and gives 16,
  // "other".
  bool known = closeCode >= kFirstCloseCode && closeCode <= kLastCloseCode;
  return Families().disconnects.At(known ? closeCode - kFirstCloseCode : kCloseCodes);
}

Counter& Messages(std::string_view protocol) {
  return Families().messages.At(ProtocolIndex(protocol));
}

Counter& RateLimited() { return Families().rateLimited; }

Counter& Replies(std::string_view protocol, std::optional<int64_t> errorCode) {
  size_t base = ProtocolIndex(protocol) * kReplySeries;
  if (!errorCode) return Families().replies.At(base);
  // Stops at the matching code, or at 3 when none matches, so that base + 1 + i is then the
  // block's last series. For "jsonrpc", -32603 gives 0 + 1 + 1 = 2 and an unlisted code gives 4;
  // an unlisted code under an unknown protocol gives 5 + 1 + 3 = 9.
  size_t i = 0;
  while (i < kReplyCodes.size() && kReplyCodes[i] != *errorCode) ++i;
  return Families().replies.At(base + 1 + i);
}

// The series of a gRPC status code in a family labelled by code names, "other" past them.
size_t CodeIndex(int32_t grpcCode) {
  // OneLabel puts "other" right after the names, at this index, so a negative or too large status
  // still has a series.
  const size_t codes = backend::kCodeNames.size();
  bool known = grpcCode >= 0 && static_cast<size_t>(grpcCode) < codes;
  return known ? static_cast<size_t>(grpcCode) : codes;
}

Counter& BackendCalls(int32_t grpcCode) { return Families().backendCalls.At(CodeIndex(grpcCode)); }

Gauge& BackendCallsInFlight() { return Families().inFlight; }

Histogram& BackendCallDuration() { return Families().duration; }

Gauge& StreamsOpen() { return Families().streamsOpen; }

Counter& Streams(int32_t grpcCode) { return Families().streams.At(CodeIndex(grpcCode)); }

Counter& StreamMessages() { return Families().streamMessages; }

Counter& PoolClientsCreated() { return Families().poolClients; }

Counter& LogEntriesDropped() { return Families().logDropped; }

// Builds the families if nothing has counted yet, so they are all listed even before the first
// event.
std::string Render() { return Families().registry.Render(); }

}  // namespace metrics
