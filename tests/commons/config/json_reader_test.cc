/*
 * Decodes JSON text straight into sample records through DecodeJSON and TargetOf, with no files,
 * variables or defaults involved. The tests cover how keys find fields, what null does, which
 * values are refused and that a syntax error leaves the record untouched.
 */
#include <gtest/gtest.h>

#include "commons/config/readers.h"
#include "sample_record.h"

namespace {

using commons::config::DecodeJSON;
using commons::config::TargetOf;

// An exact key match wins; failing that, letter case is ignored and the field described first is
// taken, so "key" fills Key and not KEY.
TEST(JSONReader, KeysExactFirstThenCaseFolded) {
  struct Case {
    const char* text;
    const char* key;
    const char* KEY;
  };
  // The bytes E2 84 AA are the Kelvin sign, which Unicode folds to k, so matching by ASCII case
  // alone would miss it. The literal is split because the "e" after \xAA would be read as another
  // hex digit.
  const Case cases[] = {
      {R"({"Key": "a"})", "a", ""},
      {R"({"KEY": "a"})", "", "a"},
      {R"({"key": "a"})", "a", ""},
      {R"({"kEY": "a", "KEY": "b"})", "a", "b"},
      {"{\"\xE2\x84\xAA"
       "ey\": \"kelvin\"}",
       "kelvin", ""},
  };
  for (const Case& c : cases) {
    sample::Cased v;
    ASSERT_TRUE(DecodeJSON(TargetOf(v), c.text).Ok()) << c.text;
    EXPECT_EQ(v.Key, c.key) << c.text;
    EXPECT_EQ(v.KEY, c.KEY) << c.text;
  }
}

TEST(JSONReader, TagsEmbeddingAndInPlaceFilling) {
  sample::Sample s;
  s.Level = 3;
  s.Child.Name = "kept";
  // Members are stored in document order, so "TITLE" sets the title and "Title" then replaces it.
  // Child is filled in place: Count becomes 4 and Name stays. Hidden is tagged "-", so its key is
  // skipped like an unknown one.
  ASSERT_TRUE(DecodeJSON(TargetOf(s), R"({"TITLE": "t", "host": "h", "Port": 9, "region": "eu",
      "child": {"count": 4}, "Hidden": "no", "Title": "tt", "unknown": [1, {"x": null}],
      "Flag": true, "Flag": false, "Ratio": 1.25})")
                  .Ok());
  EXPECT_EQ(s.Title, "tt") << "the later of two keys for one field wins";
  EXPECT_EQ(s.Base.Host, "h") << "an embedded record's fields stand at the enclosing level";
  EXPECT_EQ(s.Base.Port, 9);
  EXPECT_EQ(s.Zone.Region, "eu");
  EXPECT_EQ(s.Child.Name, "kept");
  EXPECT_EQ(s.Child.Count, 4);
  EXPECT_EQ(s.Level, 3);
  EXPECT_EQ(s.Hidden, "");
  EXPECT_FALSE(s.Flag);
  EXPECT_EQ(s.Ratio, 1.25);
}

// For a plain value or nested record null means no change, while a reference or list becomes
// absent. An empty list is different from null: Words then exists with no elements.
TEST(JSONReader, NullLeavesScalarsAndMakesReferencesAbsent) {
  sample::Sample s;
  s.Title = "kept";
  s.Child.Count = 2;
  s.Ref = std::make_unique<sample::Inner>();
  s.Words = std::vector<std::string>{"w"};
  ASSERT_TRUE(DecodeJSON(TargetOf(s), R"({"title": null, "Child": null, "Ref": null,
      "Words": null})")
                  .Ok());
  EXPECT_EQ(s.Title, "kept");
  EXPECT_EQ(s.Child.Count, 2);
  EXPECT_EQ(s.Ref, nullptr);
  EXPECT_FALSE(s.Words.has_value());

  ASSERT_TRUE(DecodeJSON(TargetOf(s), R"({"Ref": {"Name": "r"}, "Items": [{"Name": "i"}],
      "Words": []})")
                  .Ok());
  ASSERT_NE(s.Ref, nullptr);
  EXPECT_EQ(s.Ref->Name, "r");
  ASSERT_TRUE(s.Items && s.Items->size() == 1);
  EXPECT_EQ((*s.Items)[0].Name, "i");
  ASSERT_TRUE(s.Words.has_value());
  EXPECT_TRUE(s.Words->empty());
}

TEST(JSONReader, RejectsWrongTypesAndRanges) {
  // The numbers sit just past the limits: 128 and -129 for int8_t, and 2^64 for uint64_t. 1e2 is
  // refused although it equals 100, so an integer field takes no exponent form.
  const char* rejected[] = {
      R"({"Level": 1.5})",
      R"({"Level": 1e2})",
      R"({"Level": "1"})",
      R"({"Level": 128})",
      R"({"Level": -129})",
      R"({"Big": -1})",
      R"({"Big": 18446744073709551616})",
      R"({"title": 5})",
      R"({"Flag": 1})",
      R"({"Flag": "true"})",
      R"({"Child": []})",
      R"({"Items": {}})",
      R"({"Ratio": "x"})",
      R"([1])",
      R"("text")",
  };
  for (const char* text : rejected) {
    sample::Sample s;
    EXPECT_FALSE(DecodeJSON(TargetOf(s), text).Ok()) << text;
  }
}

TEST(JSONReader, MalformedDocumentStoresNothing) {
  // Most of these set the title before the fault, so the syntax of the whole text must be checked
  // before the first value is stored.
  const char* malformed[] = {
      R"({"title": "changed", "Level": })",
      R"({"title": "changed"} x)",
      R"({"title": "changed")",
      "",
      R"({"title": "changed",})",
  };
  for (const char* text : malformed) {
    sample::Sample s;
    s.Title = "kept";
    EXPECT_FALSE(DecodeJSON(TargetOf(s), text).Ok()) << text;
    EXPECT_EQ(s.Title, "kept") << text;
  }
}

}  // namespace
