// The methods a gateway relays: patterns of "Target.method" in which "*" stands for any run of
// characters without a dot ("Echo.*", "*.get", "Math.add").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace jsonrpc {

class MethodAllowList {
 public:
  // Every pattern of `patterns`, or the failure of the first one that is not a target and a
  // method, each made of letters, digits, "_", "-", "$" and "*", joined by one dot.
  static errors::Result<MethodAllowList> Parse(const std::vector<std::string>& patterns);

  // True when the target and method the backend would receive match a pattern.
  bool Allows(std::string_view target, std::string_view method) const;

 private:
  struct Pattern {
    std::string target;
    std::string method;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace jsonrpc
