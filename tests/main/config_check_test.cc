// kolvanta --check-config against broken configurations, and start-up on the same ones: the
// check names the key at fault and exits 1 where start-up ends with "Config error" and status 1,
// never any other way.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commons/config/test_env.h"
#include "tests/support/certificates.h"
#include "tests/support/free_port.h"
#include "tests/support/gateway_process.h"
#include "tests/support/process.h"

namespace {

using testsupport::Stream;
using Millis = std::chrono::milliseconds;
using namespace std::string_literals;

// The members come without braces so that a case can add more to the same section. As a character
// array it cannot be joined to another literal with +, so each expression has to begin with a
// std::string such as `server`.
constexpr char kBackend[] = R"("Ip":"127.0.0.1","Port":50051)";

// Odd files for the TLS settings, made once for the whole table.
class ConfigCheck : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the class, and TearDownTestSuite once after
  // the last. The files are shared, so tests must not change them.
  static void SetUpTestSuite() {
    files_ = new testenv::TempDir();
    const std::string& dir = files_->path();
    // The second authority is there for its key: other-ca.key parses well but does not belong to
    // gateway.test.pem, which is what the mismatch case needs.
    ASSERT_TRUE(testsupport::MakeCA(dir, "ca") && testsupport::MakeCA(dir, "other-ca"));
    ASSERT_TRUE(testsupport::MakeCertificate(dir, "gateway.test"));
    files_->Write("empty.pem", "");
    // The s suffix is essential. The content begins with a zero byte, so as a plain C string it
    // would end at once and the file would be empty, repeating the case of empty.pem.
    files_->Write("garbage.pem", "\x00\xff\x13-----BEGIN CERTIFICATE-----\n\x01"s);
    // The PEM frame is correct and what it encloses is not a certificate, so the check gets past
    // finding a block and fails on parsing it.
    files_->Write("broken.pem",
                  "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                  "-----END CERTIFICATE-----\n");
    // 5 << 20 is 5242880 bytes, above the limit of 4 MiB, which is 4194304.
    files_->Write("huge.pem", std::string(5 << 20, 'A'));
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // here does. The check therefore has to recognise the file type, or it would miss the ten
    // seconds it is given.
    ASSERT_EQ(::mkfifo(files_->Path("fifo.pem").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(files_->Path("folder").c_str(), 0700), 0);
  }
  static void TearDownTestSuite() { delete files_; }

  static std::string File(const std::string& name) { return files_->Path(name); }
  // The result begins with a comma and so has to follow another member, in practice kBackend. An
  // empty `cert` or `key` leaves its member out entirely rather than naming an empty path.
  static std::string Tls(const std::string& ca, const std::string& cert = "",
                         const std::string& key = "") {
    std::string out = R"(,"TlsCaFile":")" + File(ca) + '"';
    if (!cert.empty()) out += R"(,"TlsCertFile":")" + File(cert) + '"';
    if (!key.empty()) out += R"(,"TlsKeyFile":")" + File(key) + '"';
    return out;
  }

  // An "auth" section, left open, whose `key` names the file `name`.
  static std::string Auth(const std::string& key, const std::string& name) {
    // Being left open lets a case add members before closing it: Auth("HmacSecretFile", "ca.pem")
    // followed by ,"Leeway":-1} gives a section with two settings.
    return R"(,"auth":{")" + key + R"(":")" + File(name) + '"';
  }

  static testenv::TempDir* files_;
};

testenv::TempDir* ConfigCheck::files_ = nullptr;

bool AnyLineMatches(const std::vector<std::string>& lines, const std::string& pattern) {
  for (const std::string& line : lines) {
    // The search may match anywhere in the line, so a pattern that must cover the whole line
    // carries its own ^ and $. Other lines and their order do not matter, which suits a check that
    // can report several problems at once.
    if (std::regex_search(line, std::regex(pattern))) return true;
  }
  return false;
}

