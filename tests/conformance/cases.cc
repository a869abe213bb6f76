/*
 * Builds a table of WebSocket conformance cases and runs one case at a time against a live server.
 * BuildCases passes a single Builder through the group functions, which append Case values holding
 * the bytes to send, the frames expected back and the close code that must end the connection.
 * RunCase dials, upgrades, sends the steps, collects frames up to the server's close and compares
 * them in order. The echo and gateway profiles share the same groups; Builder hides most of the
 * difference by wrapping content and choosing the reply to expect.
 */
#include "tests/conformance/cases.h"

#include <algorithm>
#include <utility>

namespace conformance {
namespace {

// Counts the whole message payload, envelope included, because Framing compares it with
// Message::Size.
constexpr size_t kGatewayLimit = 1024;

// A data message as the profile sends it: the content alone for the echo server, inside an
// envelope for the gateway. Split offsets refer to the content.
class Builder {
 public:
  explicit Builder(Profile profile) : profile_(profile) {}

  // Bytes is what goes on the wire, frame headers included. Size is the payload before framing,
  // summed over all fragments, so it is the number to hold against a read limit.
  struct Message {
    std::string Bytes;
    Expected Reply;
    size_t Size = 0;
  };

  // With no splits the payload becomes one final frame. Otherwise each split offset ends a
  // fragment, and between[i] holds ready-encoded frames to insert after fragment i. Splits must be
  // ascending and lie within the content, since neighbouring offsets are subtracted to get
  // fragment lengths.
  Message Data(uint8_t opcode, const std::string& content, std::vector<size_t> splits = {},
               const std::vector<std::string>& between = {}) {
    std::string prefix;
    std::string suffix;
    Expected reply{opcode, content, false};
    if (profile_ == Profile::Gateway) {
      // The id is fresh for each message, so a reply can be tied to its request. The expected text
      // ends in a comma, which keeps "id":1, from matching inside "id":10,. The gateway's reply is
      // expected as text even when the request was binary.
      std::string id = std::to_string(++nextID_);
      prefix =
          R"({"protocol":"jsonrpc","id":)" + id + R"(,"body":{"method":"Test.echo","params":[")";
      suffix = R"("]}})";
      reply = Expected{kText, R"("id":)" + id + ",", true};
    }
    std::string payload = prefix + content + suffix;
    // Content offsets become payload offsets, so the envelope's head travels in the first fragment
    // and its tail in the last.
    for (size_t& s : splits) s += prefix.size();
    // The payload's end is added as the last split unless the caller already gave it. For the echo
    // profile, "fragment1fragment2" with {9} becomes {9, 18}: two frames of nine bytes.
    if (!splits.empty() && splits.back() != payload.size()) splits.push_back(payload.size());
    Message m{"", reply, payload.size()};
    if (splits.empty()) {
      m.Bytes = EncodeFrame(opcode, payload);
      return m;
    }
    size_t from = 0;
    for (size_t i = 0; i < splits.size(); ++i) {
      bool last = i + 1 == splits.size();
      // Only the first fragment carries the message opcode; later ones are continuations, and only
      // the last has FIN set.
      m.Bytes += EncodeFrame(i == 0 ? opcode : static_cast<uint8_t>(kContinuation),
                             std::string_view(payload).substr(from, splits[i] - from), last);
      // Nothing is inserted after the last fragment, so surplus entries in between are dropped.
      if (!last && i < between.size()) m.Bytes += between[i];
      from = splits[i];
    }
    return m;
  }

  // A message of exactly `size` payload bytes (envelope included for the gateway).
  Message Sized(uint8_t opcode, size_t size, std::vector<size_t> splits = {}) {
    // The overhead is measured by building an empty message. Its length depends on how many digits
    // the id has, so the id is handed back afterwards and the real message uses the same one. With
    // a one-digit id the envelope takes 73 bytes, so size 125 leaves 52 bytes of content.
    size_t overhead = profile_ == Profile::Gateway ? Data(opcode, "").Size : 0;
    if (profile_ == Profile::Gateway) --nextID_;
    // The min stops the unsigned subtraction from wrapping. A size below the overhead gives empty
    // content and a message larger than asked for.
    return Data(opcode, std::string(size - std::min(size, overhead), 'x'), std::move(splits));
  }

  bool Gateway() const { return profile_ == Profile::Gateway; }

 private:
  Profile profile_;
  int nextID_ = 0;
};

