/*
 * Checks that the holders serializer2 and deserializer2 pass calls on to the object behind them,
 * whether they refer to it or own it, and what a serializer without a limit answers for its room.
 * The sink reports its destruction through a counter outside it, which shows who owned it and for
 * how long. The text source derives from seekable alone, so the deserializer holder has to work
 * from the shape of its methods.
 */
#include "orv_serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orv {
namespace {

// A sink with a limit that accepts at most `chunk` bytes per call.
class limited_sink final : public serializer {
 public:
  limited_sink(u64 room, u64 chunk, int* destroyed) : room_(room), chunk_(chunk), destroyed_(destroyed) {}
  limited_sink(limited_sink&& other) noexcept
      : bytes(std::move(other.bytes)), room_(other.room_), chunk_(other.chunk_), destroyed_(other.destroyed_) {
    // from_value gets a temporary, so the sink is moved into its holder. Clearing the source's
    // pointer lets the emptied temporary die uncounted; otherwise one sink would be counted more
    // than once.
    other.destroyed_ = nullptr;
  }
  ~limited_sink() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  orv::seekable* seekable() override { return nullptr; }
  u64 write(array_const_ref<u8> data) override {
    u64 n = static_cast<u64>(data.size());
    // The tighter of the two limits wins: with room 4 and chunk 3, five bytes are cut to 3, which
    // leaves room for 1.
    if (n > chunk_) n = chunk_;
    if (n > room_) n = room_;
    bytes.insert(bytes.end(), data.begin(), data.begin() + n);
    room_ -= n;
    return n;
  }
  u64 remaining() override { return room_; }

  std::vector<u8> bytes;

 private:
  u64 room_;
  u64 chunk_;
  int* destroyed_;
};

// A seekable source over a text; not derived from the interfaces, only
// shaped like them.
class text_source final : public seekable {
 public:
  explicit text_source(std::string text) : text_(std::move(text)) {}
  orv::seekable* seekable() { return this; }
  u64 read(array_ref<u8> buffer) {
    u64 n = 0;
    while (n < static_cast<u64>(buffer.size()) && position_ < static_cast<i64>(text_.size())) {
      buffer[static_cast<i32>(n++)] = static_cast<u8>(text_[static_cast<std::size_t>(position_++)]);
    }
    return n;
  }
  u64 remaining() {
    // Seeking may put the position past the end; without this test the unsigned subtraction would
    // wrap to a huge count.
    return position_ >= static_cast<i64>(text_.size()) ? 0 : text_.size() - static_cast<u64>(position_);
  }
  i64 seek_set(i64 p) override { return position_ = p; }
  i64 seek_cur(i64 d) override { return position_ += d; }
  i64 seek_end(i64 d) override { return position_ = static_cast<i64>(text_.size()) + d; }

 private:
  std::string text_;
  i64 position_ = 0;
};

const u8 kBytes[] = {1, 2, 3, 4, 5};

TEST(Serializer2, ReferenceHolderForwardsAndLeavesTheSinkAlive) {
  int destroyed = 0;
  limited_sink sink(4, 3, &destroyed);
  {
    serializer2 holder = serializer2::from_reference(sink);
    // Called through the base class, which shows that a holder can itself be passed where a
    // serializer is expected.
    serializer& any = holder;
    EXPECT_EQ(any.write(kBytes), 3u);  // the count the sink returned
    EXPECT_EQ(any.remaining(), 1u);
    EXPECT_EQ(any.seekable(), nullptr);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(sink.bytes, (std::vector<u8>{1, 2, 3}));
}

TEST(Serializer2, ValueHolderOwnsTheSink) {
  int destroyed = 0;
  {
    serializer2 holder = serializer2::from_value(limited_sink(100, 100, &destroyed));
    EXPECT_EQ(holder->write(kBytes), 5u);
    EXPECT_EQ(holder->remaining(), 95u);
    serializer2 moved(std::move(holder));
    EXPECT_EQ(moved->write(kBytes), 5u);
  }
  // Two holders went out of scope but one destruction is counted, as the sink went along with the
  // move.
  EXPECT_EQ(destroyed, 1);
}

TEST(Serializer, SinksWithoutALimitAnswerTheLargestSignedValue) {
  struct unlimited final : serializer {
    orv::seekable* seekable() override { return nullptr; }
    u64 write(array_const_ref<u8> data) override { return static_cast<u64>(data.size()); }
  } sink;
  EXPECT_EQ(sink.remaining(), 0x7FFFFFFFFFFFFFFFull);
}

TEST(Deserializer2, ForwardsReadsAndThePositionInterface) {
  text_source text("hello world");
  deserializer2 holder = deserializer2::from_reference(text);
  u8 buffer[5];
  EXPECT_EQ(holder->read(buffer), 5u);
  EXPECT_EQ(std::string(buffer, buffer + 5), "hello");
  EXPECT_EQ(holder->remaining(), 6u);
  ASSERT_EQ(holder->seekable(), &text);
  // Five before the end of 11 characters is position 6, where "world" starts.
  EXPECT_EQ(holder->seekable()->seek_end(-5), 6);
  EXPECT_EQ(holder->read(buffer), 5u);
  EXPECT_EQ(std::string(buffer, buffer + 5), "world");
  EXPECT_EQ(holder->read(buffer), 0u);
  // Moves from 11 to 111, which this source accepts.
  holder->seekable()->seek_cur(100);
  EXPECT_EQ(holder->remaining(), 0u);

  deserializer2 owned = deserializer2::from_value(text_source("abc"));
  EXPECT_EQ(owned->remaining(), 3u);
}

}  // namespace
}  // namespace orv
