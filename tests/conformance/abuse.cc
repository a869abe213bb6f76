// Abuse, load and soak scenarios against a running gateway, each bounded in time. Prints one line
// "<scenario>: <what was tried>; <what held>" and exits 1 when an expectation failed.
//   ws_abuse --port N --scenario NAME [--host H] [--seconds S] [--clients K] [--connections C]
//            [--method Target.method] [--param P]
// Scenarios: huge-length, endless-fragments, ping-flood, no-read, no-pong, silent-after-violation,
// partial-handshake, connect-drop, connections, deep-json, load, soak.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/conformance/wire.h"

namespace {

using namespace conformance;

struct Flags {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string scenario;
  double seconds = 5;
  int clients = 8;
  int connections = 1000;
  std::string method = "Test.echo";
  std::string param = "x";
};

Flags g;

std::unique_ptr<Peer> Open(milliseconds timeout = milliseconds(3000)) {
  auto [peer, err] = Peer::Dial(g.host, static_cast<uint16_t>(g.port), timeout);
  if (err) return nullptr;
  if (!peer->Upgrade(g.host + ":" + std::to_string(g.port), "/ws", {}, timeout)) return nullptr;
  return std::move(peer);
}

std::string Envelope(long id, const std::string& method, const std::string& param) {
  return R"({"protocol":"jsonrpc","id":)" + std::to_string(id) + R"(,"body":{"method":")" + method +
         R"(","params":[")" + param + R"("]}})";
}

long ReplyID(const std::string& payload) {
  size_t at = payload.find("\"id\":");
  if (at == std::string::npos) return -1;
  return std::strtol(payload.c_str() + at + 5, nullptr, 10);
}

enum class Kind { Result, Error, Other };

Kind ReplyKind(const std::string& payload) {
  if (payload.find("\"error\":{\"code\":") != std::string::npos &&
      payload.find("\"body\":null") != std::string::npos) {
    return Kind::Error;
  }
  if (payload.find("\"body\":{\"result\":") != std::string::npos ||
      payload.find("\"body\":{}") != std::string::npos) {
    return Kind::Result;
  }
  return Kind::Other;
}

// A data frame reply, skipping the server's pings; none when the wait ends or the peer closed.
std::optional<Frame> NextReply(Peer& peer, milliseconds wait) {
  auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    auto frame = peer.ReadFrame(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (!frame) return std::nullopt;
    if (frame->Opcode == kPing) {
      (void)peer.Send(EncodeFrame(kPong, frame->Payload));
      continue;
    }
    return frame;
  }
  return std::nullopt;
}

// One round trip on a fresh connection: true when a result or error reply with id 1 came back.
bool Probe() {
  auto peer = Open();
  if (!peer) return false;
  if (peer->Send(EncodeFrame(kText, Envelope(1, "Test.echo", "probe")))) return false;
  auto reply = NextReply(*peer, milliseconds(5000));
  return reply && ReplyID(reply->Payload) == 1 && ReplyKind(reply->Payload) != Kind::Other;
}

std::string Ending(Peer& peer, milliseconds wait) {
  Outcome o = peer.ReadToClose(wait);
  std::string text;
  for (const Frame& f : o.Frames) {
    if (f.Opcode == kClose) text = "close " + std::to_string(f.CloseCode());
  }
  if (text.empty()) text = "no close frame";
  return text + (o.Closed ? ", connection closed" : ", connection still open");
}

Clock::time_point Deadline() {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(g.seconds));
}

int Report(bool ok, const std::string& line) {
  std::printf("%s: %s [%s]\n", g.scenario.c_str(), line.c_str(), ok ? "held" : "FAILED");
  return ok ? 0 : 1;
}

int HugeLength() {
  auto peer = Open();
  if (!peer) return Report(false, "no connection");
  (void)peer->Send(EncodeFrame(kBinary, "", true, true, 0, uint64_t{1} << 63) + "0123456789");
  std::string end = Ending(*peer, milliseconds(3000));
  bool probe = Probe();
  return Report(
      end.find("closed") != std::string::npos && end.find("still") == std::string::npos && probe,
      "length field 2^63: " + end + "; a new client is served: " + (probe ? "yes" : "no"));
}

