// The reader: what the grammar admits, the texts of its faults, the shape of the document it
// builds, and the decoders over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace {

// The text is a std::string, not a C string, because some rows hold a NUL byte in the middle. The
// name becomes the suffix of the generated test, so it has to be unique within the table and made
// of letters, digits or underscores.
struct SyntaxCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: accepted as a whole document
};

class WholeDocument : public testing::TestWithParam<SyntaxCase> {};

// A row with no error must parse to the end. A row with an error must fail with exactly that text,
// so a change of wording or of offset in the reader shows up here.
TEST_P(WholeDocument, AcceptsOrNamesTheFault) {
  const SyntaxCase& c = GetParam();
  auto [doc, err] = json::Document::Parse(c.text);
  if (c.error == nullptr) {
    EXPECT_TRUE(err.Ok()) << err.Text();
    // End() stops just past the value and leaves out trailing white space, although Parse has to
    // look beyond it to reject a second value. For "\t\r\n 12 \n" the last byte that is not space
    // is at index 5, so End() must be 6.
    EXPECT_EQ(doc.End(), c.text.find_last_not_of(" \t\r\n") + 1);
  } else {
    // The fatal form ends the case here if the reader accepts bad input, so the text comparison
    // below runs only on a real fault.
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Text(), c.error);
  }
}

