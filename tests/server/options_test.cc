/*
 * Checks how server options are built from a configuration section, how invalid values are
 * replaced, and how the default hooks behave. The table tests copy the plain fields of Options
 * into a comparable struct, so one comparison covers them all, and the hooks are checked apart.
 * NewOptions is given seconds and must yield nanoseconds, while FillDefaults works on values
 * already in nanoseconds. The later tests call the default ID generator, the same-origin check and
 * the URL host parser directly. One of them replaces a global generator and has to put it back.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <set>

#include "websocket/url.h"

namespace server {
namespace {

// One millisecond in nanoseconds, for ping periods that are not whole seconds.
constexpr int64_t kMs = 1'000'000;

// The rows below fill this by position, so a change in the field order silently changes their
// meaning.
struct Durations {
  int64_t WriteTimeout, ReadTimeout, PongTimeout, PingTimeout, PingPeriod, MaxMessageSize;
  bool BinaryMessage;
  int64_t ReadBufferSize, WriteBufferSize;
  bool operator==(const Durations&) const = default;
};

// Must list the fields in the order of the struct, because most of them share one type and a swap
// would compile.
Durations Of(const Options& o) {
  return {o.WriteTimeout,   o.ReadTimeout,   o.PongTimeout,    o.PingTimeout,    o.PingPeriod,
          o.MaxMessageSize, o.BinaryMessage, o.ReadBufferSize, o.WriteBufferSize};
}

void PrintTo(const Durations& d, std::ostream* os) {
  *os << d.WriteTimeout << "/" << d.ReadTimeout << "/" << d.PongTimeout << "/" << d.PingTimeout
      << "/" << d.PingPeriod << "/" << d.MaxMessageSize << "/" << d.BinaryMessage << "/"
      << d.ReadBufferSize << "/" << d.WriteBufferSize;
}

struct NewOptionsCase {
  const char* name;
  // Filled in another order than the expected values: the binary flag comes last here but before
  // the two buffer sizes there.
  config::WebsocketConfig section;
  Durations want;
};

class NewOptionsTest : public testing::TestWithParam<NewOptionsCase> {};

TEST_P(NewOptionsTest, Derives) {
  Options options = NewOptions(GetParam().section);
  EXPECT_EQ(Of(options), GetParam().want);
  // Only shows that a hook is installed; what the default hooks do is tested further down.
  EXPECT_TRUE(options.OnError);
  EXPECT_TRUE(options.OnCheckOrigin);
  EXPECT_TRUE(options.IDGenerator);
}

// The ping period is nine tenths of the ping timeout: 10 s gives 9 s, 1 s gives 900 ms, 255 s
// gives 229.5 s. A zero timeout stays zero, but the period becomes 54 s, nine tenths of 60 s.
// Sizes of zero or less become 1024 for messages and 4096 for buffers, even at INT64_MIN.
INSTANTIATE_TEST_SUITE_P(
    Sections, NewOptionsTest,
    testing::Values(
        NewOptionsCase{"configuration_defaults",
                       {0, 0, 60, 10, 1024, 4096, 4096, false},
                       {0, 0, 60 * kSecond, 10 * kSecond, 9 * kSecond, 1024, false, 4096, 4096}},
        NewOptionsCase{"all_zero", {}, {0, 0, 0, 0, 54 * kSecond, 1024, false, 4096, 4096}},
        NewOptionsCase{"ping_timeout_one_second",
                       {1, 2, 3, 1, 10, 20, 30, true},
                       {kSecond, 2 * kSecond, 3 * kSecond, kSecond, 900 * kMs, 10, true, 20, 30}},
        NewOptionsCase{"largest_durations",
                       {255, 255, 255, 255, 1, 1, 1, false},
                       {255 * kSecond, 255 * kSecond, 255 * kSecond, 255 * kSecond, 229'500 * kMs,
                        1, false, 1, 1}},
        NewOptionsCase{"negative_sizes",
                       {0, 0, 0, 0, -5, -1, INT64_MIN, false},
                       {0, 0, 0, 0, 54 * kSecond, 1024, false, 4096, 4096}}),
    [](const testing::TestParamInfo<NewOptionsCase>& info) { return info.param.name; });

struct ValidateCase {
  const char* name;
  Durations given;
  Durations want;
};

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

// The reverse of Of. The hooks are left as a new Options has them.
Options With(const Durations& d) {
  Options o;
  o.WriteTimeout = d.WriteTimeout;
  o.ReadTimeout = d.ReadTimeout;
  o.PongTimeout = d.PongTimeout;
  o.PingTimeout = d.PingTimeout;
  o.PingPeriod = d.PingPeriod;
  o.MaxMessageSize = d.MaxMessageSize;
  o.BinaryMessage = d.BinaryMessage;
  o.ReadBufferSize = d.ReadBufferSize;
  o.WriteBufferSize = d.WriteBufferSize;
  return o;
}

TEST_P(ValidateTest, ReplacesInvalidValuesAndIsIdempotent) {
  Options options = With(GetParam().given);
  options.FillDefaults();
  EXPECT_EQ(Of(options), GetParam().want);
  // A second call must find nothing left to replace, so options may pass through FillDefaults more
  // than once.
  options.FillDefaults();
  EXPECT_EQ(Of(options), GetParam().want);
}

// Zero and negative differ for some fields: a PongTimeout of 0 is kept while -1 becomes 60 s, and
// a PingTimeout of -1 is kept as it is. The last row shows that fields are not checked against
// each other: a PingPeriod of 5 stays although the PingTimeout is 4.
INSTANTIATE_TEST_SUITE_P(
    Fields, ValidateTest,
    testing::Values(
        ValidateCase{"all_zero", {}, {0, 0, 0, 0, 54 * kSecond, 1024, false, 4096, 4096}},
        ValidateCase{"negatives",
                     {-1, -1, -1, -1, -1, -1, true, -1, -1},
                     {0, 0, 60 * kSecond, -1, 54 * kSecond, 1024, true, 4096, 4096}},
        ValidateCase{
            "valid_values_kept", {1, 2, 3, 4, 5, 6, false, 7, 8}, {1, 2, 3, 4, 5, 6, false, 7, 8}}),
    [](const testing::TestParamInfo<ValidateCase>& info) { return info.param.name; });

TEST(ValidateHooksTest, InstallsDefaultsAndKeepsOwnHooks) {
  Options defaults;
  defaults.FillDefaults();
  http::Request request;
  http::Response response;
  // The default error hook can be called and leaves the body empty.
  defaults.OnError(response, request, 400, errors::New("x"));
  EXPECT_EQ(response.body(), "");
  request.set(boost::beast::http::field::host, "a.example");
  request.set(boost::beast::http::field::origin, "http://b.example");
  EXPECT_FALSE(defaults.OnCheckOrigin(request));
  EXPECT_EQ(defaults.IDGenerator(request).size(), 36u);

  Options own;
  // Accepts the very request that the default check refused above, which tells the two hooks
  // apart.
  own.OnCheckOrigin = [](const http::Request&) { return true; };
  own.IDGenerator = [](const http::Request&) { return std::string("mine"); };
  own.FillDefaults();
  EXPECT_TRUE(own.OnCheckOrigin(request));
  EXPECT_EQ(own.IDGenerator(request), "mine");
}

TEST(ValidateHooksTest, InstallsTheDefaultGeneratorHeldAtValidation) {
  IDGeneratorHook saved = DefaultIDGenerator;
  DefaultIDGenerator = [](const http::Request&) { return std::string("replaced"); };
  Options options;
  options.FillDefaults();
  // Put back before the generator is called, so "replaced" can only come from a copy that
  // FillDefaults took. It also keeps the replacement from leaking into other tests that use the
  // global.
  DefaultIDGenerator = saved;
  EXPECT_EQ(options.IDGenerator(http::Request{}), "replaced");
}

TEST(UUIDTest, VersionFourLowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = DefaultIDGenerator(http::Request{});
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t pos = 0; pos < id.size(); ++pos) {
      // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at these indexes and make 36 characters
      // in all.
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(id[pos], '-') << id;
      } else {
        EXPECT_TRUE((id[pos] >= '0' && id[pos] <= '9') || (id[pos] >= 'a' && id[pos] <= 'f')) << id;
      }
    }
    // The first digit of the third group is the version.
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group starts with the bits 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

struct OriginCase {
  const char* name;
  std::vector<std::string> origins;
  std::optional<std::string> host;
  bool accepted;
};

class SameOriginTest : public testing::TestWithParam<OriginCase> {};

TEST_P(SameOriginTest, Decides) {
  http::Request request;
  if (GetParam().host) request.set(boost::beast::http::field::host, *GetParam().host);
  // insert adds a further Origin field where set would replace the one before, and the rows with
  // two origins need both.
  for (const std::string& origin : GetParam().origins)
    request.insert(boost::beast::http::field::origin, origin);
  EXPECT_EQ(CheckSameOrigin(request), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, SameOriginTest,
    testing::Values(
        OriginCase{"no_origin", {}, "a.example", true},
        OriginCase{"same_host", {"http://a.example"}, "a.example", true},
        OriginCase{"same_host_and_port", {"https://a.example:8080"}, "a.example:8080", true},
        OriginCase{
            "path_query_fragment_userinfo", {"http://u:p@a.example:1/x?y#z"}, "a.example:1", true},
        OriginCase{"ipv6_with_port", {"http://[::1]:80"}, "[::1]:80", true},
        OriginCase{"differs_in_case", {"http://A.example"}, "a.example", false},
        OriginCase{"differs_in_port", {"http://a.example:81"}, "a.example:80", false},
        OriginCase{"port_not_written", {"http://a.example"}, "a.example:80", false},
        OriginCase{"other_host", {"http://b.example"}, "a.example", false},
        OriginCase{
            "first_value_decides", {"http://b.example", "http://a.example"}, "a.example", false},
        OriginCase{"first_value_decides_accept",
                   {"http://a.example", "http://b.example"},
                   "a.example",
                   true},
        OriginCase{"null_origin", {"null"}, "a.example", false},
        OriginCase{"space_in_host", {"http://a example"}, "a example", false},
        OriginCase{"missing_scheme", {"://a.example"}, "a.example", false},
        OriginCase{"colon_in_first_segment", {"1http://a.example"}, "a.example", false},
        OriginCase{"unclosed_ipv6", {"http://[::1"}, "[::1", false},
        OriginCase{"bad_port", {"http://a.example:8x"}, "a.example:8x", false},
        OriginCase{"bad_escape", {"http://a%zz.example"}, "a%zz.example", false},
        OriginCase{"control_byte", {"http://a.example\x7f"}, "a.example\x7f", false},
        OriginCase{"opaque_url_has_no_host", {"mailto:a.example"}, "", true}),
    [](const testing::TestParamInfo<OriginCase>& info) { return info.param.name; });

// %C3%A9 becomes the two bytes of one UTF-8 character, while %41, an escaped ASCII letter, makes
// the host an error.
TEST(URLHostTest, UnescapesBytesBeyondASCIIOnly) {
  auto [host, err] = websocket::URLHost("http://caf%C3%A9.example");
  EXPECT_FALSE(err);
  EXPECT_EQ(host, "caf\xc3\xa9.example");
  EXPECT_TRUE(websocket::URLHost("http://%41.example").second);
}

}  // namespace
}  // namespace server