int EndlessFragments() {
  auto peer = Open();
  if (!peer) return Report(false, "no connection");
  (void)peer->Send(EncodeFrame(kText, "{", false));
  long sent = 0;
  auto until = Clock::now() + std::chrono::duration<double>(g.seconds);
  // Looks for the server's answer after every fragment, so that a reset caused by our own later
  // fragments cannot swallow it.
  std::optional<Frame> answer;
  while (Clock::now() < until && !peer->PeerClosed() && !answer) {
    if (peer->Send(EncodeFrame(kContinuation, "a", false))) break;
    ++sent;
    answer = peer->ReadFrame(milliseconds(0));
  }
  std::string end = answer && answer->Opcode == kClose
                        ? "close " + std::to_string(answer->CloseCode())
                        : Ending(*peer, milliseconds(2000));
  return Report(end.find("close 1009") != std::string::npos,
                "1-byte fragments without end: " + std::to_string(sent) + " sent, then " + end);
}

int PingFlood() {
  auto peer = Open();
  if (!peer) return Report(false, "no connection");
  long sent = 0;
  auto until = Clock::now() + std::chrono::duration<double>(g.seconds);
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += EncodeFrame(kPing, "flood");
  int probes = 0;
  int probesOK = 0;
  auto nextProbe = Clock::now();
  while (Clock::now() < until) {
    if (peer->Send(batch)) break;
    sent += 64;
    peer->Drain();
    if (Clock::now() >= nextProbe) {
      ++probes;
      probesOK += Probe() ? 1 : 0;
      nextProbe = Clock::now() + milliseconds(500);
    }
  }
  (void)peer->Send(EncodeFrame(kText, Envelope(99, "Test.echo", "after flood")));
  // Every ping is answered before the request, so the reply waits behind the pongs: keep
  // waiting while pongs still arrive (a slow build drains them slowly), within a hard limit.
  bool answered = false;
  const auto limit = Clock::now() + milliseconds(60000);
  while (!answered && Clock::now() < limit) {
    auto f = peer->ReadFrame(milliseconds(3000));
    if (!f) break;
    answered = f->Opcode == kText && ReplyID(f->Payload) == 99;
  }
  return Report(
      probesOK == probes && answered,
      std::to_string(sent) + " pings in " + std::to_string(g.seconds) +
          " s; other clients served " + std::to_string(probesOK) + "/" + std::to_string(probes) +
          "; the flooder's own request answered afterwards: " + (answered ? "yes" : "no"));
}

int NoRead() {
  auto peer = Open();
  if (!peer) return Report(false, "no connection");
  peer->SetReceiveBuffer(4096);
  long sent = 0;
  auto until = Clock::now() + std::chrono::duration<double>(g.seconds);
  std::string request = EncodeFrame(kText, Envelope(1, g.method, g.param));
  size_t offset = 0;
  while (Clock::now() < until) {
    size_t n = peer->TrySend(std::string_view(request).substr(offset));
    if (n == 0) {
      std::this_thread::sleep_for(milliseconds(20));
      continue;
    }
    offset += n;
    if (offset == request.size()) {
      offset = 0;
      ++sent;
    }
  }
  bool probe = Probe();
  return Report(probe, std::to_string(sent) + " requests sent, no reply read, for " +
                           std::to_string(g.seconds) +
                           " s; another client served meanwhile: " + (probe ? "yes" : "no"));
}

int NoPong() {
  auto peer = Open();
  if (!peer) return Report(false, "no connection");
  int pings = 0;
  auto until = Clock::now() + std::chrono::duration<double>(g.seconds);
  while (Clock::now() < until && !peer->PeerClosed()) {
    auto f = peer->ReadFrame(milliseconds(200));
    if (f && f->Opcode == kPing) ++pings;
  }
  bool open = !peer->PeerClosed();
  // Neither outcome is a failure here: the read timeout decides; the line tells which one held.
  return Report(true, std::to_string(pings) + " pings unanswered in " + std::to_string(g.seconds) +
                          " s; connection " + (open ? "still open" : "closed by the gateway"));
}

int SilentAfterViolation() {
  auto peer = Open();
  if (!peer) return Report(false, "no connection");
  (void)peer->Send(EncodeFrame(3, ""));
  auto f = peer->ReadFrame(milliseconds(3000));
  bool gotClose = f && f->Opcode == kClose;
  // No close answer and no FIN from this peer: the gateway must still let go.
  Outcome o = peer->ReadToClose(
      std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(g.seconds)));
  return Report(gotClose && o.Closed,
                std::string("reserved opcode, then silence: ") +
                    (gotClose ? "close " + std::to_string(f->CloseCode()) : "no close frame") +
                    ", TCP " +
                    (o.Closed ? "closed by the gateway"
                              : "held open for " + std::to_string(g.seconds) + " s"));
}