std::string Close(uint16_t code, std::string_view reason = {}) {
  return EncodeFrame(kClose, ClosePayload(code, reason));
}

// A case that ends with the peer's own clean close: the server echoes 1000.
Case Clean(std::string group, std::string name, std::vector<Step> send,
           std::vector<Expected> frames) {
  // Chop 0 sends the step in one call. The close goes last, so the expected frames must all arrive
  // before the server's answering close.
  send.push_back({Close(1000), 0});
  return Case{std::move(group), std::move(name), std::move(send), std::move(frames), {1000}};
}

// The frames listed here must arrive before the failure. Code 0 means no close frame is expected:
// RunCase then wants the connection to end after the listed frames alone.
Case Fails(std::string group, std::string name, std::vector<Step> send, int code,
           std::vector<Expected> frames = {}) {
  return Case{std::move(group), std::move(name), std::move(send), std::move(frames), {code}};
}

void Framing(Builder& b, std::vector<Case>& out, size_t readLimit) {
  const char* g = "framing";
  // These sizes straddle the changes in length encoding: up to 125 fits in the second header byte,
  // 126 to 65535 takes the 16-bit form, and 65536 needs the 64-bit form.
  for (size_t size : {0, 125, 126, 127, 128, 65535, 65536}) {
    for (uint8_t op : {kText, kBinary}) {
      for (bool chopped : {false, true}) {
        std::string name = std::string(op == kText ? "text " : "binary ") + std::to_string(size) +
                           (chopped ? " chopped" : " whole");
        // Small messages go out byte by byte, so even the header arrives in pieces. Larger ones
        // use 4093-byte pieces, which keeps the number of writes low.
        size_t chop = chopped ? (size <= 128 ? 1 : 4093) : 0;
        if (b.Gateway() && size == 0) {
          // No envelope at all: the connection ends without a reply.
          out.push_back(Fails(g, name, {{EncodeFrame(op, ""), chop}}, 0));
          continue;
        }
        auto m = b.Sized(op, size);
        // With the gateway's limit of 1024, sizes 65535 and 65536 land here and must be refused
        // with 1009; the echo limit of 1048576 lets every size in the loop through.
        if (m.Size > readLimit) {
          out.push_back(Fails(g, name, {{m.Bytes, chop}}, 1009));
        } else {
          out.push_back(Clean(g, name, {{m.Bytes, chop}}, {m.Reply}));
        }
      }
    }
  }
  auto atLimit = b.Sized(kText, readLimit);
  out.push_back(
      Clean(g, "message of exactly the read limit", {{atLimit.Bytes, 65536}}, {atLimit.Reply}));
  auto over = b.Sized(kText, readLimit + 1);
  out.push_back(Fails(g, "message one byte over the read limit", {{over.Bytes, 65536}}, 1009));
  // Each fragment is below the limit by itself, so the server passes this only by adding up the
  // fragments. For the echo profile they are 524288 and 524289 bytes against a limit of 1048576.
  auto overFragments = b.Sized(kText, readLimit + 1, {readLimit / 2});
  out.push_back(Fails(g, "fragments adding up to one byte over the read limit",
                      {{overFragments.Bytes, 65536}}, 1009));

  // Both frames arrive in one write, so bytes left over after the first message must be kept and
  // parsed as the second.
  auto first = b.Data(kText, "first");
  auto second = b.Data(kBinary, "second");
  out.push_back(Clean(g, "two messages in one write", {{first.Bytes + second.Bytes, 0}},
                      {first.Reply, second.Reply}));
  out.push_back(
      Fails(g, "unmasked client frame", {{EncodeFrame(kText, "hello", true, false), 0}}, 1002));
  // Length 5 written in the 16-bit form, with a zero mask key.
  out.push_back(Fails(g, "non-minimal 16-bit length",
                      {{std::string("\x81\xFE\x00\x05\x00\x00\x00\x00hello", 13), 0}}, 1002));
}

