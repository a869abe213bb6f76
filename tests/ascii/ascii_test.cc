// ASCII character classes and letter case: what protocol text may hold, and bytes beyond ASCII
// left alone.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "ascii/ascii.h"

namespace {

TEST(Lower, OnlyASCIILettersChange) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"JsonRPC", "jsonrpc"},
      {"already lower 0-9 _-.", "already lower 0-9 _-."},
      {"@[`{", "@[`{"},                  // next to the letters, but not letters
      {"CAF\xC3\x89", "caf\xC3\x89"},    // "CAFÉ" in UTF-8: É stays
      {"\xC0\xC9\xDE", "\xC0\xC9\xDE"},  // Latin-1 capitals stay
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::Lower(c.text), c.lower) << c.text;
}

TEST(Classes, TokenCharacters) {
  for (char c : std::string("!#$%&'*+-.^_`|~azAZ09")) EXPECT_TRUE(ascii::IsTokenChar(c)) << c;
  for (char c : std::string("\"(),/:;<=>?@[\\]{} \t\x7f\x80\xff")) {
    EXPECT_FALSE(ascii::IsTokenChar(c)) << static_cast<int>(c);
  }
  EXPECT_FALSE(ascii::IsTokenChar('\0'));
}

// In the C locale, the one every process starts in and which the gateway never leaves, the C
// library's classes are ASCII's: so replacing them changed nothing.
TEST(Classes, AgreeWithTheCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<char>(b);
    EXPECT_EQ(ascii::IsAlpha(c), std::isalpha(b) != 0) << b;
    EXPECT_EQ(ascii::IsDigit(c), std::isdigit(b) != 0) << b;
    EXPECT_EQ(ascii::IsAlnum(c), std::isalnum(b) != 0) << b;
    EXPECT_EQ(ascii::IsHexDigit(c), std::isxdigit(b) != 0) << b;
    EXPECT_EQ(ascii::Lower(c), static_cast<char>(std::tolower(b))) << b;
  }
}

}  // namespace
