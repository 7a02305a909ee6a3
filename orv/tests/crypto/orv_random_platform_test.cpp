#include "orv_random_platform.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "orv_test_support.h"

namespace orv::random::system_source {
namespace {

using testing_support::failure_message;

// A scripted getrandom(): each call takes the next step, a byte count to
// deliver (at most what was asked) or a negative errno to fail with.
std::vector<long> g_steps;
std::size_t g_next_step = 0;
u8 g_next_byte = 0;

long scripted_read(void* buffer, std::size_t length, unsigned flags) {
  EXPECT_EQ(flags, 0u);
  const long step = g_next_step < g_steps.size() ? g_steps[g_next_step] : static_cast<long>(length);
  ++g_next_step;
  if (step < 0) {
    errno = static_cast<int>(-step);
    return -1;
  }
  const std::size_t n = static_cast<std::size_t>(step) < length ? static_cast<std::size_t>(step) : length;
  for (std::size_t i = 0; i < n; ++i) static_cast<u8*>(buffer)[i] = ++g_next_byte;
  return static_cast<long>(n);
}

void script(std::vector<long> steps) {
  g_steps = std::move(steps);
  g_next_step = 0;
  g_next_byte = 0;
}

TEST(RandomPlatform, RetriesInterruptedAndShortReads) {
  script({-EINTR, 3, -EINTR, 1, 100});
  u8 bytes[40] = {};
  hidden::fill_with(scripted_read, bytes);
  EXPECT_EQ(g_next_step, 5u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(bytes[i], i + 1) << i;
}

TEST(RandomPlatform, OtherFailuresNameTheCall) {
  u8 bytes[16] = {};
  for (const long failing : {static_cast<long>(-EIO), static_cast<long>(-ENOSYS), 0L}) {
    SCOPED_TRACE(failing);
    script({4, failing});
    EXPECT_EQ(failure_message([&] { hidden::fill_with(scripted_read, bytes); }), "getrandom()");
  }
}

TEST(RandomPlatform, KernelSourceFillsLargeRequests) {
  // Above 256 bytes the kernel may return short counts; two draws of this size
  // that came back whole are different.
  std::vector<u8> a(70000), b(70000);
  fill(array_ref<u8>(a.data(), static_cast<i32>(a.size())));
  fill(array_ref<u8>(b.data(), static_cast<i32>(b.size())));
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector<u8>(a.end() - 32, a.end()), std::vector<u8>(32, 0));
}

}  // namespace
}  // namespace orv::random::system_source
