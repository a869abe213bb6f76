// Character classes and letter case of ASCII, the same in every locale: protocol text (header
// names, schemes, host names, tokens) is ASCII by definition, and a byte beyond it is never a
// letter or a digit here, whatever the C library's locale would say.
#pragma once

#include <string>
#include <string_view>

namespace ascii {

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || (c >= 'a' && c <= 'z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
constexpr bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An HTTP token character (tchar): a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool IsTokenChar(char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// 'A' to 'Z' become 'a' to 'z'; every other byte stays as it is.
constexpr char Lower(char c) { return IsUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

}  // namespace ascii
