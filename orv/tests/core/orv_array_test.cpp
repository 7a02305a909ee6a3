/*
 * Checks the growable array, its variant with room for a few elements inside, and the small
 * buffers beside them, by comparing contents, capacities and released blocks with known results.
 * Growth near the 2^31 limit is tested as plain arithmetic, destroyed objects are read back from
 * raw memory, and failures come from an element type whose copies run out. Two randomized tests
 * mirror their edits in std::vector. A release recorder has to exist before the storage it watches
 * is released, and is read afterwards.
 */
#include "orv_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_string.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::placement;
using testing_support::release_recorder;

// Returns the distinct capacities in the order they appear, not one entry per insert. Inserting at
// 0 makes the existing elements shift each time.
template <class T>
std::vector<i32> capacities_of_single_inserts(i32 count) {
  array<T> a;
  std::vector<i32> seen;
  for (i32 i = 0; i < count; ++i) {
    a.insert(0, T());
    if (seen.empty() || seen.back() != a.capacity()) seen.push_back(a.capacity());
  }
  return seen;
}

TEST(Array, GrowsByHalfTheSize) {
  // Each step adds half the size, rounded down, with 4 as the minimum: 9 + 4 = 13, 13 + 6 = 19, 19
  // + 9 = 28. The count 63 just fills the last capacity; a 64th insert would add another entry.
  const std::vector<i32> expected{4, 6, 9, 13, 19, 28, 42, 63};
  EXPECT_EQ(capacities_of_single_inserts<int>(63), expected);
  EXPECT_EQ(capacities_of_single_inserts<string>(63), expected);

  array<u8> bytes;
  const u8 ten[10] = {};
  bytes.append(ten, 10);
  // An append larger than the growth step gets just what it needs, 10 from empty. The next
  // push_back follows the rule again: 10 + 5 = 15.
  EXPECT_EQ(bytes.capacity(), 10);
  bytes.push_back(1);
  EXPECT_EQ(bytes.capacity(), 15);
}

// The growth rule near the element limit, checked on the shared core so that
// no test needs gigabytes of memory.
TEST(Array, GrowthStopsAtTheLimit) {
  // Half as much again would pass the limit, so the result is clamped to it, which still leaves
  // room for the one element asked for.
  EXPECT_EQ(hidden::array_grown_capacity(0x7ffffffe, 1, 0x7fffffff), 0x7fffffff);
  // 0x60000000 + 0x30000000 = 0x90000000 does not fit a signed 32-bit integer; the result has to
  // be the limit, not a negative number.
  EXPECT_EQ(hidden::array_grown_capacity(0x60000000, 1, 0x7fffffff), 0x7fffffff);
  EXPECT_EQ(hidden::array_grown_capacity(0, 1, 0x7fffffff), 4);
  EXPECT_EQ(hidden::array_grown_capacity(0, 10, 0x7fffffff), 10);
  // 0x7ffffffe + 2 is one past the limit, so clamping cannot help and the call has to throw.
  EXPECT_THROW(hidden::array_grown_capacity(0x7ffffffe, 2, 0x7fffffff), general_exception);
  // The limit keeps the byte count within 0x7fffffff: divided by the 8 bytes of a u64 it gives
  // 0x0fffffff.
  EXPECT_EQ(array<string>::limit, 0x07ffffff);
  EXPECT_EQ(array<u64>::limit, 0x0fffffff);

  struct record24 {
    char bytes[24];
  };
  // 2147483647 / 24, rounded down; 89478486 elements would already take more bytes than the limit
  // allows.
  EXPECT_EQ(array<record24>::limit, 89478485);

  array<u64> words;
  // Sets up one element in a capacity of 4, the state that the refused requests below must leave
  // untouched.
  words.push_back(7);
  try {
    words.reserve(array<u64>::limit + 1);
    ADD_FAILURE() << "no exception";
  } catch (const general_exception& e) {
    EXPECT_EQ(e.message(), "Requested capacity too large");
  }
  // reserve_more counts from the current size, so the one element held plus the limit is one too
  // many.
  EXPECT_THROW(words.reserve_more(array<u64>::limit), general_exception);
  EXPECT_THROW(words.resize(array<u64>::limit + 1), general_exception);
  ASSERT_EQ(words.size(), 1);
  EXPECT_EQ(words[0], 7u);
  EXPECT_EQ(words.capacity(), 4);
}

