/*
 * Decides which address a connection goes by: its socket peer, or a hop named in the forwarded
 * list. Parse turns text into masked blocks once, and Contains only reads them afterwards.
 * FindClientAddress puts the peer to Contains first and walks the forwarded entries, last to
 * first, only when the peer matches. IPv4-mapped IPv6 addresses become plain IPv4 on the way in,
 * so both spellings of one host compare equal.
 */
#include "server/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "ascii/ascii.h"

namespace server {
namespace {

namespace asio = netio::asio;

// Without this step an IPv4 peer on a dual-stack socket would arrive as IPv6 and miss every IPv4
// block.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// A numeric address as inet_pton reads it; none for anything else.
std::optional<asio::ip::address> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string, hence the copy below; this test keeps overlong text from
  // being copied. INET6_ADDRSTRLEN counts the terminator, so text of that length is already too
  // long.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  asio::ip::address_v4::bytes_type v4{};
  if (inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) return asio::ip::address_v4(v4);
  asio::ip::address_v6::bytes_type v6{};
  if (inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) {
    return Unmapped(asio::ip::address_v6(v6));
  }
  return std::nullopt;
}

// One X-Forwarded-For entry: an address, which some proxies write with a port ("1.2.3.4:80",
// "[::1]:80") or an IPv6 address in brackets.
std::optional<asio::ip::address> ParseForwarded(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    // In "[::1]:80" the bracket closes at index 4, so three characters from index 1 are read; the
    // port is dropped unchecked.
    return ParseAddress(entry.substr(1, close - 1));
  }
  // A single colon is IPv4 with a port; more make an IPv6 address.
  const size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    entry = entry.substr(0, colon);
  }
  return ParseAddress(entry);
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The X-Forwarded-For entries, every field line in order, empty ones dropped.
std::vector<std::string_view> ForwardedFor(const http::Request& request) {
  // These are views into the request's own field values, valid only while the request lives
  // unchanged.
  std::vector<std::string_view> entries;
  for (const auto& field : request) {
    if (!boost::beast::iequals(field.name_string(), "X-Forwarded-For")) continue;
    std::string_view value(field.value().data(), field.value().size());
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view entry = Trimmed(value.substr(0, comma));
      if (!entry.empty()) entries.push_back(entry);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return entries;
}

}  // namespace

errors::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies proxies;
  for (const std::string& entry : entries) {
    auto malformed = [&entry](const std::string& why) {
      return errors::Result<TrustedProxies>{{}, errors::New("\"" + entry + "\": " + why)};
    };
    const size_t slash = entry.find('/');
    std::optional<asio::ip::address> address =
        ParseAddress(std::string_view(entry).substr(0, slash));
    if (!address) return malformed("not an IPv4 or IPv6 address");
    Block block;
    block.v6 = address->is_v6();
    // A mapped IPv6 entry has become IPv4 by now, so its prefix is measured against 32, not 128.
    const int bits = block.v6 ? 128 : 32;
    block.prefix = bits;
    if (slash != std::string::npos) {
      const std::string_view length = std::string_view(entry).substr(slash + 1);
      // At most three digits reach std::stoi, so it cannot throw; the largest, 999, fails the
      // range check that follows.
      if (length.empty() || length.size() > 3 ||
          !std::all_of(length.begin(), length.end(), ascii::IsDigit)) {
        return malformed("the prefix length is not a number");
      }
      block.prefix = std::stoi(std::string(length));
      if (block.prefix > bits) {
        return malformed("the prefix length is above " + std::to_string(bits));
      }
    }
    if (block.v6) {
      const auto bytes = address->to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
    } else {
      const auto bytes = address->to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), block.bytes.begin());
    }
    // Contains compares a masked byte with the stored one, so the stored bits past the prefix must
    // be zero. With a prefix of 12, a second byte of 0x14 becomes 0x10.
    for (int bit = block.prefix; bit < bits; ++bit) {
      block.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    }
    proxies.blocks_.push_back(block);
  }
  return {std::move(proxies), {}};
}

bool TrustedProxies::Contains(const asio::ip::address& address) const {
  const asio::ip::address plain = Unmapped(address);
  std::array<uint8_t, 16> bytes{};
  if (plain.is_v6()) {
    const auto v6 = plain.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes.begin());
  } else {
    const auto v4 = plain.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  }
  for (const Block& block : blocks_) {
    if (block.v6 != plain.is_v6()) continue;
    const int whole = block.prefix / 8;
    if (!std::equal(bytes.begin(), bytes.begin() + whole, block.bytes.begin())) continue;
    const int rest = block.prefix % 8;
    // A prefix of 12 leaves 4 bits after one whole byte, giving the mask 0xF0. Skipping a rest of
    // zero also keeps a 128-bit prefix from reading bytes[16], past the array's end.
    if (rest != 0) {
      const auto mask = static_cast<uint8_t>(0xFFu << (8 - rest));
      if ((bytes[whole] & mask) != block.bytes[whole]) continue;
    }
    return true;
  }
  return false;
}

std::string ClientAddress::Key() const { return address.to_string(); }

std::string ClientAddress::Text() const {
  if (forwarded) return Key();
  if (address.is_v6()) return "[" + Key() + "]:" + std::to_string(port);
  return Key() + ":" + std::to_string(port);
}

std::string PeerText(const asio::ip::tcp::endpoint& peer) {
  return ClientAddress{Unmapped(peer.address()), peer.port(), false}.Text();
}

ClientAddress FindClientAddress(const http::Request& request, const asio::ip::tcp::endpoint& peer,
                                const TrustedProxies& proxies) {
  ClientAddress client{Unmapped(peer.address()), peer.port(), false};
  // Any peer can send this header, so it counts only when the peer itself is one of the proxies.
  if (!proxies.Contains(client.address)) return client;
  const std::vector<std::string_view> entries = ForwardedFor(request);
  // Proxies append the address they saw, so the nearest hop stands last. Given "A, B, C" where
  // only C is a proxy, client becomes C, then B, and A is never looked at.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::optional<asio::ip::address> hop = ParseForwarded(*it);
    if (!hop) break;
    client = ClientAddress{*hop, 0, true};
    if (!proxies.Contains(*hop)) break;
  }
  return client;
}

}  // namespace server
