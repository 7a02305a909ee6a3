#include "orv_win_event.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <thread>
#include <utility>

namespace orv::win {
namespace {

bool is_signalled(const event& e) {
  pollfd p{e.descriptor(), POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Events, ResetModesAndInitialState) {
  struct Case {
    u32 reset_mode, initial;
    bool manual, signalled;
  };
  const Case cases[] = {{0, 1, false, false}, {1, 1, true, false}, {1, 0, true, true}, {2, 0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reset_mode << "," << c.initial);
    const event e(c.reset_mode, c.initial);
    EXPECT_GE(e.descriptor(), 0);
    EXPECT_EQ(e.is_manual_reset(), c.manual);
    EXPECT_EQ(is_signalled(e), c.signalled);
  }
}

TEST(Events, SetSignalsUntilReset) {
  event e(1, 1);
  e.set();
  e.set();
  EXPECT_TRUE(is_signalled(e));
  EXPECT_TRUE(is_signalled(e));  // polling does not consume
  e.reset();
  EXPECT_FALSE(is_signalled(e));
  e.reset();  // resetting a clear event is harmless
  EXPECT_FALSE(is_signalled(e));

  // Set from another thread wakes a waiter polling the descriptor.
  std::thread setter([&e] { e.set(); });
  pollfd p{e.descriptor(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  setter.join();
}

TEST(Events, MoveAndCreateUnchecked) {
  event a(0, 1);
  const int descriptor = a.descriptor();
  event b(std::move(a));
  EXPECT_EQ(a.descriptor(), -1);
  EXPECT_EQ(b.descriptor(), descriptor);

  event::create_unchecked(a, 1, 0);
  EXPECT_GE(a.descriptor(), 0);
  EXPECT_TRUE(a.is_manual_reset());
  EXPECT_TRUE(is_signalled(a));

  b = std::move(a);
  EXPECT_TRUE(is_signalled(b));
  EXPECT_EQ(a.descriptor(), -1);
}

}  // namespace
}  // namespace orv::win
