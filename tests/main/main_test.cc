// Starts the real binary in a temporary working directory and checks what it prints, how it
// answers and how it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// libstdc++ 12's <regex> trips -Wmaybe-uninitialized inside its own code under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <thread>

#include "tests/commons/config/test_env.h"
#include "tests/support/free_port.h"
#include "tests/support/process.h"

namespace {

using testsupport::FreePort;

using testsupport::Process;
using testsupport::Stream;
using Millis = std::chrono::milliseconds;

// An upper bound for start-up and exit, not a delay: the waits return as soon as the line or the
// exit comes.
constexpr Millis kTimeout{10000};
// Matches "yyyy/mm/dd hh:mm:ss " at the start of a line, 20 characters with the trailing space.
// The tests append the rest of a pattern to it, and MalformedBackendAddresses cuts off the same 20
// characters.
const char* const kDatePrefix = R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// A complete configuration with a fixed backend address. `ip` is inserted as given, so an IPv6
// address keeps or lacks its brackets just as the caller wrote it.
std::string ConfigJSON(const std::string& ip, uint16_t port, bool tls = false) {
  return R"({"server": {"Ip": ")" + ip + R"(", "Port": )" + std::to_string(port) + R"(, "Tls": )" +
         (tls ? "true" : "false") + R"(}, "gRpc": {"Ip": "127.0.0.1", "Port": 50051}})";
}

// Runs the binary with `dir` as its working directory, which is where the tests put the
// configuration files. A failed start is recorded as a test failure and the returned pointer still
// has to be checked, so callers assert it before use.
std::unique_ptr<Process> StartKolvanta(const testenv::TempDir& dir,
                                       const std::vector<std::string>& env = {},
                                       const std::string& program = KOLVANTA_BINARY) {
  testsupport::ProcessOptions options;
  options.program = program;
  options.env = testsupport::Environment({"CONFIGURATOR", "CONFIGOR_"}, env);
  options.workingDir = dir.path();
  auto [process, err] = Process::Start(options);
  EXPECT_TRUE(err.Ok()) << err.Text();
  // `process` is a structured binding, which a return statement does not move from by itself; a
  // unique_ptr could not be returned without the explicit move.
  return std::move(process);
}

// Connects to host:port over TCP; -1 when refused.
int Connect(const std::string& host, uint16_t port) {
  // Only an IPv6 address contains a colon. The host is given without brackets here, as inet_pton
  // expects it.
  bool v6 = host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Large enough for either family; `len` then tells connect() how much of it is in use.
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof(*a);
  }
  // On success the descriptor belongs to the caller, who must close it.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The status code of GET `path`, or -1. The address line comes just before the port is bound,
// so the first connection attempts may be refused.
int GetStatus(uint16_t port, const std::string& path, const std::string& host = "127.0.0.1") {
  int fd = Connect(host, port);
  // Up to 100 more attempts 20 ms apart, so a port that is never bound costs about 2 s before the
  // answer is -1.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    std::this_thread::sleep_for(Millis(20));
    fd = Connect(host, port);
  }
  if (fd < 0) return -1;
  timeval timeout{5, 0};
  // A server that accepts but stays silent makes recv() fail after 5 s. The loop then ends and the
  // result is -1 instead of a test that hangs.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::string response;
  // With MSG_NOSIGNAL a connection closed early makes send() fail instead of raising SIGPIPE,
  // which would end the whole test program.
  ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    // Reads only until the first line is complete, since the status is all that is needed. The
    // buffer is checked before each recv(), so no read waits for bytes that are not needed.
    while (response.find("\r\n") == std::string::npos &&
           (n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  std::smatch m;
  // "HTTP/1.1 404 Not Found" matches with "404" as its group and gives 404. An empty or cut-off
  // response does not match.
  if (!std::regex_search(response, m, std::regex("^HTTP/1\\.1 (\\d{3}) "))) return -1;
  return std::stoi(m[1]);
}

TEST(Startup, ServesWithBannerAndAddressLine) {
  testenv::TempDir dir;
  uint16_t port = FreePort();
  dir.Write("config.json", ConfigJSON("127.0.0.1", port));
  auto p = StartKolvanta(dir);
  ASSERT_TRUE(p);
  std::string address = "127.0.0.1:" + std::to_string(port);
  // The address line is the last one start-up logs, so once it is there the banner lines before it
  // can be checked too.
  ASSERT_TRUE(p->WaitForLine(Stream::Stderr, "Address: " + address + ", UseTLS: false$", kTimeout))
      << p->Output(Stream::Stderr);
  // "/ws" is the WebSocket route, matched exactly: a plain GET there is a failed handshake.
  const std::pair<const char*, int> routes[] = {
      {"/", 404}, {"/anything", 404}, {"/ws/", 404}, {"/wss", 404}, {"/ws", 503}, {"/ws?x=1", 503}};
  for (const auto& [path, status] : routes) {
    EXPECT_EQ(GetStatus(port, path), status) << path;
  }

  // The date-and-time prefix alone, an empty line, six rows of block letters of one width, a
  // row of spaces of that width, an empty line, the first backend client, then the address line.
  std::vector<std::string> lines = p->Lines(Stream::Stderr);
  // 1 + 1 + 6 + 1 + 1 + 1 + 1 = 12. The lines are taken after the six requests above, so the exact
  // count also shows that those requests logged nothing.
  ASSERT_EQ(lines.size(), 12u) << p->Output(Stream::Stderr);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kDatePrefix) + "$"))) << lines[0];
  EXPECT_EQ(lines[1], "");
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped.
  // "█" takes three bytes but counts as one column.
  auto columns = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  size_t width = columns(lines[2]);
  EXPECT_GT(width, 40u);
  // An alternation instead of a bracket expression: std::regex works on single bytes here, and
  // brackets would accept the bytes of these characters separately and in any order.
  const std::regex glyphs("^(█|═|║|╔|╗|╚|╝| )+$");
  for (int r = 2; r < 8; ++r) {
    EXPECT_EQ(columns(lines[r]), width) << lines[r];
    EXPECT_TRUE(std::regex_match(lines[r], glyphs)) << lines[r];
    // The last of the six rows is exempt: it may consist of the outline characters alone.
    if (r < 7) {
      EXPECT_NE(lines[r].find("█"), std::string::npos) << lines[r];
    }
  }
  EXPECT_EQ(lines[8], std::string(width, ' '));
  EXPECT_EQ(lines[9], "");
  EXPECT_TRUE(std::regex_search(
      lines[10], std::regex(std::string(kDatePrefix) + "Client of GRPC is created$")));
  EXPECT_TRUE(std::regex_search(lines[11], std::regex(std::string(kDatePrefix) + "Address: ")));
  // The notice about a missing configuration goes to stdout, so with config.json present nothing
  // may appear there.
  EXPECT_EQ(p->Output(Stream::Stdout), "");
  p->Stop();
}

