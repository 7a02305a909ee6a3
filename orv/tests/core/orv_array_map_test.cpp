#include "orv_array_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "orv_callback.h"
#include "orv_exception.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

TEST(ArrayMap, LowerBoundAndIndexOf) {
  array_map<string, string> map;
  map.set("b", string("2"));
  map.set("a", string("1"));
  map.set("ab", string("3"));
  EXPECT_EQ(map.lower_bound("aa"), 1);
  EXPECT_EQ(map.lower_bound("b"), 2);
  EXPECT_EQ(map.lower_bound("c"), 3);
  EXPECT_EQ(map.index_of("c"), 3);
  EXPECT_EQ(map.index_of("ab"), 1);
  // Byte order: "B" (0x42) sorts before "a".
  map.set("B", string("4"));
  EXPECT_EQ(std_text(map.at_index(0).key), "B");
  EXPECT_EQ(std_text(map.get("ab")), "3");
  EXPECT_TRUE(map.get("zz").empty());
  EXPECT_EQ(map.find("zz"), nullptr);
}

TEST(ArrayMap, ListConstructionKeepsTheLaterValue) {
  const array_map<i32, string> map = {{1, "x"}, {-5, "m"}, {1, "y"}};
  ASSERT_EQ(map.size(), 2);
  EXPECT_EQ(map.at_index(0).key, -5);  // signed order
  EXPECT_EQ(std_text(map.get(1)), "y");
}

TEST(ArrayMap, AtFailsOnAMissingKey) {
  array_map<string, i32> map;
  map["present"] = 3;
  EXPECT_EQ(map.at("present"), 3);
  try {
    (void)map.at("absent");
    FAIL() << "no exception";
  } catch (const general_exception& e) {
    EXPECT_EQ(std_text(e.message()), "this->find(key)");
  }
}

TEST(ArrayMap, InsertReportsPresence) {
  array_map<u64, i32> map;
  i32 index = -1;
  EXPECT_TRUE(map.insert(u64(0xFFFFFFFFFFFFFFFF), 1, &index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(map.insert(u64(5), 2, &index));
  EXPECT_EQ(index, 0);  // unsigned order: 5 first
  EXPECT_FALSE(map.insert(u64(5), 9, &index));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(map.get(u64(5)), 2);
  EXPECT_TRUE(map.erase_key(u64(5)));
  EXPECT_FALSE(map.erase_key(u64(5)));
  EXPECT_EQ(map.size(), 1);
}

// Observer registries: address -> callback; erasing moves callbacks down.
TEST(ArrayMap, CallbackValuesMoveOnErase) {
  array_map<u64, callback<int()>> observers;
  for (int i = 0; i < 5; ++i) observers.insert_or_assign(u64(100 + i), callback<int()>([i] { return i * 10; }));
  observers.erase(observers.index_of(u64(101)));
  ASSERT_EQ(observers.size(), 4);
  EXPECT_EQ(observers.at(u64(104))(), 40);
  EXPECT_EQ(observers.at(u64(102))(), 20);
  observers.insert_or_assign(u64(102), callback<int()>([] { return -1; }));
  EXPECT_EQ(observers.at(u64(102))(), -1);
}

TEST(SortedStringMapNocase, FoldsAndOrdersSignedBytes) {
  sorted_string_map_nocase<i64> map;
  map.set("B", 2);
  map.set("a", 1);
  map.set("\xE9t\xE9", 3);
  ASSERT_EQ(map.size(), 3);
  EXPECT_EQ(std_text(map.at_index(0).key.ref()), "\xE9t\xE9");  // 0xE9 is negative as a signed byte
  EXPECT_EQ(std_text(map.at_index(1).key.ref()), "a");
  EXPECT_EQ(std_text(map.at_index(2).key.ref()), "B");
  EXPECT_EQ(map.get("b"), 2);
  map.set("A", 7);
  EXPECT_EQ(map.size(), 3);
  EXPECT_EQ(map.get("a"), 7);
}

// Random operation sequences against std::map.
TEST(ArrayMap, MatchesStdMapOnRandomOperations) {
  std::mt19937 random(104);
  array_map<string, i32> ours;
  std::map<std::string, i32> theirs;
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "k" + std::to_string(random() % 300);
    const i32 value = static_cast<i32>(random() % 1000);
    const string_const_ref k(key.data(), static_cast<i32>(key.size()));
    switch (random() % 5) {
      case 0:
        ours.set(k, i32(value));
        theirs[key] = value;
        break;
      case 1:
        EXPECT_EQ(ours.insert(k, value), theirs.emplace(key, value).second);
        break;
      case 2:
        EXPECT_EQ(ours.erase_key(k), theirs.erase(key) == 1);
        break;
      case 3:
        ours[k] += 1;
        theirs[key] += 1;
        break;
      default: {
        const i32* found = ours.find(k);
        const auto it = theirs.find(key);
        ASSERT_EQ(found != nullptr, it != theirs.end());
        if (found != nullptr) {
          EXPECT_EQ(*found, it->second);
        }
      }
    }
  }
  ASSERT_EQ(ours.size(), static_cast<i32>(theirs.size()));
  i32 i = 0;
  for (const auto& [key, value] : theirs) {
    EXPECT_EQ(std_text(ours.at_index(i).key), key);
    EXPECT_EQ(ours.at_index(i).value, value);
    ++i;
  }
}

// A set agrees with std::set under random inserts and erases, and keeps
// enumeration values in the order of their numbers.
TEST(ArraySet, AgreesWithStdSetAndOrdersEnumerations) {
  std::mt19937 random(7);
  array_set<i32> ours;
  std::set<i32> theirs;
  for (int step = 0; step < 3000; ++step) {
    const i32 value = static_cast<i32>(random() % 64) - 32;
    switch (random() % 3) {
      case 0:
        EXPECT_EQ(ours.insert(value), theirs.insert(value).second);
        break;
      case 1:
        EXPECT_EQ(ours.erase(value), theirs.erase(value) == 1);
        break;
      default:
        EXPECT_EQ(ours.contains(value), theirs.count(value) == 1);
    }
  }
  ASSERT_EQ(ours.size(), static_cast<i32>(theirs.size()));
  EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin()));

  enum class Kind : u32 { None = 0, Low = 3, High = 40 };
  const array_set<Kind> kinds = {Kind::High, Kind::None, Kind::High, Kind::Low};
  ASSERT_EQ(kinds.size(), 3);
  EXPECT_EQ(kinds[0], Kind::None);
  EXPECT_EQ(kinds[2], Kind::High);
  EXPECT_FALSE(kinds.contains(static_cast<Kind>(4)));
}

}  // namespace
}  // namespace orv
