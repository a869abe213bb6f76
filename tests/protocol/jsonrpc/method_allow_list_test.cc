/*
 * Checks the patterns that decide which backend methods may be called. Parse turns a list of
 * Target.method patterns into an allow list or refuses it with an error, and Allows then matches
 * the target and the method separately against each pattern.
 */
#include "protocol/jsonrpc/method_allow_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(MethodAllowList, MatchesTargetAndMethodEachOnItsOwn) {
  auto [list, err] =
      jsonrpc::MethodAllowList::Parse({"Echo.*", "*.get", "Math.add", "User*.find*Id", "*.*x"});
  ASSERT_FALSE(err) << err.Text();
  struct Case {
    std::string target;
    std::string method;
    bool allowed;
  };
  // "User.findId" passes because both stars in "User*.find*Id" match nothing. "Any.box" passes
  // through "*.*x", while "xbo" fails as it does not end in x.
  const std::vector<Case> cases = {
      {"Echo", "say", true},
      {"Echo", "", true},  // "*" matches an empty run too
      {"Echo2", "say", false},
      {"echo", "say", false},  // letter case counts, as the backend sees it
      {"Store", "get", true},
      {"Store", "getAll", false},
      {"Math", "add", true},
      {"Math", "addAll", false},
      {"Math", "sub", false},
      {"Users", "findById", true},
      {"User", "findId", true},
      {"Users", "findByName", false},
      {"Any", "box", true},
      {"Any", "xbo", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.Allows(c.target, c.method), c.allowed) << c.target << "." << c.method;
  }
}

TEST(MethodAllowList, RefusesPatternsThatAreNotTargetDotMethod) {
  for (const char* pattern :
       {"Echo", "Echo.", ".say", "Echo.say.more", "Echo.s y", "*", "É.say", "Echo..say", ""}) {
    auto [list, err] = jsonrpc::MethodAllowList::Parse({"Math.add", pattern});
    ASSERT_TRUE(err) << pattern;
    // The error text has to open with the refused pattern in quotes.
    EXPECT_EQ(err.Text().find('"' + std::string(pattern) + '"'), 0u) << err.Text();
  }
}

}  // namespace