// Offsets count bytes from zero and point at the offending byte. In {"a":1 "b":2} the quote that
// should have been a comma is byte 7. Input that merely runs out gets one fixed text without an
// offset, wherever it was cut. A leading zero is a complete number, so in "01" the digit 1 is
// reported as a stray byte after the value, not as a bad number. Rows with a NUL pass an explicit
// length, since construction from a bare literal would stop at that byte.
INSTANTIATE_TEST_SUITE_P(
    Grammar, WholeDocument,
    testing::Values(
        SyntaxCase{"EmptyObject", "{}", nullptr}, SyntaxCase{"EmptyArray", " [ ] ", nullptr},
        SyntaxCase{"ScalarsAtTop", "\t\r\n 12 \n", nullptr},
        SyntaxCase{"Literals", "[true,false,null]", nullptr},
        SyntaxCase{"Nested", R"({"a":[1,{"b":{}},[]],"c":"d"})", nullptr},
        SyntaxCase{"NumberForms", "[0,-0,1.5,-0.0e0,1E+2,1e-2,123456789012345678901234567890]",
                   nullptr},
        SyntaxCase{"AllEscapes", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", nullptr},
        SyntaxCase{"InvalidUtf8InString", "\"\xff\xfe\xc0\x80\"", nullptr},
        SyntaxCase{"LoneSurrogateEscape", R"("\uD800")", nullptr},
        SyntaxCase{"DelInString", "\"\x7f\"", nullptr},
        SyntaxCase{"Empty", "", "unexpected end of JSON input"},
        SyntaxCase{"OnlySpace", "  \n", "unexpected end of JSON input"},
        SyntaxCase{"UnclosedObject", R"({"a":1)", "unexpected end of JSON input"},
        SyntaxCase{"UnclosedString", R"(["abc)", "unexpected end of JSON input"},
        SyntaxCase{"CutEscape", R"("\u00)", "unexpected end of JSON input"},
        SyntaxCase{"CutLiteral", "tru", "unexpected end of JSON input"},
        SyntaxCase{"CutFraction", "1.", "unexpected end of JSON input"},
        SyntaxCase{"CutExponent", "1e+", "unexpected end of JSON input"},
        SyntaxCase{"LoneMinus", "-", "unexpected end of JSON input"},
        SyntaxCase{"BadStart", "   x",
                   "invalid character 'x' looking for beginning of value at offset 3"},
        SyntaxCase{"TrailingComma", "[1,]",
                   "invalid character ']' looking for beginning of value at offset 3"},
        SyntaxCase{"TrailingCommaObject", R"({"a":1,})",
                   "invalid character '}' looking for beginning of object key string at offset 7"},
        SyntaxCase{
            "SingleQuotes", "{'a':1}",
            "invalid character '\\'' looking for beginning of object key string at offset 1"},
        SyntaxCase{"MissingColon", R"({"a" 1})",
                   "invalid character '1' after object key at offset 5"},
        SyntaxCase{"MissingComma", R"({"a":1 "b":2})",
                   "invalid character '\"' after object key:value pair at offset 7"},
        SyntaxCase{"ArrayMissingComma", "[1 2]",
                   "invalid character '2' after array element at offset 3"},
        SyntaxCase{"LeadingZero", "01", "invalid character '1' after top-level value at offset 1"},
        SyntaxCase{"LeadingZeroInArray", "[-012]",
                   "invalid character '1' after array element at offset 3"},
        SyntaxCase{"PlusSign", "+1",
                   "invalid character '+' looking for beginning of value at offset 0"},
        SyntaxCase{"BareFraction", ".5",
                   "invalid character '.' looking for beginning of value at offset 0"},
        SyntaxCase{"EmptyFraction", "1.e3", "invalid character 'e' in numeric literal at offset 2"},
        SyntaxCase{"EmptyExponent", "[1e]", "invalid character ']' in numeric literal at offset 3"},
        SyntaxCase{"MinusLetter", "-x", "invalid character 'x' in numeric literal at offset 1"},
        SyntaxCase{"NaN", "NaN",
                   "invalid character 'N' looking for beginning of value at offset 0"},
        SyntaxCase{"Infinity", "-Infinity", "invalid character 'I' in numeric literal at offset 1"},
        SyntaxCase{"MisspeltLiteral", "[trve]",
                   "invalid character 'v' in literal true (expecting 'u') at offset 3"},
        SyntaxCase{"CapitalLiteral", "Null",
                   "invalid character 'N' looking for beginning of value at offset 0"},
        SyntaxCase{"LineComment", "[1]//x",
                   "invalid character '/' after top-level value at offset 3"},
        SyntaxCase{"BlockComment", "/**/1",
                   "invalid character '/' looking for beginning of value at offset 0"},
        SyntaxCase{"RawNewlineInString", "\"a\nb\"",
                   "invalid character '\\n' in string literal at offset 2"},
        SyntaxCase{"RawControlInString", std::string("\"\x01\"", 3),
                   "invalid character '\\x01' in string literal at offset 1"},
        SyntaxCase{"NulInString", std::string("\"a\0\"", 4),
                   "invalid character '\\x00' in string literal at offset 2"},
        SyntaxCase{"UnknownEscape", R"("\a")",
                   "invalid character 'a' in string escape code at offset 2"},
        SyntaxCase{"UpperCaseU", R"("\U0041")",
                   "invalid character 'U' in string escape code at offset 2"},
        SyntaxCase{"ShortUnicodeEscape", R"("\u12G4")",
                   "invalid character 'G' in \\u hexadecimal character escape at offset 5"},
        SyntaxCase{"TwoValues", "{} {}", "invalid character '{' after top-level value at offset 3"},
        SyntaxCase{"ByteOrderMark", "\xEF\xBB\xBF{}",
                   "invalid character '\\xef' looking for beginning of value at offset 0"},
        SyntaxCase{"VerticalTabIsNotSpace", "\v1",
                   "invalid character '\\x0b' looking for beginning of value at offset 0"},
        SyntaxCase{"NonStringKey", "{1:2}",
                   "invalid character '1' looking for beginning of object key string at offset 1"},
        SyntaxCase{"UnbalancedClose", "[1}",
                   "invalid character '}' after array element at offset 2"},
        SyntaxCase{"StrayClose", "]",
                   "invalid character ']' looking for beginning of value at offset 0"}),
    [](const testing::TestParamInfo<SyntaxCase>& info) { return info.param.name; });

// As above, but an accepted row also states where the value ends, because text may follow it.
struct FirstCase {
  const char* name;
  std::string text;
  // Rejected rows put 0 here, and the value is not read for them.
  size_t end;         // expected End() when accepted
  const char* error;  // nullptr: accepted
};

class FirstValue : public testing::TestWithParam<FirstCase> {};

// ParseFirst reads one value and leaves the rest to the caller, who can go on from End(). A fault
// counts only if it lies before that point.
TEST_P(FirstValue, StopsJustPastTheFirstValue) {
  const FirstCase& c = GetParam();
  auto [doc, err] = json::Document::ParseFirst(c.text);
  if (c.error == nullptr) {
    ASSERT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(doc.End(), c.end);
    // This matters most for a number at the very end: nothing but the end of input closes "42",
    // and End() must then equal the size, not pass it.
    EXPECT_LE(doc.End(), c.text.size());
    // Ties the root's own position to End(). In "  \n{}  " the root starts at 3 and is 2 bytes
    // long, which gives 5.
    EXPECT_EQ(doc.Root().Offset() + doc.Root().Raw().size(), c.end);
  } else {
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Text(), c.error);
  }
}

