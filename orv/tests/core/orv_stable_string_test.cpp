#include "orv_stable_string.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orv_convert.h"
#include "orv_hash_lookup3.h"
#include "orv_test_support.h"

namespace orv {
namespace {

using testing_support::std_text;

u32 bucket_of(const std::string& text) {
  return hash::lookup3(text.data(), static_cast<i32>(text.size()), 0) & 0x1FF;
}

// `count` texts, unique to this test, that all fall into one bucket.
std::vector<std::string> texts_in_one_bucket(const std::string& tag, int count) {
  std::vector<std::string> texts;
  const u32 wanted = bucket_of(tag + "0");
  for (int i = 0; static_cast<int>(texts.size()) < count; ++i) {
    std::string candidate = tag + std::to_string(i);
    if (bucket_of(candidate) == wanted) texts.push_back(candidate);
  }
  return texts;
}

// A text no earlier test or repetition has interned (--gtest_repeat), so
// that exact reference counts and adoption do not meet a block pooled
// before.
std::string unseen_text(const std::string& tag) {
  static std::atomic<int> next{0};
  return tag + "#" + std::to_string(next++);
}

stable_string interned(const std::string& text) {
  return stable_string(string_const_ref(text.data(), static_cast<i32>(text.size())));
}

TEST(StableString, EmptyValueIsStaticAndUncounted) {
  const stable_string a;
  const stable_string b("");
  const stable_string c(string_const_ref(nullptr, 0));
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.data(), c.data());
  EXPECT_EQ(a.c_str()[0], 0);
  {
    std::vector<stable_string> copies(100, b);
    stable_string moved(std::move(copies[0]));
    EXPECT_EQ(moved.data(), a.data());
  }
  EXPECT_EQ(a.reference_count(), 0u);
  EXPECT_EQ(hidden::empty_stable_string.header.count, 0u);  // never written
  stable_wstring w;
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.c_str()[0], 0);
}

TEST(StableString, SameTextTwiceSharesOneBlock) {
  const std::string text = unseen_text("same-text-twice");
  const stable_string first = interned(text);
  const stable_string second = interned(text);
  EXPECT_EQ(first.data(), second.data());
  EXPECT_EQ(first.reference_count(), 3u);  // two values and the pool
  stable_string copy = first;
  EXPECT_EQ(first.reference_count(), 4u);
  const stable_string& same = copy;  // through a reference, which compilers do not flag
  copy = same;                       // self-assignment keeps the value
  EXPECT_EQ(std_text(copy.ref()), text);
  copy = "another text";
  EXPECT_EQ(first.reference_count(), 3u);
  EXPECT_TRUE(copy == string_const_ref("another text"));
  EXPECT_EQ(first.c_str()[first.size()], 0);
}

TEST(StableString, AssignsFromDigitBuffers) {
  hidden::decimal_buffer digits;
  digits.append(-1234);
  stable_string value;
  value = digits;
  EXPECT_EQ(std_text(value.ref()), "-1234");
}

// A bucket keeps 8 texts; a hit climbs halfway to the front and a new text
// evicts the last slot. A value holding an evicted block keeps it alive.
TEST(StableString, BucketEvictionAndPromotion) {
  const std::vector<std::string> texts = texts_in_one_bucket("eviction-", 10);
  std::vector<stable_string> held;
  for (int i = 0; i < 8; ++i) held.push_back(interned(texts[i]));  // slots 0..7 = t0..t7
  EXPECT_EQ(held[7].reference_count(), 2u);

  // t7 found at slot 7 moves to slot 3; t3..t6 move down, t6 is now last.
  EXPECT_EQ(interned(texts[7]).data(), held[7].data());
  const stable_string ninth = interned(texts[8]);  // evicts t6
  EXPECT_EQ(held[6].reference_count(), 1u);        // only our value holds it now
  EXPECT_EQ(std_text(held[6].ref()), texts[6]);
  EXPECT_NE(interned(texts[6]).data(), held[6].data());  // a new block: t6 had left the pool
  EXPECT_EQ(interned(texts[7]).data(), held[7].data());
  EXPECT_EQ(interned(texts[0]).data(), held[0].data());
}

TEST(StableString, InternAdoptsTheBufferOfADiscardedString) {
  string small("ab");
  const stable_string from_small(std::move(small));
  EXPECT_EQ(std_text(from_small.ref()), "ab");
  EXPECT_EQ(std_text(small), "ab");  // in place: copied, left as it was

  const std::string text = (unseen_text("adopt-me") + std::string(40, '.')).substr(0, 40);
  string big(text.c_str());
  ASSERT_EQ(big.size(), 40);
  const char* buffer = big.data();
  const stable_string adopted(std::move(big));
  EXPECT_EQ(adopted.data(), buffer);
  EXPECT_TRUE(big.empty());
  EXPECT_TRUE(big.is_inline());
  EXPECT_EQ(adopted.size(), 40);
  EXPECT_EQ(adopted.reference_count(), 2u);

  // A text already pooled is shared, and the string is left unchanged.
  string again(text.c_str());
  const stable_string shared(std::move(again));
  EXPECT_EQ(shared.data(), buffer);
  EXPECT_EQ(again.size(), 40);
}

TEST(StableString, ReleasedBlocksAreWiped) {
  testing_support::release_recorder recorder;
  {
    const std::vector<std::string> texts = texts_in_one_bucket("wipe-", 9);
    std::vector<stable_string> held;
    for (const std::string& t : texts) held.push_back(interned(t));
  }  // the evicted text's last reference goes here
  EXPECT_TRUE(recorder.all_wiped());
}