int PartialHandshake() {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < g.connections; ++i) {
    auto [peer, err] = Peer::Dial(g.host, static_cast<uint16_t>(g.port));
    if (err) break;
    std::string request = UpgradeRequest(g.host, "/ws");
    (void)peer->Send(request.substr(0, request.size() / 2));
    peers.push_back(std::move(peer));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(g.seconds));
  int open = 0;
  for (auto& p : peers) open += p->Drain() ? 1 : 0;
  bool probe = Probe();
  return Report(probe, std::to_string(peers.size()) + " half-sent handshakes held " +
                           std::to_string(g.seconds) + " s: " + std::to_string(open) +
                           " still open; a new client served: " + (probe ? "yes" : "no"));
}

// Opens up to --connections upgraded connections at once, then drops them all.
int ConnectDrop() {
  std::vector<std::unique_ptr<Peer>> peers;
  int refused = 0;
  auto until = Clock::now() + std::chrono::duration<double>(g.seconds);
  for (int i = 0; i < g.connections && Clock::now() < until; ++i) {
    auto p = Open();
    if (p)
      peers.push_back(std::move(p));
    else
      ++refused;
  }
  size_t opened = peers.size();
  peers.clear();
  std::this_thread::sleep_for(milliseconds(500));
  bool probe = Probe();
  return Report(
      probe, std::to_string(opened) + " upgraded connections opened (" + std::to_string(refused) +
                 " failed) and dropped at once; a new client served: " + (probe ? "yes" : "no"));
}

// Holds --connections open connections for --seconds; reports how many got through.
int Connections() {
  std::vector<std::unique_ptr<Peer>> peers;
  int failed = 0;
  Clock::time_point until = Deadline();
  for (int i = 0; i < g.connections && Clock::now() < until; ++i) {
    auto p = Open(milliseconds(200));
    if (p)
      peers.push_back(std::move(p));
    else
      ++failed;
  }
  std::printf("holding %zu connections (%d failed)\n", peers.size(), failed);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(g.seconds));
  size_t held = peers.size();
  peers.clear();
  return Report(true, std::to_string(held) + " held, " + std::to_string(failed) + " not accepted");
}

int DeepJSON() {
  auto peer = Open();
  if (!peer) return Report(false, "no connection");
  // As deep as fits in the 1024-byte message limit, in the identifier and in a parameter.
  std::string deep = std::string(450, '[') + std::string(450, ']');
  std::string id =
      R"({"protocol":"jsonrpc","id":)" + deep + R"(,"body":{"method":"Test.echo","params":["d"]}})";
  (void)peer->Send(EncodeFrame(kText, id));
  auto reply = NextReply(*peer, milliseconds(5000));
  bool echoed = reply && reply->Payload.find(deep) != std::string::npos;
  std::string body = R"({"protocol":"jsonrpc","id":2,"body":{"method":"Test.echo","params":)" +
                     std::string(440, '[') + std::string(440, ']') + "}}";
  (void)peer->Send(EncodeFrame(kText, body));
  auto second = NextReply(*peer, milliseconds(5000));
  bool answered = second && ReplyID(second->Payload) == 2;
  bool probe = Probe();
  return Report(
      echoed && answered && probe,
      std::string("450-deep identifier echoed: ") + (echoed ? "yes" : "no") +
          "; 440-deep params answered: " +
          (answered ? (ReplyKind(second->Payload) == Kind::Error ? "yes (error reply)" : "yes")
                    : "no") +
          "; gateway serves others: " + (probe ? "yes" : "no"));
}

// Well-behaved clients: each sends one request at a time and checks the reply's id and kind.
struct LoadTally {
  std::atomic<long> sent{0}, received{0}, results{0}, errors{0}, other{0}, misordered{0}, lost{0};
  std::mutex mu;
  std::vector<double> latencies;
};