TEST(Array, InsertsItsOwnElement) {
  // The inserted value is a reference into the array itself. A full array has to change blocks and
  // one with spare capacity shifts its elements, so either way the value must be secured before
  // its slot changes.
  for (const bool spare : {false, true}) {
    SCOPED_TRACE(spare ? "with spare capacity" : "full");
    array<string> a{"first element on the heap", "second", "third"};
    if (spare) a.reserve(8);
    // Gives third, first, second, third: the source slot moves from index 2 to 3 while its value
    // is copied to the front.
    a.insert(0, a[2]);
    ASSERT_EQ(a.size(), 4);
    EXPECT_EQ(a[0], "third");
    EXPECT_EQ(a[1], "first element on the heap");
    EXPECT_EQ(a[3], "third");
    a.push_back(a[1]);
    EXPECT_EQ(a[4], "first element on the heap");
  }
}

TEST(Array, AppendsItsOwnBytesWhileGrowing) {
  array<u8> a{1, 2, 3, 4};
  ASSERT_EQ(a.capacity(), 4);
  // The source lies in the block being replaced: 4 + 3 = 7 exceeds the capacity of 4, so the old
  // block must stay readable until the three bytes are copied.
  a.append(a.data() + 1, 3);
  EXPECT_EQ(a.size(), 7);
  const u8 expected[] = {1, 2, 3, 4, 2, 3, 4};
  EXPECT_EQ(0, std::memcmp(a.data(), expected, 7));
}

TEST(Array, DestroyedAndMovedFromStates) {
  placement<array<int>> slot;
  slot.construct(std::initializer_list<int>{1, 2, 3});
  slot.destroy();
  // Reads the object's memory after its destructor has run. The pointer must be all ones and the
  // i32 fields at 8 and 12 must hold fixed patterns, so a change of layout or pattern fails here.
  EXPECT_EQ(slot.field_at<std::uintptr_t>(0), ~std::uintptr_t{0});
  EXPECT_EQ(slot.field_at<i32>(8), 0x7fffffff);
  EXPECT_EQ(slot.field_at<i32>(12), 0x3fffffff);

  array<int> source{1, 2};
  array<int> target(std::move(source));
  // The move hands over the block, so the source has to forget it; otherwise both destructors
  // would release the same storage.
  EXPECT_EQ(source.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.size(), 0);
  EXPECT_EQ(source.capacity(), 0);
  EXPECT_EQ(target.size(), 2);
}

TEST(Array, AssignKeepsOrSetsExactCapacity) {
  array<int> a{1, 2, 3, 4, 5};
  a.reserve(8);
  const int two[] = {8, 9};
  // Two elements fit, so the block of 8 is kept even though most of it is now unused.
  a.assign(two);
  EXPECT_EQ(a.size(), 2);
  EXPECT_EQ(a.capacity(), 8);
  const int nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Nine elements do not fit in 8, and the new block holds exactly nine with nothing spare.
  a.assign(nine);
  EXPECT_EQ(a.size(), 9);
  EXPECT_EQ(a.capacity(), 9);

  array<string> s{"a", "b", "c"};
  s.reserve(6);
  const string five[] = {"1", "2", "3", "4", "5"};
  s.assign(array_const_ref<string>(five));
  EXPECT_EQ(s.size(), 5);
  EXPECT_EQ(s.capacity(), 6);
  EXPECT_EQ(s[4], "5");
  // The view covers slots 2 and 3 while the result goes to slots 0 and 1, so the old elements must
  // not be destroyed before they are copied.
  s.assign(s.ref().sub(2, 2));  // a view of its own elements
  ASSERT_EQ(s.size(), 2);
  EXPECT_EQ(s[0], "3");
  EXPECT_EQ(s[1], "4");
}

