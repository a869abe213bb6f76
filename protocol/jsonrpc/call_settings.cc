/*
 * Turns the gRPC section of the configuration into the settings that shape backend calls, stopping
 * at the first setting that fails its check. LoadCallSettings screens the header names, copies the
 * plain values and runs LoadTLS last, so no PEM file is read until the header settings have
 * passed. IdentityHeaders and AllowedMethods are not filled here and keep their defaults.
 * MetadataValueAllowed and ForwardedSize are stateless helpers that judge and measure a single
 * value.
 */
#include "protocol/jsonrpc/call_settings.h"

#include "ascii/ascii.h"
#include "backend/pem_files.h"

#include <algorithm>
#include <string>

namespace jsonrpc {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
  // of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

// Why `name` (lower case) can never be forwarded; null when it can.
const char* WhyNotForwardable(const std::string& name) {
  // Tested before the token check, which would refuse the colon with a less exact reason.
  if (StartsWith(name, ":")) return "pseudo-header names are gRPC's own";
  // all_of is true for an empty range, so the empty name needs its own test.
  if (name.empty() || !std::all_of(name.begin(), name.end(), ascii::IsTokenChar)) {
    return "not a valid header field name";
  }
  if (StartsWith(name, "grpc-")) return "names starting with grpc- are gRPC's own";
  static const char* const kHopByHop[] = {"connection",        "upgrade", "keep-alive",    "te",
                                          "transfer-encoding", "host",    "content-length"};
  for (const char* field : kHopByHop) {
    if (name == field) return "a hop-by-hop or handshake field";
  }
  if (StartsWith(name, "proxy-") || StartsWith(name, "sec-websocket-")) {
    return "a hop-by-hop or handshake field";
  }
  return nullptr;
}

errors::Error LoadTLS(const config::GRpcConfig& grpc, CallSettings& settings) {
  const bool client = !grpc.TlsCertFile.empty() || !grpc.TlsKeyFile.empty();
  // True when either half of the pair is set, which lets the checks below name the missing half.
  // Without a CA file, any other TLS setting is an error rather than being ignored.
  if (grpc.TlsCaFile.empty()) {
    if (client) return errors::New("gRpc.TlsCertFile: a client certificate needs TlsCaFile");
    if (!grpc.TlsServerName.empty()) return errors::New("gRpc.TlsServerName: needs TlsCaFile");
    return {};
  }
  if (client && grpc.TlsCertFile.empty()) return errors::New("gRpc.TlsKeyFile: needs TlsCertFile");
  if (client && grpc.TlsKeyFile.empty()) return errors::New("gRpc.TlsCertFile: needs TlsKeyFile");
  // Every file is read before any is parsed, so that a missing file is named before the
  // contents of another.
  backend::ChannelSecurity& security = settings.Security;
  struct PemFile {
    const char* setting;
    // Both members are references: reading a file writes straight into settings.Security.
    const std::string& path;
    std::string& contents;
  };
  const PemFile files[] = {
      {"gRpc.TlsCaFile", grpc.TlsCaFile, security.RootCertificates},
      {"gRpc.TlsCertFile", grpc.TlsCertFile, security.CertificateChain},
      {"gRpc.TlsKeyFile", grpc.TlsKeyFile, security.PrivateKey},
  };
  for (const PemFile& file : files) {
    // Only the client pair can be empty here, as a missing CA file has already returned.
    if (file.path.empty()) continue;
    auto [contents, err] = backend::ReadPemFile(file.setting, file.path);
    if (err) return err;
    file.contents = std::move(contents);
  }
  if (errors::Error err = backend::CheckCertificates("gRpc.TlsCaFile", security.RootCertificates)) {
    return err;
  }
  if (client) {
    if (errors::Error err =
            backend::CheckCertificates("gRpc.TlsCertFile", security.CertificateChain)) {
      return err;
    }
    if (errors::Error err = backend::CheckKeyPair("gRpc.TlsKeyFile", security.PrivateKey,
                                                  security.CertificateChain)) {
      return err;
    }
  }
  security.ServerName = grpc.TlsServerName;
  return {};
}

}  // namespace

bool MetadataValueAllowed(std::string_view value) {
  // Bytes above 0x7E fail whether char is signed or not, being negative in one case and too large
  // in the other. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

uint64_t ForwardedSize(std::string_view name, std::string_view value) {
  constexpr uint64_t kEntryOverhead = 32;
  // gRPC sends the value of a name ending in -bin in base64, four bytes for every three.
  const bool binary = name.size() >= 4 && name.substr(name.size() - 4) == "-bin";
  // Rounds up to whole groups, padding included: 4 bytes under "x-bin" take (4 + 2) / 3 * 4 = 8,
  // so the entry counts 5 + 8 + 32 = 45.
  const uint64_t valueSize = binary ? (value.size() + 2) / 3 * 4 : value.size();
  return name.size() + valueSize + kEntryOverhead;
}

errors::Result<CallSettings> LoadCallSettings(const config::GRpcConfig& grpc) {
  CallSettings settings;
  if (grpc.ForwardHeaders) {
    for (const std::string& configured : *grpc.ForwardHeaders) {
      std::string name = ascii::Lower(configured);
      if (const char* reason = WhyNotForwardable(name)) {
        return {CallSettings(), errors::New("gRpc.ForwardHeaders: \"" + configured +
                                            "\" cannot be forwarded: " + reason)};
      }
      auto& names = settings.ForwardHeaders;
      // Compared after lowering, so "X-Id" and "x-id" leave one entry, at the place of the first.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  if (grpc.MaxForwardedBytes < 0) {
    return {CallSettings(), errors::New("gRpc.MaxForwardedBytes: must not be negative")};
  }
  // Zero only when the record was filled without the loader's defaults.
  if (grpc.MaxForwardedBytes > 0) {
    // A zero leaves the default of 4096 standing, which keeps the bound from ever being 0.
    settings.MaxForwardedBytes = static_cast<uint64_t>(grpc.MaxForwardedBytes);
  }
  settings.ForwardClientInfo = grpc.ForwardClientInfo;
  settings.Timeout = std::chrono::seconds(grpc.CallTimeout);
  settings.CancelOnDisconnect = grpc.CancelOnDisconnect;
  settings.MaxInFlight = grpc.MaxInFlight;
  if (errors::Error err = LoadTLS(grpc, settings)) return {CallSettings(), err};
  return {std::move(settings), {}};
}

}  // namespace jsonrpc
