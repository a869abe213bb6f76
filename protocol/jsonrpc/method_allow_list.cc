/*
 * Checks a call's target and method against configured patterns. Parse validates each entry and
 * cuts it at its dot, and Allows matches the two halves separately, so a "*" in the target never
 * reaches into the method. Letter case counts, and a list without patterns allows nothing.
 */
#include "protocol/jsonrpc/method_allow_list.h"

namespace jsonrpc {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '$' || c == '*';
}

bool IsSegment(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// Whether `text` matches `pattern`, where "*" matches any run of characters. The last "*" seen
// is the only one ever resumed, which keeps the match linear in practice.
bool Matches(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  // "a*c" on "abcc": the star first takes nothing, "b" fails against "c" and the star grows to
  // "b"; the first "c" matches but leaves text over, so the star grows to "bc" and the last "c"
  // ends both.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

errors::Result<MethodAllowList> MethodAllowList::Parse(const std::vector<std::string>& patterns) {
  MethodAllowList list;
  for (const std::string& entry : patterns) {
    const size_t dot = entry.find('.');
    const std::string_view whole = entry;
    // A second dot falls into the method half, where IsNameChar refuses it: "a.b.c" fails, as does
    // "a." with its empty method.
    if (dot == std::string::npos || !IsSegment(whole.substr(0, dot)) ||
        !IsSegment(whole.substr(dot + 1))) {
      return {MethodAllowList(), errors::New("\"" + entry +
                                             "\" is not of the form Target.method (letters, "
                                             "digits, _, -, $ and * on each side of one dot)")};
    }
    list.patterns_.push_back({entry.substr(0, dot), entry.substr(dot + 1)});
  }
  return {std::move(list), {}};
}

bool MethodAllowList::Allows(std::string_view target, std::string_view method) const {
  for (const Pattern& pattern : patterns_) {
    if (Matches(pattern.target, target) && Matches(pattern.method, method)) return true;
  }
  return false;
}

}  // namespace jsonrpc