TEST(Array, ReleasedStorageHoldsOnlyZeroes) {
  // Declared outside the inner block so that it also sees what the arrays release in their
  // destructors.
  release_recorder recorder;
  {
    array<u64> a;
    for (u64 i = 1; i <= 20; ++i) a.push_back(0xdeadbeefcafe0000ull + i);  // several growths
    array<u64> b{1, 2, 3};
    b = a;             // copy assignment beyond capacity
    a = std::move(b);  // move assignment releases the former storage
    array<string> texts{"secret one on the heap", "secret two on the heap"};
    texts.resize(10);  // exact reservation
  }
  // Growing through 4, 6, 9, 13, 19 and 28 releases five blocks; the two assignments and the
  // resize release more, even before the arrays go.
  EXPECT_GE(recorder.blocks().size(), 6u);
  EXPECT_TRUE(recorder.all_wiped());
}

TEST(Array, SortedStringLookups) {
  // The lookups rely on this order: by byte value, so capitals precede lower case, and a prefix
  // precedes the longer text. A text greater than all elements gives the size, here 4 for "c".
  const array<string> sorted{"B", "a", "ab", "b"};
  EXPECT_EQ(sorted.lower_bound("ab"), 2);
  EXPECT_EQ(sorted.lower_bound(""), 0);
  EXPECT_EQ(sorted.lower_bound("c"), 4);
  EXPECT_EQ(sorted.lower_bound("a"), 1);
  EXPECT_TRUE(sorted.contains("ab"));
  // "A" would belong at index 0, where "B" stands, so contains has to compare the element found
  // and not just the position.
  EXPECT_FALSE(sorted.contains("A"));
}

TEST(Array, FixedBuffer) {
  hidden::fixed_buffer<32> key;
  key.resize(32);
  // A request past the fixed room throws before the size changes, so it is still 32 afterwards.
  EXPECT_THROW(key.resize(33), general_exception);
  EXPECT_EQ(key.size, 32);

  hidden::fixed_buffer<8> three;
  hidden::fixed_buffer<8> five;
  three.resize(3);
  five.resize(5);
  for (int i = 0; i < 3; ++i) three.data[i] = static_cast<u8>(0xa0 + i);
  for (int i = 0; i < 5; ++i) five.data[i] = static_cast<u8>(0xb0 + i);
  three.swap(five);
  EXPECT_EQ(three.size, 5);
  EXPECT_EQ(five.size, 3);
  EXPECT_EQ(three.data[4], 0xb4);
  EXPECT_EQ(five.data[2], 0xa2);
  // Bytes 3 and 4 held b3 and b4 before the swap. Past the new size of 3 they must be zero, so
  // that no former contents remain.
  EXPECT_EQ(five.data[3], 0);
  EXPECT_EQ(five.data[4], 0);
}

TEST(Array, BytesAndExactBuffers) {
  array<u8> bytes;
  bytes.resize(0);  // no storage yet: nothing to clear
  EXPECT_EQ(bytes.data(), nullptr);
  bytes.append_uint16_be(0x1234);
  bytes.append_uint16_be(0xabcd);
  ASSERT_EQ(bytes.size(), 4);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[3], 0xcd);

  // Starts after bytes has been filled, so that only blocks released by key are counted.
  release_recorder recorder;
  buffer<u8> key(bytes.ref());
  EXPECT_EQ(key.size(), 4);
  // A buffer is exactly as large as its contents: two bytes would fit in the old block of four,
  // yet it is replaced.
  key.assign(bytes.ref().sub(1, 2));
  EXPECT_EQ(key.size(), 2);
  EXPECT_EQ(key[0], 0x34);
  // grow does not shrink: 1 is below the size of 2, so nothing changes and no block is released.
  key.grow(1);
  EXPECT_EQ(key.size(), 2);
  key.grow(16);
  EXPECT_EQ(key.size(), 16);
  // The blocks of four and two bytes; the one of sixteen still belongs to key.
  EXPECT_EQ(recorder.blocks().size(), 2u);
  EXPECT_TRUE(recorder.all_wiped());
}

// An element type that counts its copies, fails on request and records the
// order in which elements are destroyed.
struct tracked {
  // Copies still allowed before one throws. The start value is high enough that tests which do not
  // set it never run out.
  static inline int copies_left = 1 << 30;
  // Receives the values of destroyed elements; null turns recording off. Being static it outlives
  // a test, so it must be cleared before the vector it points to goes.
  static inline std::vector<int>* destroyed = nullptr;
  int value = 0;