// What follows the first value may be anything: another value, half of one, or bytes that are not
// JSON at all. So "42abc" yields 42 with end 2, where a whole-document parse would object to the
// 'a'. Inside the first value the grammar holds in full: in "[1,,2] {}" the second comma, byte 3,
// is a fault even though a good value comes later.
INSTANTIATE_TEST_SUITE_P(
    Payloads, FirstValue,
    testing::Values(FirstCase{"TwoObjects", R"({"a":1}{"b":2})", 7, nullptr},
                    FirstCase{"LeadingSpace", "  \n{}  ", 5, nullptr},
                    FirstCase{"TrailingGarbage", "[1,2] \x01\xff{{{", 5, nullptr},
                    FirstCase{"TrailingHalfValue", R"({"id":1} {"id":)", 8, nullptr},
                    FirstCase{"NumberAtEnd", "42", 2, nullptr},
                    FirstCase{"NumberThenLetters", "42abc", 2, nullptr},
                    FirstCase{"StringThenString", R"("a""b")", 3, nullptr},
                    FirstCase{"Truncated", R"({"protocol":"jsonrpc","id":1)", 0,
                              "unexpected end of JSON input"},
                    FirstCase{"TruncatedString", R"({"protocol":"json)", 0,
                              "unexpected end of JSON input"},
                    FirstCase{"Empty", "", 0, "unexpected end of JSON input"},
                    FirstCase{"GarbageFirst", "x{}", 0,
                              "invalid character 'x' looking for beginning of value at offset 0"},
                    FirstCase{"BadInsideFirst", "[1,,2] {}", 0,
                              "invalid character ',' looking for beginning of value at offset 3"}),
    [](const testing::TestParamInfo<FirstCase>& info) { return info.param.name; });

// Repeats the opening text, adds the inner text once, then repeats the closing text. With depth 2,
// open {"k": and inner 0 the result is {"k":{"k":0}}. Depth 0 leaves just the inner text.
std::string Nested(size_t depth, const char* open, const char* close, const char* inner = "") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Checks both sides of the limit, for arrays and for objects, and requires AppendCompact to draw
// the line at the same depth as the parser.
TEST(DepthLimit, AcceptsTheLimitAndRejectsOneMore) {
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    // An innermost array may be empty, but {"k":} lacks a value and would fail for its grammar,
    // not its depth. Objects therefore get a 0 inside, which adds no level.
    const char* inner = open[0] == '[' ? "" : "0";
    std::string deepest = Nested(json::kMaxDepth, open, close, inner);
    auto [doc, err] = json::Document::Parse(deepest);
    EXPECT_TRUE(err.Ok()) << err.Text();
    // Only the returned status matters here. The same string is passed to the failing call below,
    // and what it holds after either call is not examined.
    std::string compact;
    EXPECT_TRUE(json::AppendCompact(compact, deepest).Ok());

    // One level more with everything else unchanged, and still properly closed, so depth is the
    // sole reason to refuse it.
    std::string tooDeep = Nested(json::kMaxDepth + 1, open, close, inner);
    auto [doc2, err2] = json::Document::Parse(tooDeep);
    ASSERT_FALSE(err2.Ok());
    // The depth comes from json::kMaxDepth while the expected text spells out 10000, so a change
    // of the limit has to be carried over to this string. Searching for a part leaves the rest of
    // the message free.
    EXPECT_NE(err2.Text().find("exceeded max depth of 10000"), std::string::npos) << err2.Text();
    EXPECT_FALSE(json::AppendCompact(compact, tooDeep).Ok());
  }
}

// A million open brackets go far past the limit. A reader that recursed on each without a bound
// could overflow the stack and take down the whole process, so reaching the expectations is part
// of the check. Which fault is reported is left open.
TEST(DepthLimit, ManyOpeningBracketsFailWithoutExhaustingTheStack) {
  std::string s(1000000, '[');
  auto [doc, err] = json::Document::Parse(s);
  EXPECT_FALSE(err.Ok());
  auto [doc2, err2] = json::Document::ParseFirst(s);
  EXPECT_FALSE(err2.Ok());
}

