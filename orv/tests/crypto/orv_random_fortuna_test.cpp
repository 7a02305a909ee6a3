#include "orv_random_fortuna.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "orv_aes.h"
#include "orv_test_support.h"
#include "orv_time.h"

namespace orv::random {
namespace {

using testing_support::failure_message;

constexpr i64 kMillisecond = 1000000;  // ticks of the monotonic counter

i64 g_clock = 0;

// Runs each test on a fake monotonic counter, starting at one second.
class FortunaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock = 1000 * kMillisecond;
    time::hidden::set_performance_counter_source([] { return g_clock; });
  }
  void TearDown() override { time::hidden::set_performance_counter_source(nullptr); }
};

std::vector<u8> sha256(const std::string& bytes) {
  hash::sha256::computer_optimized engine;
  engine.put(testing_support::bytes_of(bytes));
  const auto digest = engine.finish();
  return std::vector<u8>(digest.data(), digest.data() + 32);
}

// Fortuna as Ferguson and Schneier describe it (with single SHA-256), kept
// apart from the implementation: the pools are the bytes they absorbed, and
// the test says when a reseed is due.
struct reference_fortuna {
  std::string pools[32];
  std::vector<u8> key = std::vector<u8>(32, 0);
  u8 counter[16] = {};
  u32 reseeds = 0;

  void event(u32 source, u32 pool, const std::vector<u8>& data) {
    pools[pool] += static_cast<char>(source);
    pools[pool] += static_cast<char>(data.size());
    pools[pool].append(data.begin(), data.end());
  }
  // Returns the pools it used.
  std::vector<int> reseed() {
    ++reseeds;
    std::string seed(key.begin(), key.end());
    std::vector<int> used;
    for (int i = 0; i < 32 && reseeds % (1u << i) == 0; ++i) {
      const std::vector<u8> digest = sha256(pools[i]);
      seed.append(digest.begin(), digest.end());
      pools[i].clear();
      used.push_back(i);
    }
    key = sha256(seed);
    increment();
    return used;
  }
  void increment() {
    for (u8& byte : counter) {
      if (++byte != 0) break;
    }
  }
  std::vector<u8> blocks(std::size_t bytes) {
    aes_optimized2 cipher{};
    cipher.set_encryption_key(array_const_ref<u8>(key.data(), 32));
    std::vector<u8> out;
    for (std::size_t done = 0; done < bytes; done += 16) {
      u8 block[16];
      std::copy(counter, counter + 16, block);
      cipher.encrypt_block(block);
      increment();
      out.insert(out.end(), block, block + std::min<std::size_t>(16, bytes - done));
    }
    return out;
  }
  std::vector<u8> output(std::size_t bytes) {
    std::vector<u8> out;
    for (std::size_t done = 0; done < bytes;) {
      const std::size_t chunk = std::min<std::size_t>(bytes - done, 1 << 20);
      const std::vector<u8> part = blocks(chunk);
      out.insert(out.end(), part.begin(), part.end());
      key = blocks(32);
      done += chunk;
    }
    return out;
  }
};

std::vector<u8> event_data(u8 seed, std::size_t size) {
  std::vector<u8> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<u8>(seed * 31 + i);
  return data;
}

std::vector<u8> draw(fortuna& generator, std::size_t bytes) {
  std::vector<u8> out(bytes);
  generator.random_data(array_ref<u8>(out.data(), static_cast<i32>(out.size())));
  return out;
}

// Feeds both with the same event.
void add(fortuna& generator, reference_fortuna& reference, u32 source, u32 pool, const std::vector<u8>& data) {
  generator.add_random_event(source, pool, array_const_ref<u8>(data.data(), static_cast<i32>(data.size())));
  reference.event(source, pool, data);
}

TEST_F(FortunaTest, ReseedScheduleAndOutputFollowTheDesign) {
  fortuna generator;
  reference_fortuna reference;
  EXPECT_EQ(failure_message([&] { draw(generator, 16); }), "Attempt to use unseeded Fortuna PRNG generator");

  // 2 + 30 and 2 + 32 counted bytes: 66 >= 64 in pool 0 makes it seeded.
  add(generator, reference, 0, 0, event_data(1, 30));
  EXPECT_FALSE(generator.is_seeded());
  add(generator, reference, 3, 1, event_data(2, 17));
  add(generator, reference, 0, 0, event_data(3, 32));
  EXPECT_TRUE(generator.is_seeded());
  EXPECT_EQ(generator.pool0_bytes(), 66u);

  // The first reseed needs no delay and takes pool 0 only.
  EXPECT_EQ(reference.reseed(), std::vector<int>({0}));
  EXPECT_EQ(draw(generator, 40), reference.output(40));
  EXPECT_EQ(generator.reseed_count(), 1u);
  EXPECT_EQ(generator.pool0_bytes(), 0u);

  for (u32 r = 2; r <= 32; ++r) {
    SCOPED_TRACE(r);
    for (u32 pool = 0; pool < 6; ++pool) add(generator, reference, 2, pool, event_data(static_cast<u8>(r + pool), 32));
    add(generator, reference, 1, 0, event_data(static_cast<u8>(r), 32));
    // Due by volume but not by time: 100.9 ms count as 100 whole
    // milliseconds, not "more than 100".
    g_clock += 100 * kMillisecond + 900000;
    EXPECT_EQ(draw(generator, 17), reference.output(17));
    EXPECT_EQ(generator.reseed_count(), r - 1);
    g_clock += 100000;
    const std::vector<int> used = reference.reseed();
    EXPECT_EQ(draw(generator, 33), reference.output(33));
    EXPECT_EQ(generator.reseed_count(), r);
    if (r == 2) {
      EXPECT_EQ(used, std::vector<int>({0, 1}));
    } else if (r == 4) {
      EXPECT_EQ(used, std::vector<int>({0, 1, 2}));
    } else if (r == 32) {
      EXPECT_EQ(used, std::vector<int>({0, 1, 2, 3, 4, 5}));
    }
  }

  // Time alone does not reseed: pool 0 is empty.
  g_clock += 10000 * kMillisecond;
  EXPECT_EQ(draw(generator, 16), reference.output(16));
  EXPECT_EQ(generator.reseed_count(), 32u);
}

