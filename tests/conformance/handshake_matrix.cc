// The handshake battery: every condition of the opening handshake, the exact answers, long request
// heads, bytes sent ahead of the answer, extension and subprotocol offers, and an origin matrix.
// Prints passed/run per group and the figure for refused origins. Exits 1 when a case failed.
//   handshake_matrix --host 127.0.0.1 --port N [--path /ws] [--verbose]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/conformance/wire.h"

namespace {

using conformance::Headers;
using conformance::HeadHeader;
using conformance::HeadStatus;
using conformance::milliseconds;
using conformance::Peer;

// The index is the condition number a case expects in a 503 answer, so slot 0 stays empty and the
// order must match the numbers used below. The body is compared byte for byte with these texts,
// including the backtick and the single quote around Sec-Websocket-Key in entry 6.
const std::string kReasons[] = {
    "",
    "websocket: not a websocket handshake: request method is not GET",
    "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header",
    "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header",
    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
    "websocket: 'Origin' header value not allowed",
    "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank",
};

// What came back for one request.
struct Answer {
  std::string head;
  // Filled only for a 503 to a request whose method is not HEAD.
  std::string body;
  // Raw bytes when no head came (a connection closed at once).
  std::string raw;
  bool closed = false;
  // Borrowed from RunCase, which owns the connection, so a check may send and read through it but
  // must not keep it after returning.
  Peer* peer = nullptr;
};

struct Case {
  std::string group;
  std::string name;
  std::string request;
  // 101, a status, or 0 for "the connection closes with nothing written".
  int status = 101;
  // For 503: the number of the failed condition.
  int condition = 0;
  // More checks on the answer; returns what differed.
  std::function<std::string(Answer&)> check;
};

// The defaults form a complete, valid upgrade without an Origin header, so each case names just
// the fields it changes. An empty value drops that field from the request.
std::string Request(const std::string& host, const Headers& headers = {},
                    const std::string& path = "/ws") {
  return conformance::UpgradeRequest(host, path, headers);
}

// Swaps everything before the first space of the request line, so "GET /ws HTTP/1.1" with "POST"
// becomes "POST /ws HTTP/1.1" and the headers stay as they were.
std::string WithMethod(std::string request, const std::string& method) {
  return method + request.substr(request.find(' '));
}

// Waits up to three seconds for as many bytes as Content-Length announces. Without that header the
// wanted length is 0 and the result is empty, which the caller then reports as a differing body.
std::string Body(const std::string& head, Peer& peer) {
  auto length = HeadHeader(head, "Content-Length");
  size_t want = length ? std::strtoul(length->c_str(), nullptr, 10) : 0;
  auto deadline = conformance::Clock::now() + milliseconds(3000);
  while (peer.Pending().size() < want && conformance::Clock::now() < deadline) {
    auto frame = peer.ReadFrame(milliseconds(50));  // only to pull bytes in
    (void)frame;
    if (peer.PeerClosed()) break;
  }
  // When the connection closed or the time ran out early, this is whatever part arrived, so the
  // mismatch message shows the truncated text.
  return peer.Pending().substr(0, want);
}

// Returns an empty string for a pass and otherwise the first difference found. Checks run from
// coarse to fine: connection, status, body, fixed headers, the exact 101 head, then the case's own
// check, which can therefore rely on the status being right.
std::string RunCase(const Case& c, const std::string& host, uint16_t port) {
  auto [peer, err] = Peer::Dial(host, port);
  if (err) return err.Text();
  if (errors::Error sent = peer->Send(c.request)) return sent.Text();
  Answer a;
  a.peer = peer.get();
  a.head = peer->ReadHead(milliseconds(3000));
  int status = HeadStatus(a.head);
  // Silence and a timeout both leave the head empty, so the close itself has to be observed before
  // the case may pass.
  if (c.status == 0) {
    if (!a.head.empty()) return "got an answer: " + a.head.substr(0, a.head.find('\r'));
    auto rest = peer->ReadToClose(milliseconds(3000));
    if (!rest.Closed) return "connection left open";
    if (!peer->Pending().empty()) return "bytes written";
    return {};
  }
  if (status != c.status) {
    return "status " + std::to_string(status) + ", want " + std::to_string(c.status) +
           (a.head.empty() ? "" : " (" + a.head.substr(0, a.head.find('\r')) + ")");
  }
  // A HEAD answer has no body.
  if (status == 503 && c.request.rfind("HEAD ", 0) != 0) {
    a.body = Body(a.head, *peer);
    // For condition 1 the whole body is "Websocket Error: websocket: not a websocket handshake:
    // request method is not GET" plus a newline.
    std::string want = "Websocket Error: " + kReasons[c.condition] + "\n";
    if (a.body != want) return "body \"" + a.body + "\", want \"" + want + "\"";
  }
  if (status == 503) {
    if (HeadHeader(a.head, "Content-Type") != "text/plain; charset=utf-8") return "Content-Type";
    if (HeadHeader(a.head, "X-Content-Type-Options") != "nosniff") return "X-Content-Type-Options";
  }
  if (status == 101) {
    // Exactly the status line and the three headers.
    std::string want =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    if (a.head != want) return "101 answer differs: " + a.head;
  }
  if (c.check) return c.check(a);
  return {};
}

// After a 101: a masked ping comes back as a pong, so the connection really is a WebSocket.
std::string AnswersPing(Answer& a) {
  (void)a.peer->Send(conformance::EncodeFrame(conformance::kPing, "alive"));
  auto frame = a.peer->ReadFrame(milliseconds(3000));
  // A pong has to carry the payload of the ping it answers, so the opcode alone is not enough.
  if (!frame || frame->Opcode != conformance::kPong || frame->Payload != "alive") return "no pong";
  return {};
}

// The host argument goes into the Host header of each request here. It does not choose where
// RunCase connects.
std::vector<Case> BuildCases(const std::string& host) {
  std::vector<Case> out;
  // Cases that leave out the condition and the check still have their 101 head compared in full by
  // RunCase.
  auto add = [&](std::string group, std::string name, std::string request, int status,
                 int condition = 0, std::function<std::string(Answer&)> check = {}) {
    out.push_back({std::move(group), std::move(name), std::move(request), status, condition,
                   std::move(check)});
  };
  const std::string g1 = "conditions";
  add(g1, "plain upgrade", Request(host), 101, 0, AnswersPing);
  // Lowercase "get" belongs in this list because HTTP methods are case-sensitive, so it must fail
  // like POST does.
  for (const char* method : {"POST", "HEAD", "PUT", "get", "OPTIONS"}) {
    add(g1, std::string("method ") + method, WithMethod(Request(host), method), 503, 1);
  }
  add(g1, "no Connection", Request(host, {{"Connection", ""}}), 503, 2);
  add(g1, "Connection keep-alive only", Request(host, {{"Connection", "keep-alive"}}), 503, 2);
  // The token has to match as a whole: "upgradex" merely starts with the right word and is
  // refused.
  add(g1, "Connection upgradex", Request(host, {{"Connection", "upgradex"}}), 503, 2);
  add(g1, "Connection keep-alive, Upgrade", Request(host, {{"Connection", "keep-alive, Upgrade"}}),
      101);
  add(g1, "Connection UPGRADE with tabs",
      Request(host, {{"Connection", "\tkeep-alive\t,\tUPGRADE"}}), 101);
  add(g1, "upgrade in a second Connection header",
      Request(host, {{"Connection", "keep-alive"}, {"connection", "upgrade"}}), 101);
  add(g1, "no Upgrade", Request(host, {{"Upgrade", ""}}), 503, 3);
  add(g1, "Upgrade h2c", Request(host, {{"Upgrade", "h2c"}}), 503, 3);
  add(g1, "Upgrade WebSocket in a list", Request(host, {{"Upgrade", "h2c, WebSocket"}}), 101);
  add(g1, "no version", Request(host, {{"Sec-WebSocket-Version", ""}}), 503, 4);
  add(g1, "version 8", Request(host, {{"Sec-WebSocket-Version", "8"}}), 503, 4);
  add(g1, "version 13 in a list", Request(host, {{"Sec-WebSocket-Version", "8, 13"}}), 101);
  add(g1, "no key", Request(host, {{"Sec-WebSocket-Key", ""}}), 503, 6);
  {
    std::string blank = Request(host, {{"Sec-WebSocket-Key", ""}});
    // UpgradeRequest leaves out fields with an empty value, so a header that is present but blank
    // has to be spliced in by hand. The request ends in two line breaks, and size minus 2 is the
    // spot just before the last one, where another header line still belongs to the head.
    blank.insert(blank.size() - 2, "Sec-WebSocket-Key: \r\n");
    add(g1, "blank key", blank, 503, 6);
  }
  // The order cases break two conditions at once and expect the number of the one that must be
  // reported first. Here both 1 and 2 fail and the answer has to name 1.
  add(g1, "order: method before Connection",
      WithMethod(Request(host, {{"Connection", ""}}), "POST"), 503, 1);
  add(g1, "order: Upgrade before origin",
      Request(host, {{"Upgrade", ""}, {"Origin", "http://evil.test"}}), 503, 3);
  add(g1, "order: origin before key",
      Request(host, {{"Sec-WebSocket-Key", ""}, {"Origin", "http://evil.test"}}), 503, 5);
  add(g1, "another path", Request(host, {}, "/other"), 404);
  add(g1, "path with a query", Request(host, {}, "/ws?x=1"), 101);

  const std::string g2 = "heads";
  add(g2, "8 KiB header value", Request(host, {{"X-Padding", std::string(8192, 'p')}}), 101, 0,
      AnswersPing);
  {
    // Tests the number of fields rather than the size of one: lines are 72 to 74 bytes long,
    // depending on the digits in the name.
    Headers many;
    for (int i = 0; i < 1000; ++i)
      many.emplace_back("X-Many-" + std::to_string(i), std::string(60, 'm'));
    add(g2, "1000 header fields (64 KiB)", Request(host, many), 101, 0, AnswersPing);
  }
  // The value alone is 1,048,592 bytes, 16 more than 1 MiB, so the head is over the limit whatever
  // the other fields add.
  add(g2, "head over 1 MiB", Request(host, {{"X-Padding", std::string((1 << 20) + 16, 'p')}}), 431);
  // A client must wait for the 101 before it sends frames. Status 0 demands that the server closes
  // without writing even a status line, although the request by itself is valid.
  add(g2, "frame sent with the request",
      Request(host) + conformance::EncodeFrame(conformance::kText, "early"), 0);
  add(g2, "second request sent with the first", Request(host) + Request(host), 0);

  const std::string g3 = "offers";
  add(g3, "compression offered",
      Request(host, {{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}}),
      101, 0, [](Answer& a) -> std::string {
        // Not negotiated, so a compressed frame is a framing violation.
        (void)a.peer->Send(conformance::EncodeFrame(conformance::kText, "x", true, true, 4));
        auto frame = a.peer->ReadFrame(milliseconds(3000));
        // 1002 is the protocol error code of RFC 6455. An echo of the message would mean the
        // reserved bit had been ignored.
        if (!frame || frame->Opcode != conformance::kClose || frame->CloseCode() != 1002) {
          return "RSV1 frame not refused with 1002";
        }
        return {};
      });
  add(g3, "subprotocols offered", Request(host, {{"Sec-WebSocket-Protocol", "chat, superchat"}}),
      101, 0, AnswersPing);
  add(g3, "both offered",
      Request(host, {{"Sec-WebSocket-Protocol", "jsonrpc"},
                     {"Sec-WebSocket-Extensions", "permessage-deflate"}}),
      101);
  return out;
}

// An empty list sends no Origin header, while a list holding one empty string sends the header
// with a blank value. The table expects the first to be accepted and the second refused.
struct OriginCase {
  std::string host;
  std::vector<std::string> origins;
  bool accepted;
};

// The accepted rows show that scheme, path and query do not count. The refused rows show that the
// host must equal the Host header exactly, including letter case and an explicit port: ":80" on an
// http origin is not dropped. With two Origin headers the first decides, so the same pair passes
// in one order and fails in the other.
std::vector<Case> OriginCases() {
  const std::vector<OriginCase> table = {
      {"example.com", {}, true},
      {"example.com", {"http://example.com"}, true},
      {"example.com", {"https://example.com"}, true},
      {"example.com", {"ws://example.com"}, true},
      {"example.com", {"http://example.com/some/path?q=1"}, true},
      {"example.com:8080", {"http://example.com:8080"}, true},
      {"Example.COM", {"http://Example.COM"}, true},
      {"127.0.0.1:8080", {"http://127.0.0.1:8080"}, true},
      {"[::1]:8080", {"http://[::1]:8080"}, true},
      {"example.com", {"http://example.com", "http://evil.test"}, true},

      {"example.com", {"http://evil.test"}, false},
      {"example.com", {"null"}, false},
      {"example.com", {""}, false},
      {"example.com", {"http://EXAMPLE.com"}, false},
      {"example.com", {"http://example.com:80"}, false},
      {"example.com", {"https://example.com:443"}, false},
      {"example.com:8080", {"http://example.com"}, false},
      {"example.com:8080", {"http://example.com:8081"}, false},
      {"example.com", {"http://example.com.evil.test"}, false},
      {"example.com", {"http://evil.example.com"}, false},
      {"example.com", {"http://notexample.com"}, false},
      {"example.com", {"http://example.co"}, false},
      {"example.com", {"http://example.com@evil.test"}, false},
      {"example.com", {"http://evil.test/example.com"}, false},
      {"example.com", {"http://evil.test?example.com"}, false},
      {"example.com", {"http://evil.test#example.com"}, false},
      {"example.com", {"example.com"}, false},
      {"example.com", {"//evil.test"}, false},
      {"example.com", {"http://exa%mple.com"}, false},
      {"example.com", {"http://[::1]"}, false},
      {"127.0.0.1:8080", {"http://localhost:8080"}, false},
      {"example.com", {"http://evil.test", "http://example.com"}, false},
  };
  std::vector<Case> out;
  for (const OriginCase& o : table) {
    Headers headers;
    std::string label = "Host " + o.host + ", Origin";
    if (o.origins.empty()) label += " absent";
    for (const std::string& origin : o.origins) {
      // A truly empty value would make UpgradeRequest drop the header and turn this into the
      // absent case, so a single space stands in for it. Origin is not among the standard fields
      // there, so several origins go out as several headers.
      headers.emplace_back("Origin", origin.empty() ? std::string(" ") : origin);
      label += " \"" + origin + "\"";
    }
    Case c;
    c.group = o.accepted ? "origin accepted" : "origin refused";
    c.name = label;
    // The table's host ends up only in the Host header, and the connection still goes to the
    // server given on the command line.
    c.request = Request(o.host, headers);
    c.status = o.accepted ? 101 : 503;
    c.condition = o.accepted ? 0 : 5;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--verbose") {
      verbose = true;
    } else if (name == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (name == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: handshake_matrix --port N [--host H] [--verbose]\n");
      return 2;
    }
  }
  if (port <= 0) return 2;
  std::string hostHeader = host + ":" + std::to_string(port);
  std::vector<Case> cases = BuildCases(hostHeader);
  for (Case& c : OriginCases()) cases.push_back(std::move(c));

  // The map sorts by name, so this list keeps the groups in the order they first ran for the
  // printout.
  std::vector<std::string> order;
  std::map<std::string, std::pair<int, int>> groups;
  int failed = 0;
  int refused = 0;
  // Counts refused origins that got a 101, apart from the failures: a refusal with the wrong body
  // fails its case but does not count here.
  int refusedUpgrades = 0;
  for (const Case& c : cases) {
    if (!groups.count(c.group)) order.push_back(c.group);
    auto& [passed, run] = groups[c.group];
    ++run;
    std::string diff = RunCase(c, host, static_cast<uint16_t>(port));
    if (c.group == "origin refused") {
      ++refused;
      // Relies on the wording of RunCase's status mismatch, for example "status 101, want 503".
      // Changing that message would leave this count at zero.
      if (diff.rfind("status 101", 0) == 0) ++refusedUpgrades;
    }
    if (diff.empty()) {
      ++passed;
      if (verbose) std::printf("  ok    %s: %s\n", c.group.c_str(), c.name.c_str());
    } else {
      ++failed;
      std::printf("  FAIL  %s: %s: %s\n", c.group.c_str(), c.name.c_str(), diff.c_str());
    }
  }
  std::printf("handshake\n");
  int total = 0;
  int totalPassed = 0;
  for (const auto& g : order) {
    std::printf("  %-18s %d/%d\n", g.c_str(), groups[g].first, groups[g].second);
    totalPassed += groups[g].first;
    total += groups[g].second;
  }
  std::printf("  %-18s %d/%d\n", "total", totalPassed, total);
  std::printf("  %d upgrades for a refused origin out of %d\n", refusedUpgrades, refused);
  // 1 means at least one case failed, while 2 is returned earlier for bad arguments.
  return failed == 0 ? 0 : 1;
}