TEST(DepthLimit, DepthReturnsAfterClosing) {
  // Siblings do not add up: each closes before the next opens.
  std::string one = Nested(json::kMaxDepth - 1, "[", "]");
  // The outer array adds one level to the siblings' kMaxDepth - 1, so each sibling reaches the
  // limit exactly. If closing a bracket did not give its level back, the first sibling would use
  // up the allowance and the second would fail on its first bracket.
  std::string s = "[" + one + "," + one + "]";
  auto [doc, err] = json::Document::Parse(s);
  EXPECT_TRUE(err.Ok()) << err.Text();
}

// Walks one document from the root down. The uneven spacing, the repeated key and the empty key
// are there to show that nothing is normalised, merged or dropped.
TEST(Structure, ContainersListChildrenInDocumentOrderWithExactRawText) {
  const std::string text = R"( {"a" : [1, 2.50 ,"x"], "b":{"c":null}, "a":true, "" : {} } )";
  auto [doc, err] = json::Document::Parse(text);
  ASSERT_TRUE(err.Ok()) << err.Text();
  json::Value root = doc.Root();
  EXPECT_EQ(root.kind(), json::Kind::Object);
  EXPECT_EQ(root.Offset(), 1u);
  // The text has one space at each end. Leaving both out gives the root's raw text, with its inner
  // spacing kept.
  EXPECT_EQ(root.Raw(), text.substr(1, text.size() - 2));
  // Size() counts members, not distinct keys: "a" occurs twice and counts twice, which makes four.
  ASSERT_EQ(root.Size(), 4u);

  std::vector<json::Value::Member> members = root.Members();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "a");
  // Raw text is a slice of the source. The spaces stay, and 2.50 keeps its final zero instead of
  // being printed again from a number.
  EXPECT_EQ(members[0].value.Raw(), R"([1, 2.50 ,"x"])");
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[1].value.Raw(), R"({"c":null})");
  EXPECT_EQ(members[2].key, "a");
  EXPECT_EQ(members[2].value.Raw(), "true");
  EXPECT_EQ(members[3].key, "");
  EXPECT_EQ(members[3].value.Size(), 0u);

  std::vector<json::Value> elements = members[0].value.Elements();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].Raw(), "1");
  EXPECT_EQ(elements[1].Raw(), "2.50");
  // Offsets of nested values count from the start of the whole text, not from the enclosing array.
  EXPECT_EQ(elements[1].Offset(), text.find("2.50"));
  EXPECT_EQ(elements[2].Raw(), R"("x")");

  // The value is copied out of the temporary vector, which is gone after this statement.
  json::Value inner = members[1].value.Members()[0].value;
  EXPECT_TRUE(inner.IsNull());
  // Asking a value for children it cannot have gives an empty result, not a fault: null has
  // neither elements nor members, a number has no members, and an object has no elements. Callers
  // that need to tell an empty container from the wrong kind must look at kind().
  EXPECT_EQ(inner.Size(), 0u);
  EXPECT_TRUE(inner.Elements().empty());
  EXPECT_TRUE(inner.Members().empty());
  EXPECT_TRUE(elements[0].Members().empty());
  EXPECT_TRUE(root.Elements().empty());
}