void Pings(Builder& b, std::vector<Case>& out) {
  const char* g = "pings";
  std::string binary125;
  // The values run from 0 to 248, so the payload has a NUL byte and bytes above 0x7F. A pong built
  // through C strings or checked as UTF-8 would not match.
  for (int i = 0; i < 125; ++i) binary125 += static_cast<char>(i * 2);
  struct {
    const char* name;
    std::string payload;
    size_t chop;
  } echoes[] = {
      {"empty ping", "", 0},
      {"ping with text", "Hello, World!", 0},
      {"ping of 125 binary bytes", binary125, 0},
      {"ping chopped to single bytes", "chopped ping", 1},
  };
  for (const auto& e : echoes) {
    out.push_back(
        Clean(g, e.name, {{EncodeFrame(kPing, e.payload), e.chop}}, {{kPong, e.payload, false}}));
  }
  // Control frames may carry at most 125 bytes, so this is the first length to be refused; the
  // 125-byte ping above is the largest allowed.
  out.push_back(
      Fails(g, "ping of 126 bytes", {{EncodeFrame(kPing, std::string(126, 'p')), 0}}, 1002));
  // The expected list is empty: a pong nobody asked for must be neither answered nor treated as an
  // error.
  out.push_back(Clean(g, "unsolicited pong", {{EncodeFrame(kPong, "unsolicited"), 0}}, {}));

  // Every ping has its own payload, so a pong that is lost, merged or out of order shows up as a
  // mismatch. The message reply comes last because its frame follows all the pings.
  for (int count : {10, 1000}) {
    std::string pings;
    std::vector<Expected> pongs;
    for (int i = 0; i < count; ++i) {
      pings += EncodeFrame(kPing, "ping " + std::to_string(i));
      pongs.push_back({kPong, "ping " + std::to_string(i), false});
    }
    auto m = b.Data(kText, "after pings");
    pongs.push_back(m.Reply);
    out.push_back(
        Clean(g, std::to_string(count) + " pings then a message", {{pings + m.Bytes, 0}}, pongs));
  }
}

void ReservedBits(Builder& b, std::vector<Case>& out) {
  const char* g = "reserved bits";
  // The three reserved bits are taken as one number, so 1 to 7 covers each non-zero combination.
  for (uint8_t rsv = 1; rsv <= 7; ++rsv) {
    out.push_back(Fails(g, "text with RSV " + std::to_string(rsv),
                        {{EncodeFrame(kText, "rsv", true, true, rsv), 0}}, 1002));
  }
  out.push_back(Fails(g, "ping with RSV 1", {{EncodeFrame(kPing, "", true, true, 1), 0}}, 1002));
  out.push_back(Fails(g, "close with RSV 4",
                      {{EncodeFrame(kClose, ClosePayload(1000), true, true, 4), 0}}, 1002));
  // The good message must still be answered, and the ping behind the bad frame must not be: a pong
  // would stand where the 1002 close is expected.
  auto m = b.Data(kText, "before");
  out.push_back(
      Fails(g, "valid message, then RSV 2, then ping",
            {{m.Bytes, 0}, {EncodeFrame(kText, "rsv", true, true, 2) + EncodeFrame(kPing, ""), 0}},
            1002, {m.Reply}));
}