TEST(Startup, ServingPaths) {
  struct Case {
    const char* name;
    bool tls;
    bool fileless;       // the address from variables, config.json missing
    bool testDirectory;  // started through a path containing /_test/, config.test.json present
  };
  const Case cases[] = {
      {"Tls reported, plain HTTP served", true, false, false},
      {"variables only", false, true, false},
      {"test environment file", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    uint16_t port = FreePort();
    std::vector<std::string> env;
    std::string program = KOLVANTA_BINARY;
    if (c.fileless) {
      env = {"CONFIGURATOR_SERVER_IP=127.0.0.1", "CONFIGURATOR_SERVER_PORT=" + std::to_string(port),
             "CONFIGURATOR_GRPC_SERVERCONFIG_IP=127.0.0.1",
             "CONFIGURATOR_GRPC_SERVERCONFIG_PORT=50051"};
    } else if (c.testDirectory) {
      // Port 1 here must be replaced by the one in config.test.json, while the Ip comes only from
      // this file. The address line below therefore shows that the two files are merged.
      dir.Write("config.json", ConfigJSON("127.0.0.1", 1));
      dir.Write("config.test.json", R"({"server": {"Port": )" + std::to_string(port) + "}}");
      std::filesystem::create_directory(dir.Path("_test"));
      program = dir.Path("_test/kolvanta");
      // A symbolic link gives the program a path with /_test/ in it without copying the binary.
      // The working directory is still `dir`, where both files lie.
      std::filesystem::create_symlink(KOLVANTA_BINARY, program);
    } else {
      dir.Write("config.json", ConfigJSON("127.0.0.1", port, c.tls));
    }
    auto p = StartKolvanta(dir, env, program);
    ASSERT_TRUE(p);
    // The Tls setting shows up only in this line. GetStatus speaks plain HTTP and expects the same
    // 404 in every case.
    std::string line = "Address: 127.0.0.1:" + std::to_string(port) +
                       ", UseTLS: " + (c.tls ? "true" : "false") + "$";
    ASSERT_TRUE(p->WaitForLine(Stream::Stderr, line, kTimeout)) << p->Output(Stream::Stderr);
    if (c.fileless) {
      // Seen while the process still runs: the notice is not held back until exit.
      EXPECT_EQ(p->Output(Stream::Stdout),
                "Failed to find configuration " + dir.Path("config.json") + "\n");
    }
    EXPECT_EQ(GetStatus(port, "/"), 404);
    p->Stop();
  }
}

TEST(Startup, ConfigurationFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // content "<dir>": a directory
    std::vector<std::string> env;
    const char* notice;  // "%s" stands for the directory
  };
  // The rows that use this add one fault through a variable or a second file, so the failure
  // cannot come from config.json itself.
  const std::string valid = ConfigJSON("127.0.0.1", 8080);
  // A notice is expected only where config.json is not found as a file. The other rows find it and
  // fail later, so their stdout stays empty.
  const Case cases[] = {
      {"no config.json", {}, {}, "Failed to find configuration %s/config.json\n"},
      {"a directory named config.json",
       {{"config.json", "<dir>"}},
       {},
       "Failed to find configuration %s/config.json\n"},
      {"example without gRpc",
       {{"config.example.json", R"({"server": {"Ip": "a", "Port": 1}})"}},
       {},
       "Failed to find configuration %s/config.json, using example file "
       "%s/config.example.json\n"},
      {"malformed JSON",
       {{"config.json", R"({"server": {"Ip": "127.0.0.1", "Port": 80})"}},
       {},
       ""},
      {"PingTimeout out of range",
       {{"config.json", R"({"server": {"Ip": "a", "Port": 1}, "gRpc": {"Ip": "b", "Port": 2},
                           "websocket": {"PingTimeout": 300}})"}},
       {},
       ""},
      {"server Port zero",
       {{"config.json", R"({"server": {"Ip": "a", "Port": 0}, "gRpc": {"Ip": "b", "Port": 2}})"}},
       {},
       ""},
      {"backend address nested under ServerConfig",
       {{"config.json", R"({"server": {"Ip": "a", "Port": 1},
                           "gRpc": {"ServerConfig": {"Ip": "b", "Port": 2}}})"}},
       {},
       ""},
      {"Port as text",
       {{"config.json", R"({"server": {"Ip": "a", "Port": "1"}, "gRpc": {"Ip": "b", "Port": 2}})"}},
       {},
       ""},
      {"undecodable variable", {{"config.json", valid}}, {"CONFIGURATOR_SERVER_PORT=abc"}, ""},
      {"variable blanks a required field",
       {{"config.json", valid}},
       {"Configurator_GRpc_ServerConfig_Ip=~"},
       ""},
      {"broken environment file",
       {{"config.json", valid}, {"config.development.json", "{"}},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    for (const auto& [name, content] : c.files) {
      if (content == "<dir>") {
        std::filesystem::create_directory(dir.Path(name));
      } else {
        dir.Write(name, content);
      }
    }
    auto p = StartKolvanta(dir, c.env);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(kTimeout), 1);
    // Replaces every "%s", so the example-file row gets the directory in both of its paths.
    std::string notice = std::regex_replace(c.notice, std::regex("%s"), dir.path());
    EXPECT_EQ(p->Output(Stream::Stdout), notice);
    std::vector<std::string> lines = p->Lines(Stream::Stderr);
    // Exactly one line: start-up stopped before the banner and the address line, and the log does
    // not say which setting was at fault.
    ASSERT_EQ(lines.size(), 1u) << p->Output(Stream::Stderr);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kDatePrefix) + "Config error$")))
        << lines[0];
  }
}