// An unpooled value has a block of its own that the pool never sees; its
// copies share it, and the last one frees it wiped, like any other.
TEST(StableString, UnpooledValuesStayOutOfThePool) {
  testing_support::release_recorder recorder;
  {
    const stable_string pooled("unpooled-text");
    const stable_string own = stable_string::unpooled("unpooled-text");
    EXPECT_NE(own.data(), pooled.data());
    EXPECT_TRUE(own == pooled);
    EXPECT_EQ(own.reference_count(), 1u);
    const stable_string copy = own;
    EXPECT_EQ(copy.data(), own.data());
    EXPECT_EQ(own.reference_count(), 2u);
    EXPECT_EQ(stable_string("unpooled-text").data(), pooled.data());
    EXPECT_TRUE(stable_string::unpooled("").empty());
  }
  EXPECT_TRUE(recorder.all_wiped());
}

// Copies handed out from references reserved in one step count exactly like
// ordinary copies once the unused reservations are given back.
TEST(StableString, ReservedCopiesBalanceTheCount) {
  testing_support::release_recorder recorder;
  {
    const stable_string owner = stable_string::unpooled("reserved-copies");
    owner.reserve_copies(3);
    EXPECT_EQ(owner.reference_count(), 4u);
    std::vector<stable_string> copies;
    copies.push_back(owner.reserved_copy());
    copies.push_back(owner.reserved_copy());
    EXPECT_EQ(copies[1].data(), owner.data());
    EXPECT_EQ(owner.reference_count(), 4u);  // handing out changes nothing
    owner.release_reserved(1);
    EXPECT_EQ(owner.reference_count(), 3u);  // the owner and two copies
    copies.clear();
    EXPECT_EQ(owner.reference_count(), 1u);
    const stable_string empty;
    empty.reserve_copies(5);  // the empty value is not counted
    EXPECT_TRUE(empty.reserved_copy().empty());
    empty.release_reserved(5);
  }
  EXPECT_TRUE(recorder.all_wiped());
}

// An immortal value's count never moves, whatever copies come and go on any
// thread, and its block is never freed; it stays out of the pool, and
// ordinary values of the same text keep their own exact counts.
TEST(StableString, ImmortalValuesAreNeverCountedNorFreed) {
  static const stable_string name = stable_string::immortal("immortal-name");  // held until exit, as a parser's table
  const std::string text = unseen_text("immortal-name");
  static const stable_string other = stable_string::immortal(string_const_ref(text.data(), static_cast<i32>(text.size())));
  EXPECT_TRUE(name.is_immortal());
  EXPECT_EQ(name.reference_count(), hidden::kImmortalCount);
  EXPECT_TRUE(stable_string::immortal("").empty());
  EXPECT_FALSE(stable_string().is_immortal());

  testing_support::release_recorder recorder;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 1000; ++i) {
          stable_string copy = name;
          stable_string moved(std::move(copy));
          moved = name;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    name.reserve_copies(7);
    { const stable_string copy = name.reserved_copy(); }
    name.release_reserved(6);
    hidden::release_shared_block(name.data());
    hidden::release_shared_blocks(name.data(), 3);
    EXPECT_EQ(name.reference_count(), hidden::kImmortalCount);

    // Interning the same text makes (or finds) a pooled block of its own.
    const stable_string pooled = interned(text);
    EXPECT_NE(pooled.data(), other.data());
    EXPECT_TRUE(pooled == other);
    EXPECT_FALSE(pooled.is_immortal());
    EXPECT_EQ(pooled.reference_count(), 2u);  // the value and the pool
    const stable_string copy = pooled;
    EXPECT_EQ(pooled.reference_count(), 3u);
  }
  // A freed block would have been wiped.
  EXPECT_STREQ(name.c_str(), "immortal-name");
  EXPECT_STREQ(other.c_str(), text.c_str());
}

TEST(StableWString, InternsInItsOwnPool) {
  const stable_wstring a(u"wide text");
  const stable_wstring b(wstring_const_ref(u"wide text"));
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.size(), 9);
  EXPECT_EQ(a.reference_count(), 3u);
  wstring discarded(u"a wide string long enough to live on the heap");
  const char16_t* buffer = discarded.data();
  const stable_wstring adopted(std::move(discarded));
  EXPECT_EQ(adopted.data(), buffer);
}

// The pool is created after the static object below, so a pool destroyed at
// exit would be gone before that object's destructor interns.
TEST(StableStringDeathTest, InternWorksDuringStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct interns_at_exit {
          ~interns_at_exit() {
            const stable_string late("interned during exit");
            const stable_string again("interned during exit");
            std::_Exit(late.data() == again.data() && late.size() == 20 ? 7 : 3);
          }
        };
        static interns_at_exit object;
        (void)object;
        const stable_string early("interned during exit");
        std::exit(0);
      },
      testing::ExitedWithCode(7), "");
}

// Threads intern, copy and drop overlapping texts; every value keeps its
// text, and the sanitizer build catches a block freed while in use.
TEST(StableString, InternFromManyThreads) {
  constexpr int kThreads = 8;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("threaded-" + std::to_string(i % 1500));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&texts, &wrong, t] {
      std::vector<stable_string> held;
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = t; i < texts.size(); i += 3) {
          stable_string value = interned(texts[i]);
          if (std_text(value.ref()) != texts[i]) ++wrong;
          if (i % 7 == 0) held.push_back(value);
        }
        if (round == 1) held.clear();
      }
      for (const stable_string& value : held) {
        if (value.reference_count() == 0) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orv
