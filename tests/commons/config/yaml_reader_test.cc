#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "commons/config/readers.h"
#include "sample_record.h"

namespace {

using commons::config::DecodeYAML;
using commons::config::TargetOf;

// One YAML text for a scalar field; `want` empty means the text must be rejected.
template <class T>
struct ScalarCase {
  const char* text;
  std::optional<T> want;
};

template <class T>
std::string Show(const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(+value);
  } else {
    return value;
  }
}

template <class T>
void RunScalarCases(const std::vector<ScalarCase<T>>& cases, T initial) {
  for (const auto& c : cases) {
    T value = initial;
    errors::Error err = DecodeYAML(TargetOf(value), c.text);
    if (c.want) {
      EXPECT_TRUE(err.Ok()) << c.text << ": " << err.Text();
      EXPECT_EQ(Show(value), Show(*c.want)) << c.text;
    } else {
      EXPECT_FALSE(err.Ok()) << c.text << " gave " << Show(value);
    }
  }
}

TEST(YAMLScalars, UnsignedIntegerForms) {
  RunScalarCases<uint16_t>(
      {
          {"8080", 8080},
          {"0x1F", 31},
          {"0b101", 5},
          {"017", 15},
          {"08", 8},
          {"1_000", 1000},
          {"+5", 5},
          {"2.9", 2},
          {"1e3", 1000},
          {"-0", 0},
          {"65535", 65535},
          {"~", 0},
          {"null", 0},
          {"65536", std::nullopt},
          {"-1", std::nullopt},
          {"abc", std::nullopt},
          {"\"12\"", std::nullopt},
          {"'12'", std::nullopt},
          {".inf", std::nullopt},
          {".nan", std::nullopt},
          {"0x", std::nullopt},
          {"true", std::nullopt},
          {"[1]", std::nullopt},
          {"{a: 1}", std::nullopt},
          {"1e30", std::nullopt},
      },
      7);
}