// A backend address that is not host:port stops start-up before anything is made, with the
// setting and the fault named on the line before "Config error".
TEST(Startup, MalformedBackendAddresses) {
  struct Case {
    const char* addresses;  // the "Addresses" member of "gRpc", or empty
    std::vector<std::string> env;
    const char* fault;
  };
  const Case cases[] = {
      {R"(["127.0.0.1:50052", "127.0.0.1"])", {}, R"(gRpc.Addresses: "127.0.0.1" has no ":port")"},
      {R"(["::1:50052"])",
       {},
       R"(gRpc.Addresses: "::1:50052" has an IPv6 address without brackets)"},
      {"",
       {"CONFIGURATOR_GRPC_ADDRESSES=[b:70000]"},
       R"(gRpc.Addresses: "b:70000" has a port that is not a number from 1 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    testenv::TempDir dir;
    // An empty `addresses` leaves the member out, so that row gets its list from the environment
    // variable alone. Ip and Port are valid in all rows, which leaves the address list as the only
    // fault.
    dir.Write("config.json", std::string(R"({"server": {"Ip": "127.0.0.1", "Port": 8080},
        "gRpc": {"Ip": "127.0.0.1", "Port": 50051)") +
                                 (*c.addresses ? ", \"Addresses\": " : "") + c.addresses + "}}");
    auto p = StartKolvanta(dir, c.env);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(kTimeout), 1);
    std::vector<std::string> lines = p->Lines(Stream::Stderr);
    ASSERT_EQ(lines.size(), 2u) << p->Output(Stream::Stderr);
    // Drops the 20 characters of the date prefix and compares the rest exactly. The minimum keeps
    // substr() from throwing on a shorter line, which then simply fails the comparison.
    EXPECT_EQ(lines[0].substr(std::min<size_t>(20, lines[0].size())), c.fault);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(kDatePrefix) + ".*")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(kDatePrefix) + "Config error$")))
        << lines[1];
  }
}