void ReservedOpcodes(Builder& b, std::vector<Case>& out) {
  const char* g = "reserved opcodes";
  // These are all the four-bit opcodes that the protocol leaves undefined: 3 to 7 for data and 11
  // to 15 for control.
  for (uint8_t op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    out.push_back(Fails(g, "opcode " + std::to_string(op), {{EncodeFrame(op, ""), 0}}, 1002));
  }
  auto m = b.Data(kText, "before");
  out.push_back(Fails(g, "valid message, then opcode 5 with payload",
                      {{m.Bytes + EncodeFrame(5, "reserved"), 0}}, 1002, {m.Reply}));
}

void Fragmentation(Builder& b, std::vector<Case>& out) {
  const char* g = "fragmentation";
  auto two = b.Data(kText, "fragment1fragment2", {9});
  out.push_back(Clean(g, "text in two fragments", {{two.Bytes, 0}}, {two.Reply}));
  auto bin = b.Data(kBinary, "binary in three", {3, 9});
  out.push_back(Clean(g, "binary in three fragments", {{bin.Bytes, 0}}, {bin.Reply}));
  // Offsets 1 to 19 cut the 20-byte text into 20 fragments of one byte each. In the gateway
  // profile the first and last fragments also carry the envelope.
  std::vector<size_t> each;
  for (size_t i = 1; i < 20; ++i) each.push_back(i);
  auto bytes = b.Data(kText, "twenty single bytes!", each);
  out.push_back(Clean(g, "text in single-byte fragments", {{bytes.Bytes, 0}}, {bytes.Reply}));
  auto chopped = b.Data(kText, "fragments chopped", {5, 10});
  out.push_back(
      Clean(g, "fragments chopped to single bytes", {{chopped.Bytes, 1}}, {chopped.Reply}));

  // A ping may come between fragments and is answered at once, so its pong is expected before the
  // reply to the message, which is complete only later.
  auto withPing = b.Data(kText, "fragment1fragment2", {9}, {EncodeFrame(kPing, "between")});
  out.push_back(Clean(g, "ping between fragments", {{withPing.Bytes, 0}},
                      {{kPong, "between", false}, withPing.Reply}));
  auto manyPings =
      b.Data(kText, "a-b-c-d", {2, 4, 6},
             {EncodeFrame(kPing, "1"), EncodeFrame(kPing, "2"), EncodeFrame(kPing, "3")});
  out.push_back(
      Clean(g, "ping between every fragment, chopped", {{manyPings.Bytes, 1}},
            {{kPong, "1", false}, {kPong, "2", false}, {kPong, "3", false}, manyPings.Reply}));
  auto withPong = b.Data(kText, "fragment1fragment2", {9}, {EncodeFrame(kPong, "unasked")});
  out.push_back(Clean(g, "pong between fragments", {{withPong.Bytes, 0}}, {withPong.Reply}));

  // An empty gateway message would lack its envelope, so this case is for the echo server only.
  // Three empty fragments must come back as one empty text message.
  if (!b.Gateway()) {
    std::string empties = EncodeFrame(kText, "", false) + EncodeFrame(kContinuation, "", false) +
                          EncodeFrame(kContinuation, "");
    out.push_back(Clean(g, "empty fragments", {{empties, 0}}, {{kText, "", false}}));
  }

  // Both forms are tried, since a continuation needs an open message whether or not it has FIN
  // set.
  out.push_back(Fails(g, "continuation without start",
                      {{EncodeFrame(kContinuation, "orphan", false), 0}}, 1002));
  out.push_back(Fails(g, "final continuation without start",
                      {{EncodeFrame(kContinuation, "orphan"), 0}}, 1002));
  out.push_back(Fails(g, "fragmented ping",
                      {{EncodeFrame(kPing, "frag", false) + EncodeFrame(kContinuation, "ment"), 0}},
                      1002));
  out.push_back(Fails(g, "fragmented pong",
                      {{EncodeFrame(kPong, "frag", false) + EncodeFrame(kContinuation, "ment"), 0}},
                      1002));
  out.push_back(
      Fails(g, "fragmented close",
            {{EncodeFrame(kClose, ClosePayload(1000), false) + EncodeFrame(kContinuation, ""), 0}},
            1002));
  out.push_back(Fails(g, "new text start inside a fragmented text",
                      {{EncodeFrame(kText, "first", false) + EncodeFrame(kText, "second"), 0}},
                      1002));
  out.push_back(Fails(g, "binary frame inside a fragmented text",
                      {{EncodeFrame(kText, "first", false) + EncodeFrame(kBinary, "second"), 0}},
                      1002));
  // A close is valid in the middle of a fragmented message. The unfinished text gets no reply and
  // the code is echoed as usual.
  out.push_back(Case{g,
                     "close between fragments",
                     {{EncodeFrame(kText, "unfinished", false) + Close(1000), 0}},
                     {},
                     {1000}});
}

