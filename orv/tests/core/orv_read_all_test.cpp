/*
 * Drives read_all with a scripted source whose announced and delivered byte counts can disagree,
 * and checks the returned flag and the final size of the array. For a source that cannot tell its
 * size, the recorded read requests and the final capacity also show how the array grew. A source
 * counts down what it has left to deliver, so a new one is built for each call.
 */
#include "orv_read_all.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv {
namespace {

// Announces `announced` bytes (or that it cannot tell) and delivers
// `delivered` bytes of a counting pattern, recording the size of each read.
class scripted_source final : public deserializer {
 public:
  scripted_source(u64 announced, i64 delivered) : announced_(announced), left_(delivered) {}
  orv::seekable* seekable() override { return nullptr; }
  u64 remaining() override { return announced_; }
  u64 read(array_ref<u8> buffer) override {
    requested.push_back(buffer.size());
    const i64 n = left_ < buffer.size() ? left_ : buffer.size();
    for (i64 i = 0; i < n; ++i) buffer[static_cast<i32>(i)] = static_cast<u8>(produced_++);
    left_ -= n;
    return static_cast<u64>(n);
  }
  std::vector<i32> requested;

 private:
  u64 announced_;
  i64 left_;
  u32 produced_ = 0;
};

constexpr u64 cannot_tell = 0x7FFFFFFFFFFFFFFFull;

TEST(ReadAll, SourceThatCannotTellItsSizeIsReadInSteps) {
  scripted_source source(cannot_tell, 10000);
  array<u8> out;
  ASSERT_TRUE(read_all(source, out));
  ASSERT_EQ(out.size(), 10000);
  EXPECT_EQ(out[4096], static_cast<u8>(4096));
  EXPECT_EQ(out[9999], static_cast<u8>(9999));
  // The bytes arrive as 4096, 4096 and 1808. The short third read does not end the loop; the
  // fourth one, which returns 0, does.
  EXPECT_EQ(source.requested, (std::vector<i32>{4096, 4096, 4096, 4096}));
  EXPECT_EQ(out.capacity(), 10000 + 4096);  // grown by exact steps, not geometrically
}

TEST(ReadAll, AnnouncedSizeMustBeDelivered) {
  struct read_case {
    u64 announced;
    i64 delivered;
    bool ok;
    i32 size;
  };
  // When 9 of 10 announced bytes arrive, the array ends up empty instead of keeping the 9.
  const read_case cases[] = {
      {10, 10, true, 10}, {10, 9, false, 0}, {0, 0, true, 0}, {0x80000000ull, 5, false, 0}, {cannot_tell, 0, true, 0},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.announced);
    scripted_source source(c.announced, c.delivered);
    array<u8> out;
    out.push_back(7);  // replaced in every case
    EXPECT_EQ(read_all(source, out), c.ok);
    EXPECT_EQ(out.size(), c.size);
  }
}

}  // namespace
}  // namespace orv