TEST(Startup, UnreadableConfigurationFile) {
  testenv::TempDir dir;
  // A regular file whose read fails, even for root.
  ASSERT_EQ(symlink("/proc/self/mem", dir.Path("config.json").c_str()), 0);
  // /proc/self is resolved by the process that opens it, so the gateway reads its own memory from
  // address zero, which is not mapped. The variables supply all the required addresses, so only
  // the failed read can stop start-up.
  auto p = StartKolvanta(
      dir, {"CONFIGURATOR_SERVER_IP=a", "CONFIGURATOR_SERVER_PORT=1",
            "CONFIGURATOR_GRPC_SERVERCONFIG_IP=b", "CONFIGURATOR_GRPC_SERVERCONFIG_PORT=2"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(kTimeout), 1);
  // No notice: a file that exists but cannot be read is not treated as missing, unlike in
  // ServingPaths, where the variables alone are enough.
  EXPECT_EQ(p->Output(Stream::Stdout), "");
  EXPECT_TRUE(p->WaitForLine(Stream::Stderr, "Config error$", Millis(0)));
}

TEST(Startup, ListenFailures) {
  // Holds a port for the first case. It is bound with port 0, so the kernel picks a free one and
  // getsockname() tells which. The socket must stay open until all cases have run, or the port
  // would no longer be in use.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t busyPort = ntohs(addr.sin_port);

  struct Case {
    const char* name;
    std::string ip;
    uint16_t port;
  };
  // "::1" joined with a port reads "::1:8080", where the port cannot be told from the address.
  // Names under .invalid are reserved and never resolve.
  const Case cases[] = {
      {"port in use", "127.0.0.1", busyPort},
      {"IPv6 address without brackets", "::1", FreePort()},
      {"unknown host", "no-such-host.invalid", FreePort()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    dir.Write("config.json", ConfigJSON(c.ip, c.port));
    auto p = StartKolvanta(dir);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(kTimeout), 1);
    std::vector<std::string> lines = p->Lines(Stream::Stderr);
    // Also keeps `lines.size() - 2` below from wrapping around when too little was logged.
    ASSERT_GE(lines.size(), 2u) << p->Output(Stream::Stderr);
    // The address is logged before the attempt to listen, so it appears, unchanged, even for an
    // address that cannot be used.
    EXPECT_NE(lines[lines.size() - 2].find("Address: " + c.ip + ":" + std::to_string(c.port) +
                                           ", UseTLS: false"),
              std::string::npos)
        << p->Output(Stream::Stderr);
    std::string last = lines.back();
    EXPECT_TRUE(std::regex_search(last, std::regex(std::string(kDatePrefix) + ".+")))
        << "the listening error's text is logged: " << last;
    // The address line would match the pattern above as well; this makes sure that the last line
    // is a separate one.
    EXPECT_EQ(last.find("Address:"), std::string::npos);
  }
  close(busy);
}

TEST(Startup, IPv6AddressInBrackets) {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Binding to port 0 on ::1 serves two ends: it shows whether the machine has an IPv6 loopback,
  // and it yields a free port. The probe is closed before the gateway starts so that the gateway
  // can bind the same port.
  bool available = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  socklen_t len = sizeof(addr);
  if (available) getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  if (probe >= 0) close(probe);
  if (!available) GTEST_SKIP() << "no IPv6 loopback";
  uint16_t port = ntohs(addr.sin6_port);

  testenv::TempDir dir;
  dir.Write("config.json", ConfigJSON("[::1]", port));
  auto p = StartKolvanta(dir);
  ASSERT_TRUE(p);
  // The expected line is a regular expression, so the brackets are escaped.
  ASSERT_TRUE(p->WaitForLine(Stream::Stderr, "Address: \\[::1\\]:", kTimeout))
      << p->Output(Stream::Stderr);
  // The configuration needs the brackets, but the client side takes the bare address.
  EXPECT_EQ(GetStatus(port, "/", "::1"), 404);
  p->Stop();
}

}  // namespace
