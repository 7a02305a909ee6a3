/*
 * Checks a map that keeps its pairs in insertion order and finds them by exact or case-insensitive
 * key, where a failed index search answers with the number of pairs. Copying a map makes new pairs
 * that share the text blocks of the old ones, while moving it hands over the pairs themselves. The
 * tests tell these apart by comparing the addresses of pairs and of their characters.
 */
#include "orv_small_string_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

TEST(SmallStringMap, ExactAndCaseInsensitiveKeys) {
  small_string_map map;
  EXPECT_EQ(map.find_index("a"), 0);  // the count of an empty map
  map["Tag"].value = "1";
  map["tag"].value = "2";  // differs in case only: a new pair
  EXPECT_EQ(map.size(), 2);
  EXPECT_EQ(&map.get_or_add_nocase("TAG"), &map.pair(0));  // the first match in insertion order
  EXPECT_EQ(map.find_index_nocase("tAg"), 0);
  // Neither "Tag" nor "tag" matches exactly, so the answer is the size, 2.
  EXPECT_EQ(map.find_index("TAG"), 2);
  EXPECT_EQ(std_text(map.get("tag").ref()), "2");
  EXPECT_TRUE(map.get("missing").empty());
  map.get_or_add_nocase("new").value = "3";
  // "Tag", "tag" and "new": looking up "missing" with get added no pair.
  EXPECT_EQ(map.size(), 3);
}

TEST(SmallStringMap, SetKeepsInsertionOrderAndTakesTheValue) {
  small_string_map map;
  stable_string v1("first"), v2("second"), v3("latest");
  map.set("to", v1);
  map.set("from", v2);
  map.set("to", v3);
  EXPECT_TRUE(v3.empty());  // taken over
  ASSERT_EQ(map.size(), 2);
  EXPECT_EQ(std_text(map.pair(0).key.ref()), "to");
  EXPECT_EQ(std_text(map.pair(0).value.ref()), "latest");
  EXPECT_EQ(std_text(map.pair(1).key.ref()), "from");

  // Index 1 lies between "to" and "from", so "from" moves on to index 2.
  map.insert(1, auto_ptr<small_string_map::entry>(new small_string_map::entry{"via", "x"}));
  EXPECT_EQ(std_text(map.pair(1).key.ref()), "via");
  EXPECT_EQ(std_text(map.pair(2).key.ref()), "from");
}

TEST(SmallStringMap, CopySharesEveryString) {
  small_string_map map;
  map["key-shared-by-copy"].value = "value-shared-by-copy";
  map["b"].value = "2";
  const small_string_map copy(map);
  ASSERT_EQ(copy.size(), 2);
  EXPECT_EQ(copy.pair(0).key.data(), map.pair(0).key.data());
  EXPECT_EQ(copy.pair(0).value.data(), map.pair(0).value.data());
  small_string_map assigned;
  assigned["x"].value = "y";
  assigned = copy;
  EXPECT_EQ(assigned.size(), 2);
  // Clearing the source gives up its own pairs only; the copy still reads "2" for "b".
  map.clear();
  EXPECT_EQ(map.size(), 0);
  EXPECT_EQ(std_text(copy.get("b").ref()), "2");
}

TEST(SmallStringMap, NumberValues) {
  small_string_map map;
  small_string_map::entry& e = map["n"];
  e.set_value(1.5f);
  EXPECT_EQ(std_text(e.value.ref()), "1.500000");
  // 1e30 has no exact float form, so the digits printed are those of the nearest float.
  e.set_value(1e30f);  // large values print in full
  EXPECT_EQ(std_text(e.value.ref()), "1000000015047466219876688855040.000000");
  e.set_value(static_cast<u16>(65535));
  EXPECT_EQ(std_text(e.value.ref()), "65535");
  // Stored in full, but below the i32 minimum of -2147483648, so get_int must refuse it.
  e.set_value(static_cast<i64>(-9000000000LL));
  EXPECT_EQ(std_text(e.value.ref()), "-9000000000");
  i32 number = 5;
  EXPECT_FALSE(e.get_int(number));  // out of 32-bit range
  e.value = "12x";
  EXPECT_FALSE(e.get_int(number));
  // One more than the largest i32, 2147483647.
  e.value = "2147483648";
  EXPECT_FALSE(e.get_int(number));
  e.value = "";
  EXPECT_FALSE(e.get_int(number));
  // None of the four failed conversions above wrote to number.
  EXPECT_EQ(number, 5);
  e.set_value(static_cast<i32>(-7));
  EXPECT_TRUE(e.get_int(number));
  EXPECT_EQ(number, -7);
}

// The first two pairs' pointers live inside the map, later ones in a block:
// every path that crosses that border keeps the pairs themselves in place.
TEST(SmallStringMap, PairsStayInPlaceAcrossInsideAndBlockStorage) {
  const char* const keys[] = {"k0", "k1", "k2", "k3"};
  // Adding "k3" brings these to 2, 3 or 4 pairs: still inside the map, crossing with that very
  // addition, or already in a block before it.
  for (const i32 held : {1, 2, 3}) {
    SCOPED_TRACE(held);
    small_string_map map;
    std::vector<small_string_map::entry*> pairs;
    for (i32 i = 0; i < held; ++i) pairs.push_back(&map.append(stable_string(keys[i]), stable_string("v")));
    map["k3"].value = "grown";  // crosses into a block for held >= 2
    pairs.push_back(&map.pair(held));
    // The bound is inclusive because "k3" sits at index held, after the pairs appended in the
    // loop.
    for (i32 i = 0; i <= held; ++i) EXPECT_EQ(&map.pair(i), pairs[static_cast<std::size_t>(i)]);

    const small_string_map copy(map);
    ASSERT_EQ(copy.size(), held + 1);
    EXPECT_TRUE(copy.equals_nocase_keys(map));
    EXPECT_NE(&copy.pair(0), &map.pair(0));

    small_string_map moved(std::move(map));  // the same pairs change hands
    EXPECT_TRUE(map.empty());                 // NOLINT(bugprone-use-after-move)
    map["again"].value = "usable";
    EXPECT_EQ(std_text(map.get("again").ref()), "usable");
    for (i32 i = 0; i <= held; ++i) EXPECT_EQ(&moved.pair(i), pairs[static_cast<std::size_t>(i)]);

    small_string_map assigned(copy);
    assigned = std::move(moved);
    // The move assignment dropped the pairs copied from copy and brought in the original ones,
    // still at their first addresses.
    EXPECT_EQ(&assigned.pair(0), pairs[0]);
    assigned.erase(0);
    EXPECT_EQ(&assigned.pair(0), pairs[1]);
    // One of held + 1 pairs is gone, so "k3" is now at held - 1; for held = 1 that is index 0.
    EXPECT_EQ(std_text(assigned.pair(held - 1).key.ref()), "k3");
    assigned.insert(0, auto_ptr<small_string_map::entry>(new small_string_map::entry{"first", "1"}));
    EXPECT_EQ(assigned.find_index("first"), 0);
    EXPECT_EQ(&assigned.pair(1), pairs[1]);
    assigned.clear();
    EXPECT_TRUE(assigned.empty());
    // Three pairs cross the border once more, this time in a map that was cleared after use.
    for (i32 i = 0; i < 3; ++i) assigned.append(stable_string(keys[i]), stable_string("again"));
    EXPECT_EQ(assigned.find_index("k2"), 2);
    EXPECT_EQ(std_text(copy.get("k3").ref()), "grown");  // the copy's own pairs
  }
}

}  // namespace
}  // namespace orv