TEST(YAMLScalars, SignedIntegerRanges) {
  RunScalarCases<int8_t>(
      {
          {"-128", -128},
          {"127", 127},
          {"-2.9", -2},
          {"-0x80", -128},
          {"-0b1", -1},
          {"-129", std::nullopt},
          {"128", std::nullopt},
          {"-.inf", std::nullopt},
      },
      7);
  RunScalarCases<int64_t>(
      {
          {"9223372036854775807", INT64_MAX},
          {"-9223372036854775808", INT64_MIN},
          {"9223372036854775808", std::nullopt},
          {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      },
      7);
  RunScalarCases<uint64_t>(
      {
          {"18446744073709551615", UINT64_MAX},
          {"18446744073709551616", std::nullopt},
          {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      },
      7);
}

TEST(YAMLScalars, BooleanForms) {
  RunScalarCases<bool>(
      {
          {"y", true},
          {"Y", true},
          {"yes", true},
          {"Yes", true},
          {"YES", true},
          {"true", true},
          {"True", true},
          {"TRUE", true},
          {"on", true},
          {"On", true},
          {"ON", true},
          {"n", false},
          {"N", false},
          {"no", false},
          {"NO", false},
          {"false", false},
          {"FALSE", false},
          {"off", false},
          {"Off", false},
          {"~", false},
          {"1", std::nullopt},
          {"0", std::nullopt},
          {"yEs", std::nullopt},
          {"\"yes\"", std::nullopt},
          {"truee", std::nullopt},
      },
      true);
}

TEST(YAMLScalars, TextKeepsTheScalarAsWritten) {
  RunScalarCases<std::string>(
      {
          {"8080", "8080"},
          {"\"true\"", "true"},
          {"0x10", "0x10"},
          {"1.50", "1.50"},
          {"yes", "yes"},
          {"'~'", "~"},
          {"~", ""},
          {"NULL", ""},
          {"  padded  ", "padded"},
          {"{a: 1}", std::nullopt},
          {"[1, 2]", std::nullopt},
          {"a: [", std::nullopt},
      },
      "before");
}

TEST(YAMLScalars, FloatingPoint) {
  RunScalarCases<double>({{"1.5", 1.5}, {"3", 3}, {"-2e2", -200}, {"abc", std::nullopt}}, 9);
  double value = 0;
  ASSERT_TRUE(DecodeYAML(TargetOf(value), "-.inf").Ok());
  EXPECT_TRUE(std::isinf(value) && value < 0);
  float small = 0;
  EXPECT_FALSE(DecodeYAML(TargetOf(small), "1e40").Ok());
}

TEST(YAMLRecords, KeysAreLowerCasedFieldNamesOrTags) {
  sample::Sample s;
  ASSERT_TRUE(DecodeYAML(TargetOf(s),
                         "title: a\nlvl: 4\nflag: yes\nbig: 9\n"
                         "Ratio: 2.5\nlevel: 99\nhidden: h\n")
                  .Ok());
  EXPECT_EQ(s.Title, "a");
  EXPECT_EQ(s.Level, 4);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Big, 9u);
  EXPECT_EQ(s.Ratio, 0) << "keys match letter case exactly";
  EXPECT_EQ(s.Hidden, "") << "tag \"-\" leaves the field out";
}

TEST(YAMLRecords, FillsInPlaceAndNullBlanks) {
  sample::Sample s;
  s.Title = "kept";
  s.Child = {"old", 5};
  ASSERT_TRUE(DecodeYAML(TargetOf(s), "child: {count: 8}\nflag: true\n").Ok());
  EXPECT_EQ(s.Title, "kept");
  EXPECT_EQ(s.Child.Name, "old");
  EXPECT_EQ(s.Child.Count, 8);

  ASSERT_TRUE(DecodeYAML(TargetOf(s), "child: ~\nflag: null\n").Ok());
  EXPECT_EQ(s.Child.Name, "");
  EXPECT_EQ(s.Child.Count, 0);
  EXPECT_FALSE(s.Flag);
  EXPECT_EQ(s.Title, "kept");

  ASSERT_TRUE(DecodeYAML(TargetOf(s), "~").Ok());
  EXPECT_EQ(s.Title, "") << "a document that is only a null blanks the whole value";
}

TEST(YAMLRecords, EmbeddedNestedUnlessInline) {
  sample::Sample s;
  ASSERT_TRUE(DecodeYAML(TargetOf(s), "base: {host: h, port: 7}\nregion: eu\nhost: x\n").Ok());
  EXPECT_EQ(s.Base.Host, "h");
  EXPECT_EQ(s.Base.Port, 7);
  EXPECT_EQ(s.Zone.Region, "eu");
}

TEST(YAMLRecords, ReferencesAndLists) {
  sample::Sample s;
  s.Items = std::vector<sample::Inner>{{"a", 1}, {"b", 2}, {"c", 3}};
  ASSERT_TRUE(DecodeYAML(TargetOf(s), "ref: {name: r}\nitems: [{name: x}]\nwords: []\n").Ok());
  ASSERT_NE(s.Ref, nullptr);
  EXPECT_EQ(s.Ref->Name, "r");
  ASSERT_TRUE(s.Items.has_value());
  ASSERT_EQ(s.Items->size(), 1u) << "a sequence replaces the list";
  EXPECT_EQ((*s.Items)[0].Name, "x");
  EXPECT_EQ((*s.Items)[0].Count, 0);
  ASSERT_TRUE(s.Words.has_value()) << "an empty sequence is a present list";
  EXPECT_TRUE(s.Words->empty());

  ASSERT_TRUE(DecodeYAML(TargetOf(s), "ref: ~\nwords: ~\n").Ok());
  EXPECT_EQ(s.Ref, nullptr);
  EXPECT_FALSE(s.Words.has_value());

  EXPECT_FALSE(DecodeYAML(TargetOf(s), "items: {name: x}\n").Ok());
  EXPECT_FALSE(DecodeYAML(TargetOf(s), "child: [1]\n").Ok());
}

TEST(YAMLRecords, MergeKeys) {
  struct Case {
    const char* text;
    const char* name;
    int32_t count;
  };
  const Case cases[] = {
      {"base: &b {name: a, count: 1}\nchild:\n  <<: *b\n", "a", 1},
      {"base: &b {name: a, count: 1}\nchild:\n  <<: *b\n  count: 2\n", "a", 2},
      {"x: &x {name: x}\ny: &y {name: y, count: 4}\nchild:\n  <<: [*x, *y]\n", "x", 4},
  };
  for (const Case& c : cases) {
    sample::Sample s;
    ASSERT_TRUE(DecodeYAML(TargetOf(s), c.text).Ok()) << c.text;
    EXPECT_EQ(s.Child.Name, c.name) << c.text;
    EXPECT_EQ(s.Child.Count, c.count) << c.text;
  }
  sample::Sample s;
  EXPECT_FALSE(DecodeYAML(TargetOf(s), "child:\n  <<: 5\n").Ok());
}

TEST(YAMLRecords, MalformedDocumentStoresNothing) {
  sample::Sample s;
  s.Title = "kept";
  EXPECT_FALSE(DecodeYAML(TargetOf(s), "title: changed\nlvl: [1,\n").Ok());
  EXPECT_EQ(s.Title, "kept");
}

struct Tree {
  std::optional<std::vector<Tree>> Kids;
};

const commons::config::Record& DescribeRecord(const Tree*) {
  static const commons::config::Record record{"Tree",
                                              {
                                                  commons::config::Field<&Tree::Kids>("Kids"),
                                              }};
  return record;
}

TEST(YAMLRecords, AliasesCannotExhaustTheStack) {
  // An anchor used inside its own node makes yaml-cpp's tree cyclic.
  Tree tree;
  EXPECT_FALSE(DecodeYAML(TargetOf(tree), "kids: &a [{kids: *a}]\n").Ok());

  std::string laughs = "a: &a [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}]\n";
  char previous = 'a';
  for (char c = 'b'; c <= 'h'; ++c, ++previous) {
    laughs += std::string(1, c) + ": &" + c + " [{kids: *" + previous + "}";
    for (int i = 0; i < 9; ++i) laughs += std::string(", {kids: *") + previous + "}";
    laughs += "]\n";
  }
  laughs += "kids: [{kids: *h}]\n";
  EXPECT_FALSE(DecodeYAML(TargetOf(tree), laughs).Ok());
}

}  // namespace
