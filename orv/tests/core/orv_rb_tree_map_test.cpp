/*
 * Tests an ordered string map built on a red-black tree, both through its map operations and by
 * looking at the tree below. Balance is judged by black_height(), which must be positive, and by
 * depth(), which must stay within 2 log2(n + 1). Copies are compared node by node, and a long
 * random run is matched against std::map as the reference.
 */
#include "orv_rb_tree_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

// Keeps the order in which for_each() visits, so comparing two results compares the order as well
// as the entries.
std::vector<std::pair<std::string, std::string>> contents(const map<string, string>& m) {
  std::vector<std::pair<std::string, std::string>> out;
  m.for_each([&out](const string& k, string& v) { out.emplace_back(std_text(k), std_text(v)); });
  return out;
}

// Zero padding to 8 characters makes text order equal numeric order. i must be non-negative with
// at most 8 digits, or the unsigned 8 - s.size() wraps.
std::string padded(int i) {
  std::string s = std::to_string(i);
  return std::string(8 - s.size(), '0') + s;
}

TEST(RbTreeMap, AscendingInsertsStayBalanced) {
  map<string, string> m;
  for (int i = 0; i < 1000; ++i) {
    const std::string key = padded(i);
    EXPECT_TRUE(m.insert(string_const_ref(key.data(), 8), string("v")));
  }
  EXPECT_EQ(m.size(), 1000);
  EXPECT_GT(m.tree().black_height(), 0);  // equal black counts, no red-red
  EXPECT_LE(m.tree().depth(), 2 * 10);    // 2 log2(n + 1)
  map<string, string>::node* stored = nullptr;
  // Inserting a present key returns false, keeps the old value and points stored at the existing
  // node.
  EXPECT_FALSE(m.insert("00000007", string("other"), &stored));
  EXPECT_EQ(std_text(stored->value), "v");
}

TEST(RbTreeMap, CopyHasTheSameShapeAndColours) {
  map<string, string> m;
  std::mt19937 random(7);
  for (int i = 0; i < 500; ++i) m[string(std::to_string(random() % 2000).c_str())] = string(std::to_string(i).c_str());
  const map<string, string> copy(m);
  EXPECT_EQ(contents(copy), contents(m));
  EXPECT_EQ(copy.tree().black_height(), m.tree().black_height());
  EXPECT_EQ(copy.tree().depth(), m.tree().depth());
  // Same shape and colours: walk both trees in pre-order side by side.
  std::vector<const hidden::rb_node*> a = {m.tree().root_}, b = {copy.tree().root_};
  // Both stacks get the same pushes and pops, so testing a for emptiness covers b too.
  while (!a.empty()) {
    const hidden::rb_node* x = a.back();
    const hidden::rb_node* y = b.back();
    a.pop_back();
    b.pop_back();
    // Must be an ASSERT: going on after a mismatch would dereference a null node.
    ASSERT_EQ(x == nullptr, y == nullptr);
    if (x == nullptr) continue;
    EXPECT_EQ(x->colour, y->colour);
    // The copy has to have nodes of its own.
    EXPECT_NE(x, y);
    a.push_back(x->left);
    a.push_back(x->right);
    b.push_back(y->left);
    b.push_back(y->right);
  }
}

TEST(RbTreeMap, AtAndOperatorIndex) {
  map<string, string> m;
  try {
    (void)m.at("missing");
    FAIL() << "no exception";
  } catch (const general_exception& e) {
    // The message is the text of the lookup expression that failed.
    EXPECT_EQ(std_text(e.message()), "this->_tree.find(key)");
  }
  // Indexing an absent key inserts it with an empty value, hence size 1 below.
  EXPECT_TRUE(m["missing"].empty());
  EXPECT_EQ(m.size(), 1);
  m["missing"] = "now";
  EXPECT_EQ(std_text(m.at("missing")), "now");
}

TEST(RbTreeMap, LargeMapDestroysWithoutRecursion) {
  map<string, string> m;
  for (int i = 0; i < 100000; ++i) {
    // 7919 shares no factor with 100000, so each of the 100000 keys occurs once, in scattered
    // order. The largest product, about 792 million, still fits an int.
    const std::string key = padded(i * 7919 % 100000);
    m[string_const_ref(key.data(), 8)];
  }
  EXPECT_EQ(m.size(), 100000);
  EXPECT_GT(m.tree().black_height(), 0);
  // log2(100001) is about 16.6, rounded up to 17.
  EXPECT_LE(m.tree().depth(), 2 * 17);
  map<string, string> moved(std::move(m));
  EXPECT_EQ(moved.size(), 100000);
  EXPECT_EQ(m.size(), 0);
}

// Random operation sequences against std::map, with the red-black rules
// checked along the way.
TEST(RbTreeMap, MatchesStdMapOnRandomOperations) {
  std::mt19937 random(1104);
  map<string, string> ours;
  std::map<std::string, std::string> theirs;
  for (int step = 0; step < 20000; ++step) {
    // With 5000 possible keys over 20000 steps, operations meet both absent and present keys.
    const std::string key = std::to_string(random() % 5000);
    const std::string value = std::to_string(step);
    const string_const_ref k(key.data(), static_cast<i32>(key.size()));
    switch (random() % 3) {
      case 0:
        // Like emplace(), insert() must leave a present value alone and report false.
        EXPECT_EQ(ours.insert(k, string_const_ref(value.data(), static_cast<i32>(value.size()))),
                  theirs.emplace(key, value).second);
        break;
      case 1:
        // On an absent key both sides first create an empty value, which then becomes "+".
        ours[k].append("+");
        theirs[key] += "+";
        break;
      default: {
        const string* found = ours.find(k);
        const auto it = theirs.find(key);
        ASSERT_EQ(found != nullptr, it != theirs.end());
        if (found != nullptr) {
          EXPECT_EQ(std_text(*found), it->second);
        }
      }
    }
    if (step % 1000 == 0) {
      ASSERT_GT(ours.tree().black_height(), 0);
    }
  }
  const auto ours_contents = contents(ours);
  ASSERT_EQ(ours_contents.size(), theirs.size());
  const std::vector<std::pair<std::string, std::string>> expected(theirs.begin(), theirs.end());
  EXPECT_EQ(ours_contents, expected);
}

}  // namespace
}  // namespace orv