TEST_F(FortunaTest, OutputIsCutIntoRekeyedChunks) {
  fortuna generator;
  reference_fortuna reference;
  add(generator, reference, 0, 0, event_data(9, 32));
  add(generator, reference, 0, 0, event_data(8, 32));
  reference.reseed();
  // Three chunks (2^20, 2^20, the rest), the key replaced after each; one
  // byte takes a whole block and a new key; none leaves the key alone.
  for (const std::size_t size :
       {std::size_t{2500000}, std::size_t{1}, std::size_t{0}, std::size_t{1}, std::size_t{16}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(draw(generator, size), reference.output(size));
  }
}

TEST_F(FortunaTest, EventsOutsideTheLimitsChangeNothing) {
  fortuna generator;
  fortuna twin;
  for (fortuna* g : {&generator, &twin}) {
    g->add_random_event(0, 0, testing_support::bytes_of(event_data(1, 32)));
    g->add_random_event(0, 0, testing_support::bytes_of(event_data(2, 32)));
  }
  const std::vector<u8> small = event_data(3, 32);
  const std::vector<u8> large = event_data(3, 33);
  generator.add_random_event(256, 0, testing_support::bytes_of(small));
  generator.add_random_event(0, 32, testing_support::bytes_of(small));
  generator.add_random_event(0, 0, testing_support::bytes_of(large));
  generator.add_random_event(0, 0, array_const_ref<u8>());
  EXPECT_EQ(generator.pool0_bytes(), twin.pool0_bytes());
  EXPECT_EQ(draw(generator, 64), draw(twin, 64));
}

// The process-wide service over a fake platform source that counts its draws.
int g_platform_draws = 0;
void counting_source(array_ref<u8> bytes) {
  ++g_platform_draws;
  for (i32 i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(g_platform_draws + i);
}

TEST_F(FortunaTest, ServiceFeedsOnePlatformEventPerRequest) {
  g_platform_draws = 0;
  hidden::fortuna_service service(counting_source);
  // The first request fills pools 0..31 and pool 0 again (68 bytes), then
  // reseeds from pool 0.
  u8 bytes[8];
  service.fill(bytes);
  EXPECT_EQ(g_platform_draws, 33);
  EXPECT_EQ(service.accumulator().reseed_count(), 1u);
  service.fill(array_ref<u8>());
  EXPECT_EQ(g_platform_draws, 34);
  EXPECT_EQ(service.accumulator().reseed_count(), 1u);

  // Events rotate through the caller's own pool index.
  EXPECT_EQ(service.add_random_event(1, 31, testing_support::bytes_of("abc")), 0u);
  EXPECT_EQ(service.add_random_event(1, 0, testing_support::bytes_of("abc")), 1u);
  EXPECT_EQ(service.add_random_event(256, 7, testing_support::bytes_of("abc")), 8u);
  EXPECT_EQ(service.add_random_event(1, 32, testing_support::bytes_of("abc")), 1u);
}

TEST(Fortuna, ProcessWideFillServesAnyThread) {
  std::vector<std::vector<u8>> draws(4, std::vector<u8>(48));
  std::vector<std::thread> threads;
  for (auto& d : draws) {
    threads.emplace_back([&d] {
      for (int i = 0; i < 50; ++i) fill(array_ref<u8>(d.data(), static_cast<i32>(d.size())));
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < draws.size(); ++i) {
    for (std::size_t j = i + 1; j < draws.size(); ++j) EXPECT_NE(draws[i], draws[j]);
  }
  std::vector<u8> copy_filled(48);
  fill_bytes(array_ref<u8>(copy_filled.data(), 48));
  EXPECT_NE(copy_filled, draws[0]);
  EXPECT_EQ(add_random_event(event_source_dns, 5, testing_support::bytes_of("\x01\x02\x03")), 6u);
}

// A seeded generator that has produced output leaves no byte of its key,
// counter or pools behind.
TEST_F(FortunaTest, DestructionWipesTheWholeGenerator) {
  testing_support::placement<fortuna> storage;
  fortuna& generator = storage.construct();
  for (const u32 pool : {0u, 0u, 1u}) generator.add_random_event(0, pool, testing_support::bytes_of(event_data(7, 32)));
  (void)draw(generator, 40);
  ASSERT_TRUE(generator.is_seeded());
  storage.destroy();
  EXPECT_TRUE(storage.all_zero());
}

}  // namespace
}  // namespace orv::random
