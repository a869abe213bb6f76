// The settings step on arbitrary TLS files: whatever a file named by TlsCaFile, TlsCertFile and
// TlsKeyFile holds, the step answers with settings or a failure naming the setting, and never
// crashes. The first byte picks which settings name the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "protocol/jsonrpc/call_settings.h"

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/kolvanta-tls-fuzz-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& path = FilePath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data + 1, 1, size - 1, file);
  std::fclose(file);

  config::GRpcConfig grpc;
  grpc.TlsCaFile = path;
  if (data[0] % 2 == 1) {
    grpc.TlsCertFile = path;
    grpc.TlsKeyFile = path;
  }
  auto [settings, err] = jsonrpc::LoadCallSettings(grpc);
  if (err && err.Text().rfind("gRpc.Tls", 0) != 0) std::abort();
  return 0;
}