void Utf8(Builder& b, std::vector<Case>& out) {
  const char* g = "utf-8";
  struct Text {
    const char* name;
    std::string bytes;
  };
  const Text valid[] = {
      {"latin", "Hello-\xC2\xB5@\xC3\x9F\xC3\xB6\xC3\xA4\xC3\xBC\xC3\xA0\xC3\xA1-UTF-8!!"},
      {"greek", "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5"},
      {"four-byte", "\xF0\x9F\x98\x80 \xF0\x90\x80\x80"},
      {"U+D7FF and U+E000", "\xED\x9F\xBF\xEE\x80\x80"},
      {"U+FFFF", "\xEF\xBF\xBF"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
  };
  // Each text is sent whole and then cut at every byte, so multi-byte characters span fragments.
  // Validation must carry its state over from one fragment to the next instead of judging each
  // alone.
  for (const Text& t : valid) {
    auto whole = b.Data(kText, t.bytes);
    out.push_back(Clean(g, std::string("valid ") + t.name, {{whole.Bytes, 0}}, {whole.Reply}));
    std::vector<size_t> each;
    for (size_t i = 1; i < t.bytes.size(); ++i) each.push_back(i);
    auto split = b.Data(kText, t.bytes, each);
    out.push_back(Clean(g, std::string("valid ") + t.name + " split at every byte",
                        {{split.Bytes, 0}}, {split.Reply}));
  }
  // The last text is written as two literals because the "e" of "edited" is a hex digit and would
  // otherwise be read as part of the \x80 escape.
  const Text invalid[] = {
      {"0xFF", "ab\xFF"},
      {"lone continuation byte", "ab\x80"},
      {"overlong slash (2 bytes)", "\xC0\xAF"},
      {"overlong slash (3 bytes)", "\xE0\x80\xAF"},
      {"surrogate U+D800", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"five-byte form", "\xF8\x88\x80\x80\x80"},
      {"sequence cut at the end", "\xCE\xBA\xCE"},
      {"valid text then surrogate",
       "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5\xED\xA0\x80"
       "edited"},
  };
  for (const Text& t : invalid) {
    auto whole = b.Data(kText, t.bytes);
    out.push_back(Fails(g, std::string("invalid: ") + t.name, {{whole.Bytes, 0}}, 1007));
  }
  // Offset 7 falls just after the two-byte character, so the first fragment is valid by itself and
  // the fault lies wholly in the second.
  auto secondBad = b.Data(kText, "valid\xCE\xBA then \xFF", {7});
  out.push_back(Fails(g, "invalid in the second fragment", {{secondBad.Bytes, 0}}, 1007));
  if (!b.Gateway()) {
    // The envelope's closing quote would complete nothing: only a bare message ends mid-sequence.
    auto cut = b.Data(kText, "\xF0\x9F\x98", {2});
    out.push_back(Fails(g, "sequence cut at the end of the last fragment", {{cut.Bytes, 0}}, 1007));
  }
  // Binary payloads are not subject to the UTF-8 rule, so bytes that would fail a text message
  // must be accepted here.
  auto binary = b.Data(kBinary, "\xFF\xFE\xC0\xAF");
  out.push_back(Clean(g, "binary message with invalid UTF-8", {{binary.Bytes, 0}}, {binary.Reply}));
}

// Takes no Builder because none of these cases needs a data reply, so they are the same for both
// profiles.
void Closing(std::vector<Case>& out) {
  const char* g = "close";
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999}) {
    out.push_back(Case{g,
                       "code " + std::to_string(code) + " echoed",
                       {{Close(static_cast<uint16_t>(code)), 0}},
                       {},
                       {code}});
  }
  // These codes are outside the ranges a peer may send or are reserved, such as 1005 and 1006,
  // which must never appear in a close frame. The server must answer 1002 instead of echoing them.
  for (int code : {0, 999, 1004, 1005, 1006, 1016, 1100, 2000, 2999, 5000, 65535}) {
    out.push_back(Fails(g, "invalid code " + std::to_string(code),
                        {{Close(static_cast<uint16_t>(code)), 0}}, 1002));
  }
  // A close without a code is expected to end as 1005, the number the protocol reserves for "no
  // status received". RunCase compares it with what CloseCode() reports for the server's frame.
  out.push_back(Case{g, "empty close", {{EncodeFrame(kClose, ""), 0}}, {}, {1005}});
  out.push_back(Case{g, "close with reason", {{Close(1000, "Hello World!"), 0}}, {}, {1000}});
  out.push_back(
      Case{g, "close with 123-byte reason", {{Close(1000, std::string(123, 'r')), 0}}, {}, {1000}});
  out.push_back(
      Case{g, "close chopped to single bytes", {{Close(1000, "chopped"), 1}}, {}, {1000}});
  // The two code bytes count towards the 125-byte control limit: a 123-byte reason just fits,
  // while 124 makes a payload of 126.
  out.push_back(
      Fails(g, "close with 124-byte reason", {{Close(1000, std::string(124, 'r')), 0}}, 1002));
  // A close payload is either empty or at least two bytes long, so a single byte is half a code.
  out.push_back(Fails(g, "close payload of 1 byte", {{EncodeFrame(kClose, "\x03"), 0}}, 1002));
  out.push_back(
      Fails(g, "close reason with invalid UTF-8", {{Close(1000, "bad \xFF reason"), 0}}, 1002));
  out.push_back(Case{g,
                     "data after close is ignored",
                     {{Close(1000) + EncodeFrame(kText, "after close"), 0}},
                     {},
                     {1000}});
}

