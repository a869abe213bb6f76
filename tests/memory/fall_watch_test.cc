/*
 * Feeds fixed series of counts to a memory::FallWatch and checks at which looks it asks for memory
 * to be returned. The watch keeps its high point between looks, so each series needs a new one and
 * the order of its looks matters. A return takes a large enough fall and then a look at which the
 * count has all but stopped falling.
 */
#include "memory/fall_watch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each row is a series of looks and the looks (by index) that return memory.
TEST(FallWatch, ReturnsOnceAfterALargeFallHasStopped) {
  struct Case {
    std::string name;
    std::vector<size_t> looks;
    std::vector<size_t> returns;
  };
  // Large means at least a quarter of the high point and at least 256: 300 to 44 is a fall of 256
  // and returns, 300 to 45 is 255 and does not.
  const std::vector<Case> cases = {
      {"nothing ever connected", {0, 0, 0}, {}},
      {"a rise alone", {0, 5000, 20000, 20000}, {}},
      {"all gone, answered at the look after the fall", {20000, 0, 0, 0}, {2}},
      {"still falling waits", {20000, 15000, 10000, 5000, 5000}, {4}},
      {"a slow trickle counts as stopped", {20000, 14000, 13990, 13980}, {2}},
      {"a quarter of the high point", {20000, 15000, 15000}, {2}},
      {"less than a quarter", {20000, 15001, 15001, 15001}, {}},
      {"a quarter, but fewer than the least fall", {1000, 800, 800, 800}, {}},
      {"the least fall from a small high point", {300, 44, 44}, {2}},
      {"just short of the least fall", {300, 45, 45}, {}},
      {"a small gathering leaving", {255, 0, 0}, {}},
      {"the next fall is measured from the count at the return",
       {20000, 10000, 10000, 8000, 8000},
       {2}},
      {"a new high after a return", {20000, 0, 0, 10000, 0, 0}, {2, 5}},
      {"a rise after the fall still returns it", {20000, 0, 300, 300}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory::FallWatch watch;
    std::vector<size_t> returns;
    for (size_t i = 0; i < c.looks.size(); ++i) {
      if (watch.Look(c.looks[i])) returns.push_back(i);
    }
    EXPECT_EQ(returns, c.returns);
  }
}

TEST(FallWatch, TheHighPointIsTheHighestSinceTheLastReturn) {
  memory::FallWatch watch;
  watch.Look(500);
  watch.Look(9000);
  watch.Look(7000);
  EXPECT_EQ(watch.High(), 9000u);
  watch.Look(100);
  // The second look at 100 finds the fall over, and the high point restarts from there.
  ASSERT_TRUE(watch.Look(100));
  EXPECT_EQ(watch.High(), 100u);
}

}  // namespace
