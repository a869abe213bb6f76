/*
 * Decodes TOML text directly into sample records and checks field matching, refused values and
 * that a syntax error changes nothing.
 */
#include <gtest/gtest.h>

#include "commons/config/readers.h"
#include "sample_record.h"

namespace {

using commons::config::DecodeTOML;
using commons::config::TargetOf;

// Keys match a field name or its toml tag without regard to case. Fields of both embedded records
// stand at the top level, and each [[Items]] header adds an element.
TEST(TOMLReader, FillsByFieldNameOrTag) {
  sample::Sample s;
  s.Ratio = 7;
  ASSERT_TRUE(DecodeTOML(TargetOf(s), R"(
title = "t"
level = -3
FLAG = true
big_number = 12
Host = "h"
Region = "eu"
Hidden = "no"
unknown = 1
[Child]
name = "c"
[Ref]
Count = 5
[[Items]]
Name = "a"
[[Items]]
Name = "b"
)")
                  .Ok());
  EXPECT_EQ(s.Title, "t");
  EXPECT_EQ(s.Level, -3);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Big, 12u);
  EXPECT_EQ(s.Ratio, 7) << "a field the document does not name keeps its value";
  EXPECT_EQ(s.Base.Host, "h");
  EXPECT_EQ(s.Zone.Region, "eu");
  EXPECT_EQ(s.Hidden, "");
  EXPECT_EQ(s.Child.Name, "c");
  ASSERT_NE(s.Ref, nullptr);
  EXPECT_EQ(s.Ref->Count, 5);
  ASSERT_TRUE(s.Items && s.Items->size() == 2);
  EXPECT_EQ((*s.Items)[1].Name, "b");
}

TEST(TOMLReader, RejectsWrongTypesRangesAndSyntax) {
  // Besides wrong types and 128 for an int8_t, a date is refused for a string field, and so is a
  // repeated key, which the JSON reader accepts.
  const char* rejected[] = {
      "Level = 128",
      "Level = 1.5",
      "Level = \"1\"",
      "big_number = -1",
      "Title = 5",
      "Flag = 1",
      "Child = 3",
      "Items = 3",
      "Title = 1979-05-27",
      "Title = \"unterminated",
      "Title = \"a\"\nTitle = \"b\"",
      "= 1",
  };
  for (const char* text : rejected) {
    sample::Sample s;
    EXPECT_FALSE(DecodeTOML(TargetOf(s), text).Ok()) << text;
  }
}

TEST(TOMLReader, MalformedDocumentStoresNothing) {
  sample::Sample s;
  s.Title = "kept";
  // The title line is valid, but the array after it is not closed, so parsing must finish before
  // anything is stored.
  EXPECT_FALSE(DecodeTOML(TargetOf(s), "Title = \"changed\"\nLevel = [1,\n").Ok());
  EXPECT_EQ(s.Title, "kept");
}

}  // namespace
