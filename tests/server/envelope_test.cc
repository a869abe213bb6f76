/*
 * Checks both directions of the message envelope: ReadRequest, which picks the protocol name,
 * identifier and body out of a client's JSON, and EncodeResponse, which writes a reply. Most cases
 * sit in tables run through parameterised tests, one row per rule. Identifiers and bodies travel
 * as raw JSON text, so the tables compare exact text rather than parsed values. Reading reports
 * nothing on bad input and yields an empty envelope, while encoding returns an error and must not
 * touch the output. The last test joins the two, feeding a read request back in as a reply.
 */
#include "server/envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

struct ReadCase {
  // Becomes the suffix of the generated test's name, so it must be unique in its table and use
  // only letters, digits and underscores.
  const char* name;
  std::string payload;
  // Decoded, unlike the two fields below: quotes are gone and escapes resolved. Empty stands for a
  // missing or non-string protocol as well as for unreadable input.
  std::string protocol;
  // Raw JSON text, so a string identifier keeps its quotes. An absent key and a JSON null both
  // read as no value.
  std::optional<std::string> id;
  std::optional<std::string> body;
};

class ReadRequestTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequestTest, Fields) {
  const ReadCase& c = GetParam();
  Request request = ReadRequest(c.payload);
  EXPECT_EQ(request.Protocol, c.protocol);
  EXPECT_EQ(request.ID, c.id);
  EXPECT_EQ(request.Body, c.body);
}

// Converts to an empty optional of whatever type is needed, so the same word fills identifier,
// error and body slots in the tables.
const std::nullopt_t none = std::nullopt;

// Keys match in any letter case and the last occurrence wins: "id":1 followed by "ID":2 gives 2,
// and a later null clears an earlier value. A protocol that is not a string is skipped instead, so
// "a", then 5, then null still gives "a". Only the first JSON value counts, and text after it is
// ignored. That value must be a complete, valid object: a missing final brace empties even the
// fields already seen.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, ReadRequestTest,
    testing::Values(
        ReadCase{"plain", R"({"protocol":"jsonrpc","id":1,"body":{"a":1}})", "jsonrpc", "1",
                 R"({"a":1})"},
        ReadCase{"raw_text_kept",
                 " \n{ \"protocol\" : \"p\", \"id\" : 1.50 , \"body\" : [ 1, \"x y\" ] }", "p",
                 "1.50", R"([ 1, "x y" ])"},
        ReadCase{"string_escapes_kept", R"({"protocol":"p","id":"a\u003c\"","body":"\n"})", "p",
                 R"("a\u003c\"")", R"("\n")"},
        ReadCase{"keys_any_case", R"({"PROTOCOL":"p","Id":true,"bOdY":false})", "p", "true",
                 "false"},
        ReadCase{"escaped_key", R"({"prot\u006fcol":"p","\u0069d":2,"body":3})", "p", "2", "3"},
        ReadCase{"protocol_unescaped", R"({"protocol":"a\"b\u00e9","body":1})", "a\"b\xc3\xa9",
                 none, "1"},
        ReadCase{"last_occurrence_wins",
                 R"({"protocol":"a","PROTOCOL":"b","id":1,"ID":2,"body":1,"body":2})", "b", "2",
                 "2"},
        ReadCase{"exact_then_folded_last_wins", R"({"Protocol":"a","protocol":"b"})", "b", none,
                 none},
        ReadCase{"null_clears_earlier", R"({"protocol":"p","id":1,"id":null,"body":1,"body":null})",
                 "p", none, none},
        ReadCase{"non_string_protocol_keeps_earlier",
                 R"({"protocol":"a","protocol":5,"protocol":null,"body":1})", "a", none, "1"},
        ReadCase{"non_string_protocol_alone", R"({"protocol":{"x":1},"id":"i","body":1})", "",
                 R"("i")", "1"},
        ReadCase{"other_keys_skipped",
                 R"({"x":{"protocol":"no"},"protocols":"no","p":1,"protocol":"p","body":[]})", "p",
                 none, "[]"},
        ReadCase{"first_of_two_objects", R"({"protocol":"a","body":1}{"protocol":"b","body":2})",
                 "a", none, "1"},
        ReadCase{"garbage_after_first", R"({"protocol":"a","body":1} ]]] not json)", "a", none,
                 "1"},
        ReadCase{"empty", "", "", none, none}, ReadCase{"whitespace_only", "  \n", "", none, none},
        ReadCase{"truncated", R"({"protocol":"a","body":1)", "", none, none},
        ReadCase{"trailing_comma", R"({"protocol":"a","body":1,})", "", none, none},
        ReadCase{"array", R"([{"protocol":"a","body":1}])", "", none, none},
        ReadCase{"string", R"("protocol")", "", none, none},
        ReadCase{"bad_inner_value", R"({"protocol":"a","body":[1,}])", "", none, none}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// The brackets balance, so the empty envelope comes from the depth and not from bad syntax. A
