// The writer: the string escapes, and compaction of raw JSON text.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace {

struct StringCase {
  const char* name;
  // A std::string can carry NUL bytes. The OtherControls case passes its length, 4, explicitly,
  // because construction from a plain literal would stop at its leading NUL.
  std::string in;
  std::string want;  // without the surrounding quotes
};

// The case name becomes the last part of the test name, so it has to be unique within the list and
// made of characters gtest accepts there.
class StringWriter : public testing::TestWithParam<StringCase> {};

TEST_P(StringWriter, EscapesExactlyWhatTheRuleNames) {
  // Text already in the buffer shows that AppendString adds to the end and does not overwrite, and
  // that it writes the surrounding quotes itself.
  std::string out = "prefix:";
  json::AppendString(out, GetParam().in);
  EXPECT_EQ(out, "prefix:\"" + GetParam().want + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Rule, StringWriter,
    testing::Values(StringCase{"Empty", "", ""}, StringCase{"Plain", "jsonrpc", "jsonrpc"},
                    StringCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
                    StringCase{"SlashKept", "a/b", "a/b"},
                    StringCase{"NamedControls", "\n\r\t", "\\n\\r\\t"},
                    StringCase{"BackspaceAndFormFeedAsHex", "\b\f", "\\u0008\\u000c"},
                    StringCase{"OtherControls", std::string("\0\x01\x1f\x0b", 4),
                               "\\u0000\\u0001\\u001f\\u000b"},
                    StringCase{"DelKept", "\x7f", "\x7f"},
                    StringCase{"Html", "<a href=\"x\">&</a>",
                               "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"},
                    StringCase{"Separators",
                               "a\xe2\x80\xa8"
                               "b\xe2\x80\xa9"
                               "c",
                               "a\\u2028b\\u2029c"},
                    StringCase{"NearSeparatorsKept", "\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac",
                               "\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac"},
                    StringCase{"NonAsciiKept", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
                               "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
                    StringCase{"ReplacementCharKept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
                    StringCase{"InvalidByte", "a\xffz", "a\\ufffdz"},
                    StringCase{"LoneContinuation", "\x80", "\\ufffd"},
                    StringCase{"TruncatedAtEnd", "x\xe2\x82", "x\\ufffd\\ufffd"},
                    StringCase{"TruncatedSeparator", "\xe2\x80", "\\ufffd\\ufffd"},
                    StringCase{"Overlong", "\xc0\x80", "\\ufffd\\ufffd"},
                    StringCase{"OverlongThreeBytes", "\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},
                    StringCase{"OverlongFourBytes", "\xf0\x8f\xbf\xbf",
                               "\\ufffd\\ufffd\\ufffd\\ufffd"},
                    StringCase{"SmallestThreeBytes", "\xe0\xa0\x80", "\xe0\xa0\x80"},
                    StringCase{"EncodedSurrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
                    StringCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
                    StringCase{"LargestRune", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                    StringCase{"InvalidThenValid", "\xff\xc3\xa9", "\\ufffd\xc3\xa9"}),
    [](const testing::TestParamInfo<StringCase>& info) { return info.param.name; });

// Serves both compactor suites: raw is the input text, and want is exactly what must be appended
// for it.
struct CompactCase {
  const char* name;
  std::string raw;
  std::string want;
};

class Compactor : public testing::TestWithParam<CompactCase> {};

TEST_P(Compactor, RemovesWhitespaceAndEscapesHtmlOnly) {
  // The buffer starts with a half-built object, the position in which raw text is spliced into a
  // larger message; that beginning must survive unchanged.
  std::string out = "{\"id\":";
  // Without a third argument, invalid UTF-8 inside strings is copied through, as the
  // InvalidUtf8Copied case expects. CompactorReplacing covers the other mode.
  errors::Error err = json::AppendCompact(out, GetParam().raw);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(out, "{\"id\":" + GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    RawText, Compactor,
    testing::Values(
        CompactCase{"Number", " 1.50 ", "1.50"},
        CompactCase{"NumberFormsKept", "[ -0 , 1E+02,1e-0 ,0.10]", "[-0,1E+02,1e-0,0.10]"},
        CompactCase{"Literals", "[ true ,\tfalse,\nnull ]", "[true,false,null]"},
        CompactCase{"Object", "{ \"a\" : 1 ,\r\n \"b\" : [ ] , \"c\":{ } }",
                    "{\"a\":1,\"b\":[],\"c\":{}}"},
        CompactCase{"KeyOrderAndRepetitionKept", R"({"b":1,"a":2,"b":3})",
                    R"({"b":1,"a":2,"b":3})"},
        CompactCase{"SpaceInsideStringsKept", R"([ " a  b " ])", R"([" a  b "])"},
        CompactCase{"EscapesKept", R"("\u0041\n\/\"\\\uD800")", R"("\u0041\n\/\"\\\uD800")"},
        CompactCase{"HtmlInString", R"("<b>&amp;</b>")",
                    R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
        CompactCase{"HtmlInKey", R"({"<":">"})", R"({"\u003c":"\u003e"})"},
        CompactCase{"SeparatorsInString", "\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
        CompactCase{"OtherNonAsciiKept", "\"\xe2\x82\xac\xe2\x80\"", "\"\xe2\x82\xac\xe2\x80\""},
        CompactCase{"InvalidUtf8Copied", "\"\xff\xfe\"", "\"\xff\xfe\""},
        CompactCase{"EscapedHtmlStays", R"("\u003c")", R"("\u003c")"},
        CompactCase{"Deep", " [ [ [ { \"a\" : [ 1 ] } ] ] ] ", R"([[[{"a":[1]}]]])"}),
    [](const testing::TestParamInfo<CompactCase>& info) { return info.param.name; });

// Raw text bound for a text message: each maximal subpart of invalid UTF-8 inside a string is
// one \ufffd, as WHATWG decoders count them; everything valid stays as it was.
class CompactorReplacing : public testing::TestWithParam<CompactCase> {};

TEST_P(CompactorReplacing, WritesUTF8Only) {
  std::string out = "{\"id\":";
  errors::Error err = json::AppendCompact(out, GetParam().raw, json::InvalidUTF8::Replace);
  ASSERT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(out, "{\"id\":" + GetParam().want);
  // Checks the whole buffer independently of the expected text, so a mistake in a case's want
  // cannot let invalid output pass.
  EXPECT_TRUE(json::ValidUTF8(out));
}

INSTANTIATE_TEST_SUITE_P(
    RawText, CompactorReplacing,
    testing::Values(
        CompactCase{"InvalidByte",
                    "\"a\xff"
                    "b\"",
                    R"("a\ufffdb")"},
        CompactCase{"EveryByteThatStartsNothing", "\"\x80\xbf\xc0\xc1\xf5\xff\"",
                    R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        CompactCase{"TruncatedTwoBytes", "\"\xc3\"", R"("\ufffd")"},
        CompactCase{"TruncatedThreeBytesIsOne", "\"x\xe2\x82y\"", R"("x\ufffdy")"},
        CompactCase{"TruncatedFourBytesIsOne", "\"\xf0\x9f\x98\"", R"("\ufffd")"},
        CompactCase{"TwoTruncatedInARow", "\"\xe2\x82\xe2\x82\"", R"("\ufffd\ufffd")"},
        CompactCase{"TruncatedBeforeValid", "\"\xf0\x9f\xc3\xa9\"", "\"\\ufffd\xc3\xa9\""},
        CompactCase{"OverlongTwoBytes", "\"\xc0\xaf\"", R"("\ufffd\ufffd")"},
        CompactCase{"OverlongThreeBytes", "\"\xe0\x80\xaf\"", R"("\ufffd\ufffd\ufffd")"},
        CompactCase{"OverlongFourBytes", "\"\xf0\x8f\xbf\xbf\"", R"("\ufffd\ufffd\ufffd\ufffd")"},
        CompactCase{"EncodedSurrogate", "\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},
        CompactCase{"EncodedSurrogatePair", "\"\xed\xa0\xbd\xed\xb8\x80\"",
                    R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        CompactCase{"BeyondUnicode", "\"\xf4\x90\x80\x80\"", R"("\ufffd\ufffd\ufffd\ufffd")"},
        CompactCase{"ValidMultibyteKept",
                    "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"",
                    "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
        CompactCase{"ReplacementCharKept", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
        CompactCase{"ValidAroundInvalidKept", "\"\xc3\xa9\xff\xe2\x82\xac\"",
                    "\"\xc3\xa9\\ufffd\xe2\x82\xac\""},
        CompactCase{"EscapesStillWritten", "\"<\xff\xe2\x80\xa8&\"",
                    R"("\u003c\ufffd\u2028\u0026")"},
        CompactCase{"TruncatedBeforeSeparator", "\"\xe2\xe2\x80\xa9\"", R"("\ufffd\u2029")"},
        CompactCase{"InKeysAndNested", "{ \"k\xff\" : [ \"\xc3\" , 1 ] }",
                    R"({"k\ufffd":["\ufffd",1]})"},
        CompactCase{"ExistingEscapesKept", R"("\ud800\u00e9")", R"("\ud800\u00e9")"}),
    [](const testing::TestParamInfo<CompactCase>& info) { return info.param.name; });

// Needs no expected text, because the output has to equal what the buffer held before the call.
struct BadRawCase {
  const char* name;
  std::string raw;
};

class CompactorRejects : public testing::TestWithParam<BadRawCase> {};

TEST_P(CompactorRejects, AppendsNothing) {
  // A caller may be part way through a message, so a failed call must leave its buffer as it was.
  // FailsLate tests this hardest: the fault comes at the missing last value, after <<< has already
  // called for escaping.
  std::string out = "kept";
  errors::Error err = json::AppendCompact(out, GetParam().raw);
  EXPECT_FALSE(err.Ok());
  EXPECT_EQ(out, "kept");
}

// Empty and blank input fail because the text must hold exactly one value. For the same reason a
// second value or a comment after the first fails, although the text up to there is valid.
INSTANTIATE_TEST_SUITE_P(
    RawText, CompactorRejects,
    testing::Values(BadRawCase{"Empty", ""}, BadRawCase{"Space", "  "},
                    BadRawCase{"TwoValues", "1 2"}, BadRawCase{"TwoObjects", "{}{}"},
                    BadRawCase{"FailsLate", R"({"a":[1,2,3,"<<<"],"b":})"},
                    BadRawCase{"Truncated", R"({"a":"x)"}, BadRawCase{"TrailingComma", "[1,]"},
                    BadRawCase{"RawControl", "\"\x01\""}, BadRawCase{"Comment", "1 // x"}),
    [](const testing::TestParamInfo<BadRawCase>& info) { return info.param.name; });

// The parameterised tests are registered under RawText/Compactor, so this plain TEST forms a suite
// of its own and does not use the fixture class.
TEST(Compactor, ErrorTextsMatchTheReader) {
  // One input for each of five faults: a trailing comma, a missing colon, a leading zero, an
  // unknown escape and a cut-off literal.
  for (std::string raw : {"[1,]", "{\"a\" 1}", "01", "\"\\x\"", "tru"}) {
    std::string out;
    errors::Error err = json::AppendCompact(out, raw);
    ASSERT_FALSE(err.Ok());
    // Equal texts let a caller report the same message whichever of the two functions found the
    // fault.
    EXPECT_EQ(err.Text(), json::Document::Parse(raw).second.Text()) << raw;
  }
}

TEST(Compactor, WrittenStringsCompactToThemselves) {
  // Everything AppendString writes is already compact and HTML-safe.
  for (std::string s :
       {std::string("<&>\xe2\x80\xa8\xff\n\x01"), std::string("plain"), std::string()}) {
    std::string written;
    json::AppendString(written, s);
    std::string compact;
    ASSERT_TRUE(json::AppendCompact(compact, written).Ok()) << written;
    EXPECT_EQ(compact, written);
  }
}

}  // namespace