  tracked() = default;
  explicit tracked(int v) : value(v) {}
  tracked(const tracked& other) : value(other.value) { count_copy(); }
  // The source is marked -1, which the destructor skips. Otherwise each element moved to a larger
  // block would be logged as destroyed.
  tracked(tracked&& other) noexcept : value(other.value) { other.value = -1; }
  tracked& operator=(const tracked& other) {
    // Counted before the value changes, so a failing assignment leaves the target as it was.
    count_copy();
    value = other.value;
    return *this;
  }
  tracked& operator=(tracked&& other) noexcept {
    value = other.value;
    other.value = -1;
    return *this;
  }
  ~tracked() {
    if (destroyed != nullptr && value >= 0) destroyed->push_back(value);
  }
  // With copies_left at 2, two calls pass and the third finds 0 and throws.
  static void count_copy() {
    if (copies_left-- <= 0) throw std::runtime_error("copy failed");
  }
};

std::vector<int> values(const array<tracked>& a) {
  std::vector<int> out;
  for (const tracked& t : a) out.push_back(t.value);
  return out;
}

TEST(Array, FailedCopyLeavesTheArrayAsItWas) {
  struct Case {
    const char* name;
    void (*edit)(array<tracked>& a, const array<tracked>& source);
  };
  // Each edit needs more than two copies. The last one fails while its temporary is being built,
  // before a is assigned at all.
  const Case cases[] = {
      {"append grows", [](array<tracked>& a, const array<tracked>& s) { a.append(s.ref()); }},
      {"assign grows", [](array<tracked>& a, const array<tracked>& s) { a.assign(s.ref()); }},
      {"replace with copies", [](array<tracked>& a, const array<tracked>& s) { a.replace(1, 0, 3, s[0]); }},
      {"copy", [](array<tracked>& a, const array<tracked>& s) { a = array<tracked>(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    array<tracked> a;
    // emplace_back builds elements in place and so uses up no copies. Four elements fill the
    // capacity of 4, which makes the edits need a new block.
    for (int i = 1; i <= 4; ++i) a.emplace_back(i);
    array<tracked> source;
    for (int i = 10; i < 20; ++i) source.emplace_back(i);
    // Set only after both arrays are filled. The third copy then throws in mid-edit, with two
    // copies already made that have to be undone.
    tracked::copies_left = 2;
    EXPECT_THROW(c.edit(a, source), std::runtime_error);
    tracked::copies_left = 1 << 30;
    EXPECT_EQ(values(a), (std::vector<int>{1, 2, 3, 4}));
  }
}

TEST(Array, DestroysFromTheLast) {
  std::vector<int> order;
  tracked::destroyed = &order;
  {
    array<tracked> a;
    // The fifth element makes the array grow; the moved-from elements left in the old block hold
    // -1 and add nothing to order.
    for (int i = 1; i <= 5; ++i) a.emplace_back(i);
    a.pop_back_n(2);
    EXPECT_EQ(order, (std::vector<int>{5, 4}));
    order.clear();
  }
  tracked::destroyed = nullptr;
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

// Random edits applied to an orv::array and to std::vector must agree.
TEST(Array, AgreesWithStdVectorOnRandomEdits) {
  // The seed is fixed and the standard defines this generator's sequence, so a failing step can be
  // reproduced.
  std::mt19937 random(20261216);
  array<string> mine;
  std::vector<std::string> theirs;
  for (int step = 0; step < 4000; ++step) {
    const int size = static_cast<int>(theirs.size());
    const std::string value = std::to_string(step) + (step % 3 == 0 ? " a longer text that lives on the heap" : "");
    // Ranges from 0 to size inclusive, so inserts can hit the end; edits that need an existing
    // element check pos < size first.
    const int pos = size == 0 ? 0 : static_cast<int>(random() % static_cast<unsigned>(size + 1));
    switch (random() % 8) {
      case 0:
        mine.push_back(value.c_str());
        theirs.push_back(value);
        break;
      case 1:
        mine.insert(pos, value.c_str());
        theirs.insert(theirs.begin() + pos, value);
        break;
      case 2:
        if (pos < size) {
          const int n = static_cast<int>(random() % static_cast<unsigned>(size - pos + 1));
          mine.erase(pos, n);
          theirs.erase(theirs.begin() + pos, theirs.begin() + pos + n);
        }
        break;
      case 3: {
        const int n = static_cast<int>(random() % 4);
        // Removes at most n elements and at most those after pos: with size 5, pos 3 and n 3, from
        // 0 to 2. std::vector needs an erase and an insert for the same edit.
        const int remove =
            pos < size ? static_cast<int>(random() % static_cast<unsigned>(std::min(n, size - pos) + 1)) : 0;
        mine.replace(pos, remove, n, value.c_str());
        theirs.erase(theirs.begin() + pos, theirs.begin() + pos + remove);
        theirs.insert(theirs.begin() + pos, static_cast<std::size_t>(n), value);
        break;
      }
      case 4:
        if (size > 0) {
          // Copied beforehand because the insert shifts mine, after which the index may name
          // another element. The modulo turns pos == size into index 0.
          const string own = mine[pos % size];  // insert an element of the array itself
          mine.insert(pos, mine[pos % size]);
          theirs.insert(theirs.begin() + pos, std::string(own.data(), static_cast<std::size_t>(own.size())));
        }
        break;
      case 5:
        if (pos < size) {
          const int n = static_cast<int>(random() % static_cast<unsigned>(size - pos + 1));
          mine.fill(pos, n, value.c_str());
          for (int i = 0; i < n; ++i) theirs[static_cast<std::size_t>(pos + i)] = value;
        }
        break;
      case 6: {
        // Between 0 and 39, so this both cuts the array and extends it; added strings are empty on
        // both sides.
        const int n = static_cast<int>(random() % 40);
        mine.resize(n);
        theirs.resize(static_cast<std::size_t>(n));
        break;
      }
      case 7:
        // Acts in a quarter of the draws only, since dropping up to the whole array each time
        // would keep it short.
        if (size > 0 && random() % 4 == 0) {
          const int n = static_cast<int>(random() % static_cast<unsigned>(size + 1));
          mine.pop_back_n(n);
          theirs.resize(static_cast<std::size_t>(size - n));
        }
        break;
    }
    ASSERT_EQ(mine.size(), static_cast<i32>(theirs.size())) << "step " << step;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      ASSERT_EQ(testing_support::std_text(mine[static_cast<i32>(i)]), theirs[i]) << "step " << step;
    }
  }
}

TEST(InlineArray, RoomInsideThenExactOrGrownBlocks) {
  inline_array<u64, 2> a;
  EXPECT_EQ(a.capacity(), 2);
  a.reserve(2);  // fits inside: no block
  a.push_back(1);
  a.push_back(2);
  EXPECT_EQ(a.capacity(), 2);
  a.insert(0, 0);  // the first growth: array's rule, at least 4
  EXPECT_EQ(a.capacity(), 4);
  a.reserve_more(5);  // exactly size + 5
  EXPECT_EQ(a.capacity(), 8);
  a.clear();
  EXPECT_EQ(a.capacity(), 8);  // the block stays until destroyed or moved from
  try {
    a.reserve(inline_array<u64, 2>::limit + 1);
    ADD_FAILURE() << "no exception";
  } catch (const general_exception& e) {
    EXPECT_EQ(e.message(), "Requested capacity too large");
  }
  // The array is empty here, so reserve_more(limit) would ask for no more than the limit; one more
  // is needed to pass it.
  EXPECT_THROW(a.reserve_more(inline_array<u64, 2>::limit + 1), general_exception);
  EXPECT_EQ(a.capacity(), 8);

  // One or two elements live inside the object and have to be carried over themselves; three live
  // in a block that can change owner.
  for (const i32 held : {1, 2, 3}) {
    inline_array<u64, 2> source;
    for (i32 i = 0; i < held; ++i) source.push_back(static_cast<u64>(10 + i));
    inline_array<u64, 2> target(std::move(source));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.capacity(), 2);
    source.push_back(7);  // usable again, inside
    EXPECT_EQ(source[0], 7u);
    ASSERT_EQ(target.size(), held);
    for (i32 i = 0; i < held; ++i) EXPECT_EQ(target[i], static_cast<u64>(10 + i)) << held;
    inline_array<u64, 2> assigned;
    // Five elements put assigned in a block of its own, which the move assignment must give up.
    // Its capacity is then 4 if it took over a block, or 2 if the elements are inside again.
    for (i32 i = 0; i < 5; ++i) assigned.push_back(1);
    assigned = std::move(target);
    EXPECT_EQ(assigned.size(), held);
    EXPECT_EQ(assigned.capacity(), held > 2 ? 4 : 2);
    EXPECT_EQ(assigned.back(), static_cast<u64>(10 + held - 1));
  }

  placement<inline_array<u64, 2>> slot;
  slot.construct().push_back(1);
  slot.destroy();
  EXPECT_EQ(slot.field_at<std::uintptr_t>(0), ~std::uintptr_t{0});
  // Two u64 elements take sixteen bytes, so these fields lie at 16 and 20 and not at 8 and 12 as
  // in array.
  EXPECT_EQ(slot.field_at<i32>(16), 0x7fffffff);
  EXPECT_EQ(slot.field_at<i32>(20), 0x3fffffff);
}

// Random edits applied to an inline_array and to std::vector must agree,
// across moves between arrays held inside and in blocks; every block
// released on the way holds only zeroes.
TEST(InlineArray, AgreesWithStdVectorOnRandomEdits) {
  release_recorder recorder;
  std::mt19937 random(20261218);
  {
    inline_array<u64, 2> mine;
    std::vector<u64> theirs;
    for (int step = 0; step < 4000; ++step) {
      const int size = static_cast<int>(theirs.size());
      // The upper half is never zero, so a block released without being cleared cannot pass for a
      // wiped one.
      const u64 value = 0xfeedface00000000ull + static_cast<u64>(step);
      const int pos = size == 0 ? 0 : static_cast<int>(random() % static_cast<unsigned>(size + 1));
      switch (random() % 8) {
        case 0:
        case 1:
          mine.push_back(value);
          theirs.push_back(value);
          break;
        case 2:
          mine.insert(pos, value);
          theirs.insert(theirs.begin() + pos, value);
          break;
        case 3:
          if (pos < size) {
            const int n = static_cast<int>(random() % static_cast<unsigned>(size - pos + 1));
            mine.erase(pos, n);
            theirs.erase(theirs.begin() + pos, theirs.begin() + pos + n);
          }
          break;
        case 4: {
          const u64 run[3] = {value, value + 1, value + 2};
          // May be 0, in which case append must leave the array unchanged.
          const int n = static_cast<int>(random() % 4);
          mine.append(run, n);
          theirs.insert(theirs.end(), run, run + n);
          break;
        }
        case 5:
          if (size > 0) {
            const int n = static_cast<int>(random() % static_cast<unsigned>(size + 1));
            mine.pop_back_n(n);
            theirs.resize(static_cast<std::size_t>(size - n));
          }
          break;
        case 6:
          if (random() % 4 == 0) {
            mine.clear();
            theirs.clear();
          } else {
            mine.reserve_more(static_cast<i32>(random() % 5));
          }
          break;
        case 7: {
          // Through a second array and back, by both kinds of move.
          inline_array<u64, 2> other(std::move(mine));
          ASSERT_TRUE(mine.empty());  // NOLINT(bugprone-use-after-move)
          // What the emptied array takes meanwhile (inside, or a block of
          // its own) is released by the assignment.
          for (int n = static_cast<int>(random() % 4); n > 0; --n) mine.push_back(1);
          mine = std::move(other);
          break;
        }
      }
      ASSERT_EQ(mine.size(), static_cast<i32>(theirs.size())) << "step " << step;
      ASSERT_GE(mine.capacity(), mine.size());
      // Needs the size check above: this form of std::equal reads as many elements from theirs as
      // mine has.
      ASSERT_TRUE(std::equal(mine.begin(), mine.end(), theirs.begin())) << "step " << step;
    }
  }
  EXPECT_GE(recorder.blocks().size(), 10u);
  EXPECT_TRUE(recorder.all_wiped());
}

}  // namespace
}  // namespace orv