TEST_F(ConfigCheck, EachProblemIsNamedAndStartUpEndsWithConfigError) {
  const std::string port = std::to_string(testsupport::FreePort());
  // The closing brace ends the "server" section and the outer object stays open. Each case adds
  // its sections and the last brace; "missing section" adds the brace alone, and "syntax error"
  // leaves it off on purpose.
  const std::string server = R"({"server":{"Ip":"127.0.0.1","Port":)" + port + "}";
  struct Case {
    std::string name;
    std::string config;
    std::string line;  // a line of the check's standard error matches it
    int status;
  };
  // A mistyped required key yields two lines, so the first two cases run the same configuration
  // and each looks for one of them. An unknown key by itself is only a warning: the status stays
  // 0. The certificate files double as odd input elsewhere: ca.pem is not JSON when read as a
  // JWKS, but is accepted as a secret, which lets the later auth cases reach the setting they are
  // about. Ranges are tried at their edge, as with 1024 and 1025 threads.
  const std::vector<Case> cases = {
      {"typo in a required key", server + R"(,"gRpc":{"Ip":"127.0.0.1","Prot":1}})",
       R"(^gRpc\.Port: Port is required, but blank$)", 1},
      {"the typo is told too", server + R"(,"gRpc":{"Ip":"127.0.0.1","Prot":1}})",
       R"(^gRpc\.Prot: unknown key \(did you mean Port\?\)$)", 1},
      {"wrong type", server + R"(,"gRpc":{"Ip":"127.0.0.1","Port":"50051"}})",
       R"(config\.json: gRpc\.Port: json: cannot unmarshal string into)", 1},
      {"out of range", server + R"(,"websocket":{"PingTimeout":300},"gRpc":{)" + kBackend + "}}",
       R"(config\.json: websocket\.PingTimeout: )", 1},
      {"missing section", server + "}", R"(^gRpc\.Ip: Ip is required, but blank$)", 1},
      {"syntax error", server + R"(,"gRpc":{)", R"(config\.json: .*JSON)", 1},
      {"empty file", "", R"(config\.json: .*JSON)", 1},
      {"a setting beyond the record's own",
       server + R"(,"limits":{"MaxConnections":-1},"gRpc":{)" + kBackend + "}}",
       R"(^limits\.MaxConnections: must not be negative$)", 1},
      {"a method pattern that is not Target.method",
       server + R"(,"jsonrpc":{"AllowedMethods":["Echo.*","Echo"]},"gRpc":{)" + kBackend + "}}",
       R"(^jsonrpc\.AllowedMethods: "Echo" is not of the form Target\.method)", 1},
      {"auth: a key file that cannot be read",
       server + Auth("JwksFile", "absent.json") + R"(},"gRpc":{)" + kBackend + "}}",
       R"(^auth\.JwksFile: cannot read .*/absent\.json: )", 1},
      {"auth: a JWKS that does not parse",
       server + Auth("JwksFile", "ca.pem") + R"(},"gRpc":{)" + kBackend + "}}",
       R"(^auth\.JwksFile: .*/ca\.pem: not JSON: )", 1},
      {"auth: an empty secret",
       server + Auth("HmacSecretFile", "empty.pem") + R"(},"gRpc":{)" + kBackend + "}}",
       R"(^auth\.HmacSecretFile: .*/empty\.pem: no secret$)", 1},
      {"auth: a claim that cannot name metadata",
       server + Auth("HmacSecretFile", "ca.pem") + R"(,"ForwardClaims":["a b"]},"gRpc":{)" +
           kBackend + "}}",
       R"(^auth\.ForwardClaims: "a b" cannot name metadata)", 1},
      {"auth: the subject forwarded as a header",
       server + Auth("HmacSecretFile", "ca.pem") + R"(},"gRpc":{)" + kBackend +
           R"(,"ForwardHeaders":["X-User-Id"]}})",
       R"(^gRpc\.ForwardHeaders: x-user-id comes from the token while auth is on$)", 1},
      {"auth: a negative leeway",
       server + Auth("HmacSecretFile", "ca.pem") + R"(,"Leeway":-1},"gRpc":{)" + kBackend + "}}",
       R"(^auth\.Leeway: must be from 0 to)", 1},
      {"threads: a negative count",
       server + R"(,"threads":{"IoThreads":-1},"gRpc":{)" + kBackend + "}}",
       R"(^threads\.IoThreads: must be from 0 to 1024$)", 1},
      {"threads: more than the most",
       server + R"(,"threads":{"IoThreads":1025},"gRpc":{)" + kBackend + "}}",
       R"(^threads\.IoThreads: must be from 0 to 1024$)", 1},
      {"threads: the most", server + R"(,"threads":{"IoThreads":1024},"gRpc":{)" + kBackend + "}}",
       R"(configuration is valid$)", 0},
      {"memory: a negative interval",
       server + R"(,"memory":{"TrimInterval":-5},"gRpc":{)" + kBackend + "}}",
       R"(^memory\.TrimInterval: must be from 0 to 3600 seconds$)", 1},
      {"memory: an interval beyond an hour",
       server + R"(,"memory":{"TrimInterval":3601},"gRpc":{)" + kBackend + "}}",
       R"(^memory\.TrimInterval: must be from 0 to 3600 seconds$)", 1},
      {"stream: a negative limit per client",
       server + R"(,"stream":{"Enabled":true,"MaxPerClient":-1},"gRpc":{)" + kBackend + "}}",
       R"(^stream\.MaxPerClient: must not be negative$)", 1},
      {"stream: fewer than no queue threads",
       server + R"(,"stream":{"Enabled":true,"QueueThreads":-1},"gRpc":{)" + kBackend + "}}",
       R"(^stream\.QueueThreads: must be from 0 to 1024$)", 1},
      {"stream: more than 1024 queue threads",
       server + R"(,"stream":{"QueueThreads":1025},"gRpc":{)" + kBackend + "}}",
       R"(^stream\.QueueThreads: must be from 0 to 1024$)", 1},
      {"stream: a negative timeout, checked with the protocol off too",
       server + R"(,"stream":{"Timeout":-1},"gRpc":{)" + kBackend + "}}",
       R"(^stream\.Timeout: must be from 0 to)", 1},
      {"unknown optional key",
       server + R"(,"shutdown":{"DrainTimout":3},"gRpc":{)" + kBackend + "}}",
       R"(^shutdown\.DrainTimout: unknown key \(did you mean DrainTimeout\?\)$)", 0},
      {"unknown section", server + R"(,"limts":{},"gRpc":{)" + kBackend + "}}",
       R"(^limts: unknown key \(did you mean limits\?\)$)", 0},
      {"TLS: a directory", server + R"(,"gRpc":{)" + kBackend + Tls("folder") + "}}",
       R"(^gRpc\.TlsCaFile: cannot read .*/folder: a directory$)", 1},
      {"TLS: a FIFO", server + R"(,"gRpc":{)" + kBackend + Tls("fifo.pem") + "}}",
       R"(^gRpc\.TlsCaFile: cannot read .*/fifo\.pem: not a regular file$)", 1},
      {"TLS: empty", server + R"(,"gRpc":{)" + kBackend + Tls("empty.pem") + "}}",
       R"(^gRpc\.TlsCaFile: .*/empty\.pem is empty$)", 1},
      {"TLS: binary garbage", server + R"(,"gRpc":{)" + kBackend + Tls("garbage.pem") + "}}",
       R"(^gRpc\.TlsCaFile: )", 1},
      {"TLS: no certificate in it", server + R"(,"gRpc":{)" + kBackend + Tls("ca.key") + "}}",
       R"(^gRpc\.TlsCaFile: holds no PEM certificate$)", 1},
      {"TLS: a certificate that does not parse",
       server + R"(,"gRpc":{)" + kBackend + Tls("broken.pem") + "}}",
       R"(^gRpc\.TlsCaFile: certificate 1 does not parse)", 1},
      {"TLS: huge", server + R"(,"gRpc":{)" + kBackend + Tls("huge.pem") + "}}",
       R"(^gRpc\.TlsCaFile: .*/huge\.pem is larger than 4 MiB$)", 1},
      {"TLS: a key that is not a key",
       server + R"(,"gRpc":{)" + kBackend + Tls("ca.pem", "gateway.test.pem", "ca.pem") + "}}",
       R"(^gRpc\.TlsKeyFile: holds no PEM private key that parses)", 1},
      {"TLS: the key of another certificate",
       server + R"(,"gRpc":{)" + kBackend + Tls("ca.pem", "gateway.test.pem", "other-ca.key") +
           "}}",
       R"(^gRpc\.TlsKeyFile: is not the key of the first certificate of TlsCertFile$)", 1},
      {"TLS: a certificate file without one",
       server + R"(,"gRpc":{)" + kBackend + Tls("ca.pem", "gateway.test.key", "gateway.test.key") +
           "}}",
       R"(^gRpc\.TlsCertFile: holds no PEM certificate$)", 1},
      {"TLS: all in order",
       server + R"(,"gRpc":{)" + kBackend + Tls("ca.pem", "gateway.test.pem", "gateway.test.key") +
           "}}",
       R"(configuration is valid$)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    auto check = testsupport::LaunchGateway(dir.path(), c.config, {}, {"--check-config"});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->Wait(Millis(10000)), c.status) << check->Output(Stream::Stderr);
    // The verdict that a configuration is valid goes to standard output, while problems and
    // warnings go to standard error. Status 0 alone does not decide, because the unknown-key cases
    // also end with 0 and their line is a warning.
    const Stream answer = c.status == 0 && c.line.find("valid") != std::string::npos
                              ? Stream::Stdout
                              : Stream::Stderr;
    EXPECT_TRUE(AnyLineMatches(check->Lines(answer), c.line)) << check->Output(answer);
    // A configuration that passes the check is one the gateway would start on, so it would not
    // exit by itself and the wait below would run out.
    if (c.status == 0) continue;

    // The same directory and configuration are used without the option, so both runs judge
    // identical input.
    auto startUp = testsupport::LaunchGateway(dir.path(), c.config);
    ASSERT_TRUE(startUp);
    EXPECT_EQ(startUp->Wait(Millis(10000)), 1);
    std::vector<std::string> lines = startUp->Lines(Stream::Stderr);
    // Calling back() on an empty vector is undefined, so the test has to stop here when nothing
    // was printed.
    ASSERT_FALSE(lines.empty());
    // Only the last line is fixed; the lines before it may name the problem. The space in front of
    // the words lets a timestamp precede them.
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(" Config error$"))) << lines.back();
  }
}