// A reply must come as a single final frame; a fragmented one does not match even if its payload
// would. Contains asks for a substring, which lets gateway replies carry fields the case does not
// spell out.
bool Matches(const Expected& e, const Frame& f) {
  if (e.Opcode != f.Opcode || !f.Fin) return false;
  return e.Contains ? f.Payload.find(e.Payload) != std::string::npos : e.Payload == f.Payload;
}

std::string Describe(const Frame& f) {
  std::string text =
      "opcode " + std::to_string(f.Opcode) + " (" + std::to_string(f.Payload.size()) + " bytes";
  if (f.Opcode == kClose) text += ", code " + std::to_string(f.CloseCode());
  return text + ")";
}

}  // namespace

std::vector<Case> BuildCases(Profile profile) {
  Builder b(profile);
  std::vector<Case> out;
  // The exact-limit cases hold only if the server under test is configured with the same limits:
  // 1024 bytes for the gateway and 1048576 for echo.
  Framing(b, out, profile == Profile::Gateway ? kGatewayLimit : size_t{1} << 20);
  Pings(b, out);
  ReservedBits(b, out);
  ReservedOpcodes(b, out);
  Fragmentation(b, out);
  Utf8(b, out);
  Closing(out);
  return out;
}

// Returns an empty string when the case passes, otherwise a description of the first problem
// found.
std::string RunCase(const Case& c, const std::string& host, uint16_t port, const std::string& path,
                    const std::string& origin) {
  auto [peer, err] = Peer::Dial(host, port);
  if (err) return err.Text();
  Headers headers;
  if (!origin.empty()) headers.emplace_back("Origin", origin);
  // An IPv6 address needs brackets in the Host header to keep its colons apart from the port, as
  // in [::1]:8080. Dial gets the bare form.
  std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!peer->Upgrade(hostHeader + ":" + std::to_string(port), path, headers)) {
    return "handshake refused";
  }
  for (const Step& step : c.Send) {
    errors::Error sent =
        step.Chop ? peer->SendChopped(step.Bytes, step.Chop) : peer->Send(step.Bytes);
    // The server may close while a large message is still going out; the frames tell.
    if (sent) break;
  }
  // Reads until the server's close frame; answers it as a client would, then waits for the TCP
  // close the server owes.
  std::vector<Frame> frames;
  // Reading frames and waiting for the TCP close share this one five-second budget, which starts
  // once sending is over.
  auto deadline = Clock::now() + milliseconds(5000);
  bool sawClose = false;
  while (!sawClose && Clock::now() < deadline) {
    auto frame = peer->ReadFrame(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    // No frame ends the loop without a verdict; the comparison below decides, since cases with
    // code 0 expect no close frame.
    if (!frame) break;
    if (frame->Opcode == kPing && frame->Payload.empty()) continue;  // the server's keep-alive
    sawClose = frame->Opcode == kClose;
    frames.push_back(std::move(*frame));
  }
  // The loop stops right after storing the close, so frames.back() is that frame. Only its code is
  // sent back, without the reason; an empty payload gives an empty answer.
  if (sawClose) {
    (void)peer->Send(EncodeFrame(kClose, frames.back().Payload.substr(0, 2)));
    peer->ShutdownWrite();
  }
  // The floor of 100 ms leaves time to notice the TCP close even when the frames used up the
  // budget, and keeps the timeout from going negative.
  Outcome rest = peer->ReadToClose(std::chrono::duration_cast<milliseconds>(std::max(
      milliseconds(100), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()))));
  bool closed = rest.Closed;

  std::vector<Expected> want = c.Frames;
  // The closing frame is added to the expected list, so a missing or early close is reported like
  // any other frame mismatch.
  if (c.End.Code != 0)
    want.push_back({kClose, ClosePayload(static_cast<uint16_t>(c.End.Code)).substr(0, 2), false});
  // The common part is compared before the counts, so a wrong frame is named even when the totals
  // differ too.
  size_t n = std::min(want.size(), frames.size());
  for (size_t i = 0; i < n; ++i) {
    // A close is judged by its code alone, so the server may word its reason freely.
    bool ok = want[i].Opcode == kClose
                  ? (frames[i].Opcode == kClose && frames[i].CloseCode() == c.End.Code)
                  : Matches(want[i], frames[i]);
    if (!ok) {
      return "frame " + std::to_string(i) + ": got " + Describe(frames[i]) + ", want opcode " +
             std::to_string(want[i].Opcode) +
             (want[i].Opcode == kClose ? " code " + std::to_string(c.End.Code) : "");
    }
  }
  // Too few frames is reported with the state of the connection, which tells a server that hung up
  // from one that stayed silent.
  if (frames.size() < want.size()) {
    return "got " + std::to_string(frames.size()) + " frames, want " + std::to_string(want.size()) +
           (closed ? " (connection closed)" : " (still open)");
  }
  if (frames.size() > want.size()) return "unexpected " + Describe(frames[want.size()]);
  // Matching frames are not enough: the server must also close the TCP connection in the time
  // left.
  if (!closed) return "connection not closed by the server";
  return {};
}

}  // namespace conformance