void WellBehaved(LoadTally& t, Clock::time_point until, int index) {
  std::unique_ptr<Peer> peer;
  long id = 0;
  std::vector<double> mine;
  while (Clock::now() < until) {
    if (!peer) {
      peer = Open();
      if (!peer) {
        std::this_thread::sleep_for(milliseconds(50));
        continue;
      }
    }
    ++id;
    auto start = Clock::now();
    std::string param = g.method == "Test.echo" ? g.param + std::to_string(index) : g.param;
    if (peer->Send(EncodeFrame(kText, Envelope(id, g.method, param)))) {
      peer.reset();
      continue;
    }
    ++t.sent;
    auto reply = NextReply(*peer, milliseconds(15000));
    if (!reply) {
      ++t.lost;
      peer.reset();
      continue;
    }
    ++t.received;
    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (ReplyID(reply->Payload) != id) ++t.misordered;
    switch (ReplyKind(reply->Payload)) {
      case Kind::Result:
        ++t.results;
        break;
      case Kind::Error:
        ++t.errors;
        break;
      case Kind::Other:
        ++t.other;
        break;
    }
  }
  std::lock_guard<std::mutex> lock(t.mu);
  t.latencies.insert(t.latencies.end(), mine.begin(), mine.end());
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string LoadLine(LoadTally& t) {
  char line[512];
  std::snprintf(
      line, sizeof line,
      "sent %ld, replies %ld (results %ld, errors %ld, other %ld), lost %ld, out of order %ld; "
      "p50 %.2f ms, p99 %.2f ms",
      t.sent.load(), t.received.load(), t.results.load(), t.errors.load(), t.other.load(),
      t.lost.load(), t.misordered.load(), Percentile(t.latencies, 0.5),
      Percentile(t.latencies, 0.99));
  return line;
}

int Load() {
  LoadTally t;
  Clock::time_point until = Deadline();
  std::vector<std::thread> threads;
  for (int i = 0; i < g.clients; ++i) threads.emplace_back(WellBehaved, std::ref(t), until, i);
  for (auto& th : threads) th.join();
  bool ok =
      t.sent == t.received && t.misordered == 0 && t.other == 0 && t.lost == 0 && t.received > 0;
  return Report(ok, std::to_string(g.clients) + " clients, " + g.method + ": " + LoadLine(t));
}

// Well-behaved clients beside --connections idle ones, about 1 % of them abusive.
int Soak() {
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < g.connections; ++i) {
    auto p = Open();
    if (!p) break;
    idle.push_back(std::move(p));
  }
  size_t abusive = std::max<size_t>(1, idle.size() / 100);
  std::atomic<bool> stop{false};
  // Abusers take turns: ping floods, endless fragments, unread requests, bad frames.
  std::thread abuser([&] {
    std::string pings;
    for (int i = 0; i < 16; ++i) pings += EncodeFrame(kPing, "soak");
    std::string request = EncodeFrame(kText, Envelope(1, "Test.echo", "unread"));
    long round = 0;
    while (!stop) {
      for (size_t i = 0; i < abusive && !stop; ++i) {
        Peer& p = *idle[i];
        switch (i % 4) {
          case 0:
            p.TrySend(pings);
            p.Drain();
            break;
          case 1:
            p.TrySend(round == 0 ? EncodeFrame(kText, "{", false)
                                 : EncodeFrame(kContinuation, "a", false));
            break;
          case 2:
            p.TrySend(request);
            break;
          default:
            if (round % 50 == 0) {
              auto fresh = Open();
              if (fresh) {
                fresh->TrySend(EncodeFrame(5, ""));
                idle[i] = std::move(fresh);
              }
            }
        }
      }
      ++round;
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  LoadTally t;
  Clock::time_point until = Deadline();
  std::vector<std::thread> threads;
  for (int i = 0; i < g.clients; ++i) threads.emplace_back(WellBehaved, std::ref(t), until, i);
  for (auto& th : threads) th.join();
  stop = true;
  abuser.join();
  size_t held = idle.size();
  idle.clear();
  bool ok =
      t.sent == t.received && t.misordered == 0 && t.other == 0 && t.lost == 0 && t.received > 0;
  return Report(ok, std::to_string(held) + " connections, " + std::to_string(abusive) +
                        " abusive, " + std::to_string(g.clients) + " well-behaved: " + LoadLine(t));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--host")
      g.host = value;
    else if (name == "--port")
      g.port = std::atoi(value.c_str());
    else if (name == "--scenario")
      g.scenario = value;
    else if (name == "--seconds")
      g.seconds = std::atof(value.c_str());
    else if (name == "--clients")
      g.clients = std::atoi(value.c_str());
    else if (name == "--connections")
      g.connections = std::atoi(value.c_str());
    else if (name == "--method")
      g.method = value;
    else if (name == "--param")
      g.param = value;
    else {
      std::fprintf(stderr, "unknown flag %s\n", name.c_str());
      return 2;
    }
  }
  const std::pair<const char*, int (*)()> scenarios[] = {
      {"huge-length", HugeLength},
      {"endless-fragments", EndlessFragments},
      {"ping-flood", PingFlood},
      {"no-read", NoRead},
      {"no-pong", NoPong},
      {"silent-after-violation", SilentAfterViolation},
      {"partial-handshake", PartialHandshake},
      {"connect-drop", ConnectDrop},
      {"connections", Connections},
      {"deep-json", DeepJSON},
      {"load", Load},
      {"soak", Soak},
  };
  for (const auto& [name, run] : scenarios) {
    if (g.scenario == name && g.port > 0) return run();
  }
  std::fprintf(stderr, "usage: ws_abuse --port N --scenario NAME\n");
  return 2;
}