TEST(Structure, ForEachMemberReportsEveryDuplicateAndUnescapesKeys) {
  // The literal is in pieces because a raw string would keep \xff as four characters. The ordinary
  // literal in the middle supplies the single byte 0xFF, which is not valid UTF-8.
  const std::string text = R"({"id":1,"i\u0064":2,"x":{"id":9},"id":3,"\u00e9\n":4,"k)"
                           "\xff"
                           R"(":5})";
  auto [doc, err] = json::Document::Parse(text);
  ASSERT_TRUE(err.Ok()) << err.Text();
  std::vector<std::pair<std::string, std::string>> seen;
  // The visit covers direct members only: the "id" inside "x" stays part of that member's raw text
  // and does not appear as an entry of its own. Key and raw text are copied into strings so that
  // the list owns what it compares.
  doc.Root().ForEachMember([&](std::string_view key, json::Value v) {
    seen.emplace_back(std::string(key), std::string(v.Raw()));
  });
  std::vector<std::pair<std::string, std::string>> want = {
      {"id", "1"}, {"id", "2"},         {"x", R"({"id":9})"},
      {"id", "3"}, {"\xc3\xa9\n", "4"}, {"k\xef\xbf\xbd", "5"}};
  // Comparing whole vectors checks order and number as well as content. The invalid byte in the
  // last key must come out as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(seen, want);

  // The first member's value is the number 1. Visiting the members of something that is not an
  // object must simply never call back.
  int calls = 0;
  doc.Root().Members()[0].value.ForEachMember([&](std::string_view, json::Value) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// A key that needs no rewriting points into the parsed text, so that text has to outlive the key.
// A key that differs once decoded cannot point there and needs storage elsewhere.
TEST(Structure, KeysWithoutEscapesAreViewsIntoTheText) {
  // The doubled backslash leaves a JSON escape in the text, while the \x forms put raw bytes
  // there. The second key is thus valid UTF-8 as it stands, the third has an escape to decode, and
  // the fourth has a bad byte to replace.
  const std::string text = "{\"plain\":1,\"caf\xc3\xa9\":2,\"e\\u0301\":3,\"bad\xff\":4}";
  auto [doc, err] = json::Document::Parse(text);
  ASSERT_TRUE(err.Ok()) << err.Text();
  std::vector<bool> inText;
  doc.Root().ForEachMember([&](std::string_view key, json::Value) {
    // Looks at where the key's bytes live, not at what they are. Comparing contents would pass for
    // a copy too.
    inText.push_back(key.data() >= text.data() && key.data() < text.data() + text.size());
  });
  EXPECT_EQ(inText, (std::vector<bool>{true, true, false, false}));
}

// A document whose parse failed can still be queried. It looks like an empty null with End() at 0,
// even for "[1,", where an element was read before the fault, so no partial tree leaks out.
TEST(Structure, AFailedParseReadsAsNull) {
  for (std::string_view text : {"", "[1,", "{\"a\"}"}) {
    // Both entry points have the same signature, which lets one loop hold them to the same rule.
    for (auto parse : {&json::Document::Parse, &json::Document::ParseFirst}) {
      auto [doc, err] = parse(text);
      ASSERT_FALSE(err.Ok());
      EXPECT_TRUE(doc.Root().IsNull());
      EXPECT_EQ(doc.Root().Raw(), "");
      EXPECT_EQ(doc.Root().Size(), 0u);
      EXPECT_EQ(doc.End(), 0u);
    }
  }
}

// Stepping to the next sibling must skip everything nested in the current one, however deep. The
// first element here holds several levels of arrays and an object, and 2 must still come straight
// after it.
TEST(Structure, SiblingsAfterDeepValuesAreReached) {
  auto [doc, err] = json::Document::Parse(R"([[[[1]],{"a":[{}]}],2,{"b":[3,[4]]},5])");
  ASSERT_TRUE(err.Ok()) << err.Text();
  std::vector<std::string> raws;
  for (json::Value v : doc.Root().Elements()) raws.emplace_back(v.Raw());
  EXPECT_EQ(raws,
            (std::vector<std::string>{R"([[[1]],{"a":[{}]}])", "2", R"({"b":[3,[4]]})", "5"}));
  // Follows one path to the bottom: element 2 is the object, its only member holds [3,[4]],
  // element 1 of that is [4], and its first element is 4.
  EXPECT_EQ(doc.Root().Elements()[2].Members()[0].value.Elements()[1].Elements()[0].Raw(), "4");
}

struct StringCase {
  const char* name;
  std::string text;
  std::string want;
};

class StringDecoder : public testing::TestWithParam<StringCase> {};

// Parsing and decoding are checked apart. Parse must accept the text even where it holds bad UTF-8
// or lone surrogates, and String() then repairs them without reporting a fault.
TEST_P(StringDecoder, Unescapes) {
  auto [doc, err] = json::Document::Parse(GetParam().text);
  ASSERT_TRUE(err.Ok()) << err.Text();
  auto [s, serr] = doc.Root().String();
  ASSERT_TRUE(serr.Ok()) << serr.Text();
  EXPECT_EQ(s, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, StringDecoder,
    testing::Values(
        StringCase{"Plain", R"("jsonrpc")", "jsonrpc"}, StringCase{"Empty", R"("")", ""},
        StringCase{"ShortEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        StringCase{"UnicodeEscapes", R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        StringCase{"NulEscape", R"("a\u0000b")", std::string("a\0b", 3)},
        StringCase{"SurrogatePair", R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
        StringCase{"LoneHighSurrogate", R"("\uD800x")", "\xef\xbf\xbdx"},
        StringCase{"LoneLowSurrogate", R"("\uDC00")", "\xef\xbf\xbd"},
        StringCase{"ReversedPair", R"("\uDC00\uD800")", "\xef\xbf\xbd\xef\xbf\xbd"},
        StringCase{"TwoLowSurrogates", R"("\uDC00\uDC00")", "\xef\xbf\xbd\xef\xbf\xbd"},
        StringCase{"TwoHighSurrogates", R"("\uD800\uD800")", "\xef\xbf\xbd\xef\xbf\xbd"},
        StringCase{"HighThenEscapedLetter", R"("\uD800\u0041")",
                   "\xef\xbf\xbd"
                   "A"},
        StringCase{"HighThenShortEscape", R"("\uD800\n")", "\xef\xbf\xbd\n"},
        StringCase{"ValidMultibyte", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
                   "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        StringCase{"InvalidBytes", "\"a\xffz\"", "a\xef\xbf\xbdz"},
        StringCase{"TruncatedSequence", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        StringCase{"Overlong", "\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        StringCase{"OverlongThreeBytes", "\"\xe0\x80\xaf\"",
                   "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        StringCase{"EncodedSurrogate", "\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        StringCase{"BeyondUnicode", "\"\xf4\x90\x80\x80\"",
                   "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        StringCase{"HtmlCharsKept", R"("<a&b>")", "<a&b>"}),
    [](const testing::TestParamInfo<StringCase>& info) { return info.param.name; });

// One row: the decoder applied to a document, and either the value or the exact fault.
struct DecodeCase {
  const char* text;
  char decoder;  // 'i': Int, 'u': Uint, 'b': Bool, 's': String
  // Width handed to Int or Uint. Bool and String take none, and their rows put 0.
  int bits;
  int64_t want;  // Int and Bool; Uint compares as uint64_t
  const char* error;
};

class Decoders : public testing::TestWithParam<DecodeCase> {};

// Every row must parse, so a fault can only come from the decoder. The switch brings the differing
// result types down to one int64_t and one error, which are then compared in a single place.
TEST_P(Decoders, DecodeOrNameTheFault) {
  const DecodeCase& c = GetParam();
  auto [doc, perr] = json::Document::Parse(c.text);
  ASSERT_TRUE(perr.Ok()) << perr.Text();
  // An array stands for its first element. This lets a row place the value away from the start and
  // check the reported offset: in "[  300]" the number is at byte 3. Such an array must not be
  // empty, and an array itself cannot be the value under test.
  json::Value v = doc.Root().kind() == json::Kind::Array ? doc.Root().Elements()[0] : doc.Root();
  errors::Error err;
  int64_t got = 0;
  switch (c.decoder) {
    case 'i':
      std::tie(got, err) = v.Int(c.bits);
      break;
    case 'u': {
      auto [u, e] = v.Uint(c.bits);
      // Values above INT64_MAX change sign in this cast. The row's wanted value goes through the
      // same cast, so UINT64_MAX is -1 on both sides and still matches.
      got = static_cast<int64_t>(u);
      err = e;
      break;
    }
    case 'b': {
      auto [b, e] = v.Bool();
      got = b;
      err = e;
      break;
    }
    case 's':
      // The decoded string is dropped and got stays 0. That suffices because the 's' rows all
      // expect a fault; successful decoding is covered by the string table above.
      err = v.String().second;
      break;
  }
  if (c.error == nullptr) {
    EXPECT_TRUE(err.Ok()) << err.Text();
    EXPECT_EQ(got, c.want);
  } else {
    EXPECT_EQ(err.Text(), c.error);
  }
}

// Rows sit on both sides of a limit, such as 127 and 128 for 8 signed bits. Integers are judged by
// spelling: 1.0 and 1e2 are refused although their values are whole. Minus zero is 0 for Int but
// out of range for Uint, which takes no sign. Range faults quote the number as written, so digits
// that fit no integer type still appear in full. An unsupported width is the caller's mistake, not
// the document's, and its text carries no offset.
INSTANTIATE_TEST_SUITE_P(
    Values, Decoders,
    testing::Values(
        DecodeCase{"0", 'i', 8, 0, nullptr}, DecodeCase{"-0", 'i', 8, 0, nullptr},
        DecodeCase{"127", 'i', 8, 127, nullptr}, DecodeCase{"-128", 'i', 8, -128, nullptr},
        DecodeCase{"128", 'i', 8, 0, "number 128 out of range for int8 at offset 0"},
        DecodeCase{"-129", 'i', 8, 0, "number -129 out of range for int8 at offset 0"},
        DecodeCase{"32767", 'i', 16, 32767, nullptr},
        DecodeCase{"-32769", 'i', 16, 0, "number -32769 out of range for int16 at offset 0"},
        DecodeCase{"2147483647", 'i', 32, 2147483647, nullptr},
        DecodeCase{"-2147483648", 'i', 32, INT32_MIN, nullptr},
        DecodeCase{"2147483648", 'i', 32, 0,
                   "number 2147483648 out of range for int32 at offset 0"},
        DecodeCase{"9223372036854775807", 'i', 64, INT64_MAX, nullptr},
        DecodeCase{"-9223372036854775808", 'i', 64, INT64_MIN, nullptr},
        DecodeCase{"9223372036854775808", 'i', 64, 0,
                   "number 9223372036854775808 out of range for int64 at offset 0"},
        DecodeCase{"-9223372036854775809", 'i', 64, 0,
                   "number -9223372036854775809 out of range for int64 at offset 0"},
        DecodeCase{"99999999999999999999999", 'i', 64, 0,
                   "number 99999999999999999999999 out of range for int64 at offset 0"},
        DecodeCase{"1.0", 'i', 64, 0, "json: cannot unmarshal number 1.0 into integer at offset 0"},
        DecodeCase{"1e2", 'i', 64, 0, "json: cannot unmarshal number 1e2 into integer at offset 0"},
        DecodeCase{"[ \"3\"]", 'i', 64, 0,
                   "json: cannot unmarshal string into integer at offset 2"},
        DecodeCase{"true", 'i', 32, 0, "json: cannot unmarshal bool into integer at offset 0"},
        DecodeCase{"null", 'i', 32, 0, "json: cannot unmarshal null into integer at offset 0"},
        DecodeCase{"1", 'i', 12, 0, "json: unsupported integer width 12"},
        DecodeCase{"255", 'u', 8, 255, nullptr},
        DecodeCase{"[  300]", 'u', 8, 0, "number 300 out of range for uint8 at offset 3"},
        DecodeCase{"65535", 'u', 16, 65535, nullptr},
        DecodeCase{"65536", 'u', 16, 0, "number 65536 out of range for uint16 at offset 0"},
        DecodeCase{"4294967295", 'u', 32, 4294967295, nullptr},
        DecodeCase{"4294967296", 'u', 32, 0,
                   "number 4294967296 out of range for uint32 at offset 0"},
        DecodeCase{"18446744073709551615", 'u', 64, static_cast<int64_t>(UINT64_MAX), nullptr},
        DecodeCase{"18446744073709551616", 'u', 64, 0,
                   "number 18446744073709551616 out of range for uint64 at offset 0"},
        DecodeCase{"-1", 'u', 8, 0, "number -1 out of range for uint8 at offset 0"},
        DecodeCase{"-0", 'u', 8, 0, "number -0 out of range for uint8 at offset 0"},
        DecodeCase{"0.5", 'u', 8, 0, "json: cannot unmarshal number 0.5 into integer at offset 0"},
        DecodeCase{"{}", 'u', 64, 0, "json: cannot unmarshal object into integer at offset 0"},
        DecodeCase{"true", 'b', 0, 1, nullptr}, DecodeCase{"false", 'b', 0, 0, nullptr},
        DecodeCase{"0", 'b', 0, 0, "json: cannot unmarshal number into bool at offset 0"},
        DecodeCase{"\"true\"", 'b', 0, 0, "json: cannot unmarshal string into bool at offset 0"},
        DecodeCase{"[1]", 's', 0, 0, "json: cannot unmarshal number into string at offset 1"},
        DecodeCase{"null", 's', 0, 0, "json: cannot unmarshal null into string at offset 0"},
        DecodeCase{"{}", 's', 0, 0, "json: cannot unmarshal object into string at offset 0"}));

}  // namespace