// Anything on the command line but one known option is refused with the usage, and nothing
// starts.
TEST(CommandLine, OnlyKnownOptionsAreTaken) {
  struct Case {
    std::vector<std::string> args;
    int status;
    Stream stream;
    std::string line;
  };
  // Wrong usage ends with 2, which keeps it apart from the 1 of a bad configuration. The last case
  // joins two options that are each valid alone, to show that just one is taken at a time.
  const std::vector<Case> cases = {
      {{"--version"}, 0, Stream::Stdout, R"(^kolvanta \d+\.\d+\.\d+$)"},
      {{"--help"}, 0, Stream::Stdout, R"(--check-config)"},
      {{"--serve"}, 2, Stream::Stderr, R"(^usage: kolvanta )"},
      {{"config.json"}, 2, Stream::Stderr, R"(^usage: kolvanta )"},
      {{"--check-config", "--version"}, 2, Stream::Stderr, R"(^usage: kolvanta )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    testenv::TempDir dir;
    // The configuration given is a usable one, so a gateway that ignored the argument would really
    // start and not stop on a configuration error, which would hide the mistake.
    auto p = testsupport::LaunchGateway(
        dir.path(), testsupport::GatewayConfig(testsupport::FreePort(), kBackend), {}, c.args);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(Millis(10000)), c.status);
    EXPECT_TRUE(AnyLineMatches(p->Lines(c.stream), c.line)) << p->Output(c.stream);
    // The gateway prints its address just before it listens, so the absence of that line shows
    // that no case got as far as serving, including those that end with 0.
    EXPECT_FALSE(AnyLineMatches(p->Lines(Stream::Stderr), "Address: "));
  }
}

}  // namespace
