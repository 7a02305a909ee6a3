/*
 * Checks that a subscription to the flag changes of a datagram socket calls back on the
 * subscribing thread, and only while that thread runs its message loop. The tests count calls and
 * turn the loop until the count is reached.
 */
#include "orv_net_simple_flags_changed.h"

#include <gtest/gtest.h>

#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_test_support.h"

namespace orv::network::low_latency {
namespace {

class SimpleFlagsChangedTest : public ::testing::Test {
 protected:
  datagram_socket open() {
    return communicator_.listen_datagram(optional<address>(address::parse("127.0.0.1", 0)), datagram_options{}, "g");
  }

  // Declared before the communicator, so the loop exists first and is destroyed last.
  message_loop loop_;
  platform::communicator communicator_;
};

TEST_F(SimpleFlagsChangedTest, SocketThatCanWriteGetsAFirstCallAtOnce) {
  datagram_socket socket = open();
  int calls = 0;
  // The subscription has to be kept in a variable, since releasing it ends the calls.
  const auto subscription = simple_flags_changed::notify_flags_changed(socket, {}, [&] { ++calls; });
  EXPECT_TRUE(message_loop::run_until([&] { return calls == 1; }, 10000));
}

TEST_F(SimpleFlagsChangedTest, EveryChangeIsOneCallOnTheOwnersThread) {
  datagram_socket socket = open();
  int calls = 0;
  pid_t thread = 0;
  auto subscription = simple_flags_changed::notify_flags_changed(socket, {}, [&] {
    ++calls;
    thread = ::gettid();
  });
  // Each call is awaited before the next change is posted, so every count belongs to exactly one
  // change.
  ASSERT_TRUE(message_loop::run_until([&] { return calls == 1; }, 10000));
  socket.post_flags_changed();
  ASSERT_TRUE(message_loop::run_until([&] { return calls == 2; }, 10000));
  socket.post_flags_changed();
  ASSERT_TRUE(message_loop::run_until([&] { return calls == 3; }, 10000));
  EXPECT_EQ(thread, ::gettid());
}

TEST_F(SimpleFlagsChangedTest, ReleasedSubscriptionCallsNothingMoreEvenWhenQueued) {
  datagram_socket socket = open();
  int calls = 0;
  auto subscription = simple_flags_changed::notify_flags_changed(socket, {}, [&] { ++calls; });
  // The first call is queued on the loop, not yet run.
  subscription.reset();
  socket.post_flags_changed();
  // Turning the loop for 50 ms gives a call that was still queued the chance to run and be
  // counted.
  message_loop::pump_for(50);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orv::network::low_latency
