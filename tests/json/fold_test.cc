// Key matching without regard to letter case: Unicode simple folding and its ASCII form.
#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>
#include <string>

#include "json/json.h"

namespace {

struct FoldCase {
  const char* a;
  const char* b;
  bool unicode;  // json::EqualFold
  bool ascii;    // json::EqualFoldASCII
};

class Fold : public testing::TestWithParam<FoldCase> {};

TEST_P(Fold, MatchesGoSemantics) {
  const FoldCase& c = GetParam();
  EXPECT_EQ(json::EqualFold(c.a, c.b), c.unicode);
  EXPECT_EQ(json::EqualFold(c.b, c.a), c.unicode);
  EXPECT_EQ(json::EqualFoldASCII(c.a, c.b), c.ascii);
  EXPECT_EQ(json::EqualFoldASCII(c.b, c.a), c.ascii);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, Fold,
    testing::Values(
        FoldCase{"", "", true, true}, FoldCase{"protocol", "Protocol", true, true},
        FoldCase{"ID", "id", true, true}, FoldCase{"BODY", "body", true, true},
        FoldCase{"gRpc", "GRPC", true, true}, FoldCase{"body", "bod", false, false},
        FoldCase{"bod", "body", false, false}, FoldCase{"a", "b", false, false},
        FoldCase{"@", "`", false, false},  // differ by 0x20 but are not letters
        FoldCase{"[", "{", false, false},
        FoldCase{"k", "\xe2\x84\xaa", true, false},  // U+212A KELVIN SIGN
        FoldCase{"K", "\xe2\x84\xaa", true, false},
        FoldCase{"s", "\xc5\xbf", true, false},  // U+017F LATIN SMALL LETTER LONG S
        FoldCase{"S", "\xc5\xbf", true, false},
        FoldCase{"i", "\xc4\xb0", false, false},  // U+0130 has no simple folding
        FoldCase{"I", "\xc4\xb1", false, false},  // U+0131 neither
        FoldCase{"i", "\xc4\xb1", false, false},
        FoldCase{"\xcf\x83", "\xcf\x82", true, false},  // sigma, final sigma
        FoldCase{"\xce\xa3", "\xcf\x82", true, false},  // capital sigma, final sigma
        FoldCase{"\xc3\xa9", "\xc3\x89", true, false},  // e acute
        FoldCase{"\xc3\xa9", "\xc3\xa9", true, true},
        FoldCase{"\xc3\x9f", "\xe1\xba\x9e", true, false},  // sharp s, capital sharp s
        FoldCase{"\xc3\x9f", "ss", false, false},           // no full folding
        FoldCase{"\xc2\xb5", "\xce\xbc", true, false},      // micro sign, mu
        FoldCase{"\xc2\xb5", "\xce\x9c", true, false},
        FoldCase{"\xc3\x85", "\xe2\x84\xab", true, false},  // A ring, U+212B ANGSTROM SIGN
        FoldCase{"\xc7\x84", "\xc7\x85", true, false},      // DZ caron orbit of three
        FoldCase{"\xc7\x85", "\xc7\x86", true, false},
        FoldCase{"\xe1\x8e\xa0", "\xea\xad\xb0", true, false},  // Cherokee A, small a
        FoldCase{"\xd0\x96", "\xd0\xb6", true, false},          // Cyrillic zhe
        FoldCase{"\xc4\x80", "\xc4\x81", true, false},  // A macron pair, then its neighbours
        FoldCase{"\xc4\x82", "\xc4\x83", true, false},
        FoldCase{"\xc4\x81", "\xc4\x82", false, false},
        FoldCase{"\xc4\x81", "\xc4\x83", false, false},
        FoldCase{"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true, false},  // Deseret long i
        FoldCase{"\xe1\xbe\x88", "\xe1\xbe\x80", true, false},          // Greek with prosgegrammeni
        FoldCase{"\xe2\x85\xa0", "\xe2\x85\xb0", true, false},          // Roman numeral one
        FoldCase{"\xe6\x97\xa5", "\xe6\x97\xa5", true, true},
        FoldCase{"\xe6\x97\xa5", "\xe6\x9c\x88", false, false},
        FoldCase{"\xff", "\xfe", true, false},  // both read as U+FFFD, as in Go
        FoldCase{"\xff", "\xef\xbf\xbd", true, false},
        FoldCase{"Kelvin",
                 "\xe2\x84\xaa"
                 "ELVIN",
                 true, false},
        FoldCase{"Ip", "IP", true, true}, FoldCase{"ip", "\xc4\xb0p", false, false}));

TEST(Fold, EveryAsciiLetterPairsWithItsOtherCaseOnly) {
  for (int a = 0; a < 128; ++a) {
    for (int b = 0; b < 128; ++b) {
      std::string sa(1, static_cast<char>(a)), sb(1, static_cast<char>(b));
      bool same = a == b || (std::isalpha(a) && std::tolower(a) == std::tolower(b));
      ASSERT_EQ(json::EqualFold(sa, sb), same) << a << " " << b;
      ASSERT_EQ(json::EqualFoldASCII(sa, sb), same) << a << " " << b;
    }
  }
}

std::string Utf8(uint32_t r) {
  std::string s;
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (r >> 18));
    s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
  return s;
}

// The C library's case mappings are an independent source: every rune and its simple lower and
// upper case must fold together, except the dotted and dotless i, which have mappings but no
// folding.
TEST(Fold, AgreesWithTheCLibraryCaseMappings) {
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = previous ? previous : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  int pairs = 0;
  for (uint32_t r = 0; r < 0x110000; ++r) {
    if (r >= 0xD800 && r < 0xE000) continue;
    if (r == 0x130 || r == 0x131) continue;
    for (uint32_t other :
         {static_cast<uint32_t>(std::towlower(r)), static_cast<uint32_t>(std::towupper(r))}) {
      if (other == r) continue;
      ++pairs;
      EXPECT_TRUE(json::EqualFold(Utf8(r), Utf8(other))) << std::hex << "U+" << r << " U+" << other;
    }
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_GT(pairs, 2000);
}

}  // namespace