// reader that recursed once per level with no limit could run out of stack here.
TEST(ReadRequestDepthTest, DeepNestingGivesEmptyEnvelopeWithoutCrashing) {
  std::string deep =
      R"({"protocol":"p","body":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  Request request = ReadRequest(deep);
  EXPECT_EQ(request.Protocol, "");
  EXPECT_FALSE(request.Body);
}

struct EncodeCase {
  const char* name;
  Response response;
  // The expected reply without the prefix that the test puts in front of it.
  std::string want;
};

class EncodeResponseTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeResponseTest, Bytes) {
  const EncodeCase& c = GetParam();
  // Existing content shows that the encoder appends to the string and does not replace it.
  std::string out = "prefix:";
  errors::Error err = EncodeResponse(c.response, out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "prefix:" + c.want);
}

// The data argument is raw JSON text, not a string to be quoted: "null" writes "data":null, while
// leaving it out drops the key altogether.
protocol::Error Err(int64_t code, std::string message,
                    std::optional<std::string> data = std::nullopt) {
  return protocol::NewError(code, errors::New(std::move(message)), std::move(data));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EncodeResponseTest,
    testing::Values(
        EncodeCase{"result",
                   {"jsonrpc", "1", none, R"({"result":"x"})"},
                   R"({"protocol":"jsonrpc","id":1,"body":{"result":"x"}})"},
        EncodeCase{"whitespace_removed_outside_strings",
                   {"p", " { \"k\" : [ 1 , 2 ] } ", none, "\t[ \"a b\" ,\n1.50 ]\n"},
                   R"({"protocol":"p","id":{"k":[1,2]},"body":["a b",1.50]})"},
        EncodeCase{"html_escapes_in_raw_strings",
                   {"p", R"("<a&b>")", none, "\"\xe2\x80\xa8\xe2\x80\xa9\""},
                   R"({"protocol":"p","id":"\u003ca\u0026b\u003e","body":"\u2028\u2029"})"},
        EncodeCase{"existing_escapes_and_key_order_kept",
                   {"p", R"("\n\u0041")", none, R"({"b":1,"a":2,"b":3})"},
                   R"({"protocol":"p","id":"\n\u0041","body":{"b":1,"a":2,"b":3}})"},
        EncodeCase{"no_id", {"p", none, none, "1"}, R"({"protocol":"p","id":null,"body":1})"},
        EncodeCase{
            "empty_result_is_null", {"p", "7", none, ""}, R"({"protocol":"p","id":7,"body":null})"},
        EncodeCase{"absent_result_is_null",
                   {"p", "7", none, none},
                   R"({"protocol":"p","id":7,"body":null})"},
        EncodeCase{"scalar_ids",
                   {"p", "false", none, "true"},
                   R"({"protocol":"p","id":false,"body":true})"},
        EncodeCase{"protocol_string_rule",
                   {"a\"\\\n\r\t\x01<>&\xe2\x80\xa8\xff\xc3\xa9", none, none, "1"},
                   "{\"protocol\":"
                   "\"a\\\"\\\\\\n\\r\\t\\u0001\\u003c\\u003e\\u0026\\u2028\\ufffd\xc3\xa9\","
                   "\"id\":null,\"body\":1}"},
        EncodeCase{
            "error_without_data",
            {"p", "1", Err(-32000, "backend failed"), none},
            R"({"protocol":"p","id":1,"error":{"code":-32000,"message":"backend failed"},"body":null})"},
        EncodeCase{"error_body_always_null",
                   {"p", "1", Err(5, "m"), "{\"ignored\":1}"},
                   R"({"protocol":"p","id":1,"error":{"code":5,"message":"m"},"body":null})"},
        EncodeCase{
            "error_message_escaped",
            {"p", none, Err(-1, "<b> \"q\"\n"), none},
            R"({"protocol":"p","id":null,"error":{"code":-1,"message":"\u003cb\u003e \"q\"\n"},"body":null})"},
        EncodeCase{
            "error_data_object",
            {"p", "1", Err(1, "m", R"( { "x" : "<" } )"), none},
            R"({"protocol":"p","id":1,"error":{"code":1,"message":"m","data":{"x":"\u003c"}},"body":null})"},
        EncodeCase{
            "error_data_null_written",
            {"p", "1", Err(1, "m", "null"), none},
            R"({"protocol":"p","id":1,"error":{"code":1,"message":"m","data":null},"body":null})"},
        EncodeCase{
            "error_data_zero_false_empty",
            {"p", "1", Err(0, "", "\"\""), none},
            R"({"protocol":"p","id":1,"error":{"code":0,"message":"","data":""},"body":null})"},
        EncodeCase{
            "error_code_extremes",
            {"p", "1", Err(INT64_MIN, "m"), none},
            R"({"protocol":"p","id":1,"error":{"code":-9223372036854775808,"message":"m"},"body":null})"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// A text reply is UTF-8 whatever the raw texts carry; a binary one keeps their bytes.
TEST(EncodeResponseFrameTest, TextRepliesReplaceInvalidUTF8AndBinaryRepliesKeepIt) {
  struct Case {
    // Only labels failures, since these cases run in one loop and not as separate tests.
    const char* name;
    Response response;
    std::string text;
    std::string binary;
  };
  const std::vector<Case> cases = {
      {"id",
       {"p",
        "\"\xff"
        "a\xe2\x82\"",
        none, "1"},
       R"({"protocol":"p","id":"\ufffda\ufffd","body":1})",
       "{\"protocol\":\"p\",\"id\":\"\xff"
       "a\xe2\x82\",\"body\":1}"},
      {"id_valid_kept",
       {"p", "[\"\xc3\xa9\",{\"\xf0\x9f\x98\x80\":1}]", none, "1"},
       "{\"protocol\":\"p\",\"id\":[\"\xc3\xa9\",{\"\xf0\x9f\x98\x80\":1}],\"body\":1}",
       "{\"protocol\":\"p\",\"id\":[\"\xc3\xa9\",{\"\xf0\x9f\x98\x80\":1}],\"body\":1}"},
      {"body",
       {"p", "1", none, "{\"r\":\"\xed\xa0\x80\"}"},
       R"({"protocol":"p","id":1,"body":{"r":"\ufffd\ufffd\ufffd"}})",
       "{\"protocol\":\"p\",\"id\":1,\"body\":{\"r\":\"\xed\xa0\x80\"}}"},
      {"error_data",
       {"p", "\"\xc0\"", Err(1, "m\xff", "\"\xf0\x9f\x98\""), none},
       R"({"protocol":"p","id":"\ufffd","error":{"code":1,"message":"m\ufffd","data":"\ufffd"},"body":null})",
       "{\"protocol\":\"p\",\"id\":\"\xc0\",\"error\":{\"code\":1,\"message\":\"m\\ufffd\","
       "\"data\":\"\xf0\x9f\x98\"},\"body\":null}"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because the encoder appends.
    std::string text, binary;
    ASSERT_FALSE(EncodeResponse(c.response, text, ReplyFrame::Text)) << c.name;
    ASSERT_FALSE(EncodeResponse(c.response, binary, ReplyFrame::Binary)) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(binary, c.binary) << c.name;
  }
}

struct UnencodableCase {
  const char* name;
  Response response;
};

class UnencodableTest : public testing::TestWithParam<UnencodableCase> {};

// Body and data come late in the reply, after the protocol and identifier. An encoder that wrote
// as it went would have to undo that part on failure, or a caller's buffer would be left holding
// half a reply.
TEST_P(UnencodableTest, FailsAndLeavesOutputUntouched) {
  std::string out = "kept";
  errors::Error err = EncodeResponse(GetParam().response, out);
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Text().empty());
  EXPECT_EQ(out, "kept");
}

// Stricter than reading: "1 2" fails here, though ReadRequest accepts text after the first value.
// An empty body is allowed and means null, but a body of spaces fails, and so does empty error
// data.
INSTANTIATE_TEST_SUITE_P(
    Replies, UnencodableTest,
    testing::Values(UnencodableCase{"body_not_json", {"p", "1", none, "not json"}},
                    UnencodableCase{"body_two_values", {"p", "1", none, "1 2"}},
                    UnencodableCase{"body_truncated", {"p", "1", none, "{\"a\":"}},
                    UnencodableCase{"body_whitespace_only", {"p", "1", none, "  "}},
                    UnencodableCase{"id_not_json", {"p", "{", none, "1"}},
                    UnencodableCase{"data_not_json", {"p", "1", Err(1, "m", "nope"), none}},
                    UnencodableCase{"data_empty", {"p", "1", Err(1, "m", ""), none}}),
    [](const testing::TestParamInfo<UnencodableCase>& info) { return info.param.name; });

// The identifiers are already compact and hold nothing that needs escaping, so they must return
// byte for byte; -0.5e3, for one, must not turn into -500.
TEST(EnvelopeRoundTripTest, IdentifierComesBackAsSent) {
  for (std::string id :
       {"1", "-0.5e3", R"("s")", R"({"a":[1,{"b":null}]})", "[true,false]", "true", "false"}) {
    Request request = ReadRequest(R"({"protocol":"p","id":)" + id + R"(,"body":{}})");
    std::string out;
    ASSERT_FALSE(EncodeResponse({request.Protocol, request.ID, none, request.Body}, out));
    EXPECT_EQ(out, R"({"protocol":"p","id":)" + id + R"(,"body":{}})");
  }
}

}  // namespace
}  // namespace server
