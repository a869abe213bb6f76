/*
 * Table-driven checks of the JSON-RPC text format in both directions. Request bodies go through
 * jsonrpc::ParseRequest and must give either a method with string parameters or an error that has
 * a text; results go through jsonrpc::EncodeResponse and must give exact bytes. The tests share no
 * state, so a case can be added or moved without touching the others.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/jsonrpc/jsonrpc.h"

namespace {

using Params = std::vector<std::string>;

// Missing, null and empty params all give an empty list, and a null element becomes "". Keys match
// in any case, and a repeated key replaces the earlier value whole: ["1"] followed by ["2","3"]
// leaves two parameters, not three.
TEST(ParseRequest, ReadsMethodAndParams) {
  struct Case {
    std::string body;
    std::string method;
    Params params;
  };
  const std::vector<Case> cases = {
      {R"({"method":"Probe.ping","params":["a","b"]})", "Probe.ping", {"a", "b"}},
      {R"({"method":"A.b"})", "A.b", {}},
      {R"({"method":"A.b","params":null})", "A.b", {}},
      {R"({"method":"A.b","params":[]})", "A.b", {}},
      {R"({"method":"A.b","params":["x",""]})", "A.b", {"x", ""}},
      {R"({"method":"A.b","params":[null]})", "A.b", {""}},
      {R"({"METHOD":"A.b","Params":["p"]})", "A.b", {"p"}},
      {R"({"jsonrpc":"2.0","id":7,"method":"A.b"})", "A.b", {}},
      {R"({"method":"A.b","method":"C.d"})", "C.d", {}},
      {R"({"method":"A.b","params":["1"],"params":["2","3"]})", "A.b", {"2", "3"}},
      {R"({"method":null})", "", {}},
      {R"(null)", "", {}},
      {R"({"method":"\u0041.b","params":["\ud83d\ude00"]})", "A.b", {"\xF0\x9F\x98\x80"}},
      {" \n{ \"method\" : \"A.b\" } \t", "A.b", {}},
  };
  for (const Case& c : cases) {
    auto [request, err] = jsonrpc::ParseRequest(c.body);
    EXPECT_FALSE(err) << c.body << ": " << err.Text();
    EXPECT_EQ(request.Method, c.method) << c.body;
    EXPECT_EQ(request.Params, c.params) << c.body;
  }
}

// Parameters must be strings in an array, so the number 1 is refused, not converted. A bare null
// is absent here because it parses as an empty request.
TEST(ParseRequest, RejectsWhatIsNotARequest) {
  const std::vector<std::string> bodies = {
      R"({"method":"A.b","params":[1]})",
      R"({"method":"A.b","params":"x"})",
      R"({"method":"A.b","params":{"a":"b"}})",
      R"({"method":5})",
      R"({"method":["A.b"]})",
      R"(["A.b"])",
      R"("A.b")",
      R"(42)",
      R"({"method":"A.b",})",
      R"({"method":"A.b"} {})",
      R"({"method":"A.b")",
      "",
  };
  for (const std::string& body : bodies) {
    auto [request, err] = jsonrpc::ParseRequest(body);
    EXPECT_TRUE(err) << body;
    EXPECT_FALSE(err.Text().empty()) << body;
  }
}

TEST(EncodeResponse, WritesResultByTheStringRule) {
  struct Case {
    std::string result;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", "{}"},
      {"ok", R"({"result":"ok"})"},
      {"<a&b>", R"({"result":"\u003ca\u0026b\u003e"})"},
      {"line\n\"q\"", R"({"result":"line\n\"q\""})"},
      {"caf\xC3\xA9", "{\"result\":\"caf\xC3\xA9\"}"},
      {"\xFF", R"({"result":"\ufffd"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonrpc::EncodeResponse({c.result}), c.body);
  }
}

}  // namespace
